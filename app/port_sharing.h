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

#include "relay_control.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace tervalo::endpoint {
class Holder;
class Requester;
struct SwitchLine;
} // namespace tervalo::endpoint

class PortSharing : public QObject, public tervalo::RelayControl::Route
{
    Q_OBJECT
public:
    struct Hooks
    {
        // The device the port field names now (empty: none).
        std::function<QString()> deviceOfPortField;
        // The device of the open port (empty while closed).
        std::function<QString()> openDevice;
        // Writes a peer's line as a click would, with no message box (see Form1).
        std::function<tervalo::Fault(bool on, const tervalo::RelayControl::LineBytes &)> writeLine;
        // Writes one of the window's own lines here after all (no holder took it), as a click
        // writes it, its failures shown as a click's are. Empty fault: it went out whole.
        std::function<tervalo::Fault(bool on, const tervalo::RelayControl::LineBytes &)> writeHere;
        // Shows the failure of a line a holder answered, as the click's own.
        std::function<void(const tervalo::RuntimeError &)> showFault;
        // Where the window's lines go while another program holds the device (empty: nowhere),
        // for the last switch-off at an end that bypasses the window's close.
        std::function<void(const QString &address)> holderAddress;
    };

    PortSharing(tervalo::RelayControl &relays, Hooks hooks, QObject *parent = nullptr);
    ~PortSharing() override;

    // Serves while the port is open, stops once it is closed; run after every action.
    void sync();
    // Waits for the lines still on their way (the window is closing), at most `ms` in all.
    void finishForwarding(int ms);
    // Stops serving and watching for good (the window is closing).
    void end();
    // Keeps peers' lines out while the window's own action runs ...
    void holdRequests();
    void releaseRequests();
    // ... except while it waits in a message box (between its lines, never in one).
    void serveDuringBox(bool open);

    bool isServing() const;
    bool isWatching() const;
    // The holder while this window serves its device (tests look at its bounds).
    const tervalo::endpoint::Holder *holder() const { return m_holder.get(); }

    // Route
    bool forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                 const tervalo::RelayControl::LineBytes &bytes) override;
    bool isForwarding() const override { return !m_queue.empty(); }
    void sent(std::uint8_t relay, bool on, const tervalo::RelayControl::LineBytes &bytes) override;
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
    };

    void watchHolder();
    bool connectTo(const QString &device, int timeoutMs);
    void follow(const tervalo::endpoint::SwitchLine &line);
    void followStateFile(const QString &device);
    void schedulePump();
    // Sends the first line waiting, unless one is on its way.
    void pump();
    void writeHereNow();
    void settle(tervalo::RelayControl::Outcome outcome);

    tervalo::RelayControl &m_relays;
    Hooks m_hooks;
    std::unique_ptr<tervalo::endpoint::Holder> m_holder;
    std::unique_ptr<tervalo::endpoint::Requester> m_requester;
    // The requester whose holder went away, deleted once it is safe: it may be inside its own
    // signal now.
    std::unique_ptr<tervalo::endpoint::Requester> m_gone;
    std::deque<Queued> m_queue; // the first one is on its way while the requester is busy
    QTimer m_watchTimer;
    QDateTime m_stateFileSeen;
    void applyHold();

    int m_held = 0;
    int m_boxes = 0;
    bool m_pumpScheduled = false;
    bool m_closing = false;
    QDeadlineTimer m_closingDeadline;
    bool m_ended = false;
};
