// SPDX-License-Identifier: MIT
#pragma once
// One program's side of a shared port (relay control and its sharing on port 5, mapped to a
// pseudo-terminal) and a plain peer of its endpoint, for the tests that share a port.
#include "config_dir.h"
#include "endpoint_location.h"
#include "port_sharing.h"
#include "relay_rig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include <functional>

namespace sharing_sides {

using namespace tervalo;

constexpr int kPort = 5;
constexpr int kAnswerMs = 8000;

// A line as the board receives it.
inline QByteArray line(int relay, bool on)
{
    return QByteArray("\xff", 1) + char(relay) + char(on ? 1 : 0);
}

// One program's relay control with its sharing, on port 5 mapped to `device`.
struct Side
{
    explicit Side(const QString &device) : device(device)
    {
        config.mapPort(kPort, device);
        panel.control = &control;
        control.setRoute(&sharing);
    }

    // Runs one of the program's own actions as the window runs them, and waits until a line it
    // handed to a holder has its outcome.
    template <typename Action> void act(Action &&action)
    {
        sharing.holdRequests();
        action();
        sharing.releaseRequests();
        sharing.sync();
        waitForwarded();
    }
    void waitForwarded(int timeoutMs = kAnswerMs + 2000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (sharing.isForwarding() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    void click(int relay)
    {
        act([&] { control.Releu_Click(std::int16_t(relay - 1)); });
    }

    // Where the window's last switch-off would send its lines (as Form1 tells its own).
    std::function<void(const QString &)> onHolderAddress;
    std::function<void(qintptr, int)> onHolderConnection;
    QString device;
    ConfigDir config;
    PortMap map{config.path().toStdString(), "/nonexistent-tervalo-dev"};
    MSComm comm{map};
    RecordingPanel panel;
    PortSession session{comm, panel};
    RelayControl control{session, panel};
    PortSharing sharing{
        control,
        PortSharing::Hooks{[this] { return device; },
                           [this] { return comm.PortOpen() ? comm.devicePath() : QString(); },
                           [this](bool on, const RelayControl::LineBytes &bytes) {
                               return control.sendRequested(on, bytes);
                           },
                           [this](bool on, const RelayControl::LineBytes &bytes,
                                  std::optional<int> forMs, bool *asAsked) {
                               const Fault fault = control.sendHere(on, bytes, forMs, asAsked);
                               if (fault)
                                   panel.showFault(*fault);
                               return fault;
                           },
                           [this](const RuntimeError &error) { panel.showFault(error); },
                           [this](const QString &address) {
                               if (onHolderAddress)
                                   onHolderAddress(address);
                           },
                           [this](qintptr descriptor, int answersOwed) {
                               if (onHolderConnection)
                                   onHolderConnection(descriptor, answersOwed);
                           },
                           [this] { return keeper; }}};
    // The keeper the side's holder serves through, when a test gives it one.
    keeper::Keeper *keeper = nullptr;
};

// A peer as a script makes one: a plain connection to the endpoint.
struct Peer
{
    explicit Peer(const QString &device)
    {
        socket.connectToServer(endpoint::endpointAddress(device));
        socket.waitForConnected(2000);
    }
    bool isConnected() const { return socket.state() == QLocalSocket::ConnectedState; }
    // Waits, with the event loop running, for `count` lines.
    QList<QByteArray> lines(int count, int timeoutMs = kAnswerMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (received.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            while (socket.canReadLine())
                received << socket.readLine().trimmed();
            if (received.size() < count)
                socket.waitForReadyRead(5);
        }
        QList<QByteArray> taken = received.mid(0, count);
        received.remove(0, taken.size());
        return taken;
    }
    QLocalSocket socket;
    QList<QByteArray> received;
};

// A board on the pseudo-terminal `pty` and a side `holder` that holds it: its first click (relay 1
// on) has reached the board. For a test function (it checks with QVERIFY and QCOMPARE).
#define HOLDING_SIDE(pty, holder)                                                                  \
    Pty pty;                                                                                       \
    QVERIFY(pty.isValid());                                                                        \
    sharing_sides::Side holder(pty.slavePath());                                                   \
    holder.click(1);                                                                               \
    QCOMPARE(pty.read(3), sharing_sides::line(1, true))

// Runs the event loop for a while.
inline void settle(int ms = 100)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace sharing_sides
