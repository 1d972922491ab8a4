// SPDX-License-Identifier: MIT
#pragma once
// The window's share of a port. While its port is open the window holds the device and serves
// it to every other Tervalo program; while it is closed and another program holds the device,
// its lines go to that holder. Either way its indicators follow every line that goes out to the
// device, whoever asked for it.
//
// A line handed to a holder never makes the window wait: it goes out in the background, one at
// a time in click order, and its outcome comes back to relay control, which marks the relay as
// on its way meanwhile. A holder that goes away before it takes a line leaves the line to this
// window, which then opens the device itself as a click does. When the window closes, the lines
// still on their way are waited for, within a few seconds in all.

#include "shared_port.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tervalo::endpoint {
class Holder;
class Requester;
struct SwitchLine;
} // namespace tervalo::endpoint

class PortSharing : public QObject, public SharedPort
{
    Q_OBJECT
public:
    PortSharing(tervalo::RelayControl &relays, Hooks hooks, QObject *parent = nullptr);
    ~PortSharing() override;

    void sync() override;
    void finishForwarding(int ms) override;
    void end() override;
    void holdRequests() override;
    void releaseRequests() override;
    void serveDuringBox(bool open) override;

    bool isServing() const override;
    bool isWatching() const override;
    // The holder while this window serves its device (tests look at its bounds).
    const tervalo::endpoint::Holder *holder() const { return m_holder.get(); }
    tervalo::endpoint::Holder *holder() { return m_holder.get(); }

    // Route
    bool forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                 const tervalo::RelayControl::LineBytes &bytes, std::optional<int> forMs) override;
    bool isForwarding() const override { return !m_queue.empty(); }
    void sent(std::uint8_t relay, bool on, const tervalo::RelayControl::LineBytes &bytes) override;
    void read(const std::array<bool, tervalo::RelayControl::kRelays> &relays) override;
    void failed(std::uint8_t relay, bool on,
                const tervalo::RelayControl::LineBytes &bytes) override;

private:
    struct Queued
    {
        std::uint64_t ticket = 0;
        std::uint8_t relay = 0;
        bool on = false;
        tervalo::RelayControl::LineBytes bytes{};
        QDeadlineTimer deadline;
        std::optional<int> forMs; // a timed line: the holder keeps its second half
    };

    void watchHolder();
    void retireRequester();
    void scheduleReap();
    bool connectTo(const QString &device, int timeoutMs);
    void follow(const tervalo::endpoint::SwitchLine &line);
    void followStateFile(const QString &device);
    // Records the state files of `device` as seen; true when one has changed since.
    bool noteStateFiles(const QString &device);
    void schedulePump();
    // Sends the first line waiting, unless one is on its way.
    void pump();
    void writeHereNow();
    void settle(tervalo::RelayControl::Outcome outcome);

    tervalo::RelayControl &m_relays;
    Hooks m_hooks;
    std::unique_ptr<tervalo::endpoint::Holder> m_holder;
    std::unique_ptr<tervalo::endpoint::Requester> m_requester;
    // Requesters let go, deleted once it is safe: one may be inside its own signal now, its
    // answer waiting in a message box.
    std::vector<std::unique_ptr<tervalo::endpoint::Requester>> m_retired;
    int m_answering = 0;
    bool m_reapScheduled = false;
    std::deque<Queued> m_queue; // the first one is on its way while the requester is busy
    QTimer m_watchTimer;
    QHash<QString, QDateTime> m_stateFileSeen; // by endpoint
    void applyHold();

    int m_held = 0;
    int m_boxes = 0;
    bool m_pumpScheduled = false;
    bool m_closing = false;
    QDeadlineTimer m_closingDeadline;
    bool m_ended = false;
};

// The module's one entry (see shared_port.h).
extern "C" Q_DECL_EXPORT SharedPort *tervaloMakeSharedPort(tervalo::RelayControl &relays,
                                                           const SharedPort::Hooks &hooks);
