// SPDX-License-Identifier: MIT
#pragma once
// The window's share of a port. While its port is open the window holds the device and serves
// it to every other Tervalo program; while it is closed and another program holds the device,
// its lines go to that holder. Either way its indicators follow every line that goes out to the
// device, whoever asked for it.

#include "relay_control.h"

#include <QObject>
#include <QString>
#include <QTimer>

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
    };

    PortSharing(tervalo::RelayControl &relays, Hooks hooks, QObject *parent = nullptr);
    ~PortSharing() override;

    // Serves while the port is open, stops once it is closed; run after every action.
    void sync();
    // Stops serving and watching for good (the window is closing).
    void end();
    // Keeps peers' lines out while the window's own action runs (it may wait in a message box).
    void holdRequests();
    void releaseRequests();

    bool isServing() const;
    bool isWatching() const;

    // Route
    std::optional<tervalo::Fault> forward(std::uint8_t relay, bool on,
                                          const tervalo::RelayControl::LineBytes &bytes) override;
    void sent(std::uint8_t relay, bool on, const tervalo::RelayControl::LineBytes &bytes) override;

private:
    void watchHolder();
    bool connectTo(const QString &device, int timeoutMs);
    void follow(const tervalo::endpoint::SwitchLine &line);

    tervalo::RelayControl &m_relays;
    Hooks m_hooks;
    std::unique_ptr<tervalo::endpoint::Holder> m_holder;
    std::unique_ptr<tervalo::endpoint::Requester> m_requester;
    // The requester whose holder went away, deleted once it is safe: it may be inside its own
    // signal now.
    std::unique_ptr<tervalo::endpoint::Requester> m_gone;
    QTimer m_watchTimer;
    int m_held = 0;
    bool m_ended = false;
};
