// SPDX-License-Identifier: MIT
#pragma once
// The holder's side: the program that has a device open serves it on the device's endpoint.
//
// Use (any program with a Qt event loop; no widgets needed):
//
//   endpoint::Holder holder(devicePath, [&](const endpoint::SwitchLine &line) -> Fault {
//       // write line.bytes through the program's own PortSession, exactly as its own action
//       // would, and return the failure (empty when the line went out whole)
//   });
//   holder.serve();            // once the device is open: peers may now send
//   ...
//   holder.announce(line);     // a line of the owner's own went out whole: watchers hear of it
//   connect(&holder, &endpoint::Holder::lineSwitched, ...);  // a peer's line went out whole
//   holder.stop();             // before the device is closed
//
// Requests are taken one at a time in the order they arrive and answered on the peer's own
// connection; the writer is never called again before it has returned, also when it runs an
// event loop of its own (a message box). While the owner writes a line of its own inside such a
// loop it calls suspend() first and resume() after, so that no peer's line comes between.
// Nothing a peer does blocks the owner: sockets are read as data arrives, a line longer than
// kMaxLineLength or malformed gets error 5 (an overlong one also ends the connection), a peer
// that does not read its answers is dropped once a bounded amount is waiting for it, and at most
// kMaxPeers connections are kept. On Linux a peer that runs as another user (root excepted) is
// disconnected before anything is read or sent.

#include "line_protocol.h"
#include "runtime_error.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace tervalo::endpoint {

class Holder : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxPeers = 64;

    // Writes one line for a peer and says how it went (empty: the whole line went out).
    using WriteLine = std::function<Fault(const SwitchLine &line)>;

    Holder(QString devicePath, WriteLine writeLine, QObject *parent = nullptr);
    ~Holder() override;

    // Listens on the device's endpoint. Call it once the device is open: holding the device is
    // what makes this program the one to serve it, so an endpoint left behind by a holder that
    // was killed is replaced. False (with the reason in `fault`) when no endpoint can be had;
    // the owner then goes on unshared.
    bool serve(QString *fault = nullptr);
    // Stops listening and drops every peer; requests not yet taken get no answer (the
    // requester then sends them again elsewhere). Call it before the device is closed.
    void stop();
    bool isServing() const;

    QString devicePath() const { return m_device; }
    // Where it listens (a socket path or a pipe name); empty while not serving.
    QString address() const;
    // Connections now open.
    int peerCount() const { return int(m_peers.size()); }

    // The owner's own line went out whole: every watcher is told.
    void announce(const SwitchLine &line);

    // While suspended, requests wait in order; resume() takes them up again.
    void suspend();
    void resume();

signals:
    // A peer's line went out whole (the owner updates its indicators from it).
    void lineSwitched(const tervalo::endpoint::SwitchLine &line);

private:
    struct Peer;
    void acceptPeers();
    void readPeer(Peer *peer);
    void takeRequests();
    void send(Peer *peer, const QByteArray &text);
    void dropPeer(Peer *peer);
    void notifyWatchers(const SwitchLine &line);
    Peer *findPeer(QLocalSocket *socket) const;

    QString m_device;
    WriteLine m_writeLine;
    std::unique_ptr<QLocalServer> m_server;
    std::vector<std::unique_ptr<Peer>> m_peers;
    // Connections let go, deleted once it is safe: one may be inside its own signal now.
    std::vector<std::unique_ptr<QLocalSocket>> m_closed;
    // Peers with a complete request waiting, in the order the requests arrived.
    std::deque<quint64> m_queue;
    int m_suspended = 0;
    bool m_writing = false;
};

} // namespace tervalo::endpoint
