// SPDX-License-Identifier: MIT
#include "endpoint_holder.h"

#include "endpoint_location.h"

#include <QLocalServer>
#include <QLocalSocket>

#ifdef Q_OS_WIN
#include "pipe_identity.h"
#endif
#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tervalo::endpoint {

namespace {

// What may wait for a peer that does not read: plenty for any watcher that keeps up.
constexpr qint64 kMostUnread = 64 * 1024;

// Whether the peer runs as this user or as root. Elsewhere the pipe's own access control (only
// this user) does the work.
bool isTrustedPeer([[maybe_unused]] QLocalSocket *socket)
{
#ifdef Q_OS_LINUX
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
#else
    return true;
#endif
}

} // namespace

struct Holder::Peer
{
    quint64 id = 0;
    QLocalSocket *socket = nullptr; // owned, deleted later: it may be inside its own signal
    QByteArray buffer;              // what came after the last whole line
    std::deque<QByteArray> lines;   // whole lines not yet taken
    bool watching = false;
    bool closing = false; // answered its last; no more is read
};

Holder::Holder(QString devicePath, WriteLine writeLine, QObject *parent)
    : QObject(parent), m_device(std::move(devicePath)), m_writeLine(std::move(writeLine))
{
}

Holder::~Holder()
{
    stop();
    m_closed.clear();
}

bool Holder::serve(QString *fault)
{
    if (isServing())
        return true;
    QString why;
    const QString address = endpointAddress(m_device, &why);
    if (address.isEmpty()) {
        if (fault)
            *fault = QStringLiteral("no folder for the endpoint: %1").arg(why);
        return false;
    }
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(kMaxPeers);
    connect(m_server.get(), &QLocalServer::newConnection, this, &Holder::acceptPeers);
    // This program holds the device, so whatever is left at the address belongs to a holder
    // that is gone.
    QLocalServer::removeServer(address);
#ifdef Q_OS_WIN
    // The pipe is made first, for this user alone; a name someone already has is not served.
    if (!claimPipeName(address, m_server.get(), fault)) {
        m_server.reset();
        return false;
    }
#endif
    if (!m_server->listen(address)) {
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(address, m_server->errorString());
        m_server.reset();
        return false;
    }
    return true;
}

void Holder::stop()
{
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    while (!m_peers.empty())
        dropPeer(m_peers.back().get());
    m_queue.clear();
}

bool Holder::isServing() const
{
    return m_server && m_server->isListening();
}

QString Holder::address() const
{
    return isServing() ? m_server->fullServerName() : QString();
}

void Holder::acceptPeers()
{
    m_closed.clear(); // no connection's own signal is running now
    static quint64 nextId = 0;
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket *socket = m_server->nextPendingConnection();
        if (!socket)
            break;
        socket->setParent(nullptr);
        if (!isTrustedPeer(socket) || int(m_peers.size()) >= kMaxPeers) {
            socket->abort(); // not a byte for a stranger
            delete socket;
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->id = ++nextId;
        peer->socket = socket;
        Peer *raw = peer.get();
        m_peers.push_back(std::move(peer));
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (Peer *p = findPeer(socket))
                readPeer(p);
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (Peer *p = findPeer(socket))
                dropPeer(p);
        });
        readPeer(raw);
    }
}

Holder::Peer *Holder::findPeer(QLocalSocket *socket) const
{
    for (const auto &peer : m_peers) {
        if (peer->socket == socket)
            return peer.get();
    }
    return nullptr;
}

void Holder::readPeer(Peer *peer)
{
    if (peer->closing) {
        peer->socket->readAll();
        return;
    }
    peer->buffer += peer->socket->readAll();
    const quint64 id = peer->id;
    qsizetype start = 0;
    for (qsizetype end; (end = peer->buffer.indexOf('\n', start)) >= 0; start = end + 1) {
        if (end - start >= kMaxLineLength)
            break;
        peer->lines.push_back(peer->buffer.sliced(start, end - start));
        m_queue.push_back(id);
    }
    peer->buffer.remove(0, start);
    if (peer->buffer.size() >= kMaxLineLength) {
        // A line this long is no request: it is refused, and nothing after it is read.
        peer->buffer.clear();
        peer->lines.push_back(QByteArray(kMaxLineLength, ' '));
        peer->closing = true;
        m_queue.push_back(id);
    }
    takeRequests();
}

void Holder::suspend()
{
    ++m_suspended;
}

void Holder::resume()
{
    if (m_suspended > 0 && --m_suspended == 0)
        takeRequests();
}

void Holder::takeRequests()
{
    // One at a time: a writer that runs an event loop brings us back here, and must find the
    // line in progress still in progress.
    if (m_writing)
        return;
    while (!m_queue.empty() && m_suspended == 0) {
        const quint64 id = m_queue.front();
        m_queue.pop_front();
        Peer *peer = nullptr;
        for (const auto &candidate : m_peers) {
            if (candidate->id == id)
                peer = candidate.get();
        }
        if (!peer || peer->lines.empty())
            continue;
        const QByteArray text = peer->lines.front();
        peer->lines.pop_front();
        const auto request = parseRequest(text);
        if (const auto *error = std::get_if<RuntimeError>(&request)) {
            send(peer, formatAnswer(*error));
            if (peer->closing && peer->lines.empty())
                peer->socket->disconnectFromServer(); // after the answer is out
            continue;
        }
        const Request &parsed = std::get<Request>(request);
        if (std::holds_alternative<WatchRequest>(parsed)) {
            peer->watching = true;
            send(peer, formatAnswer(std::nullopt));
            continue;
        }
        const SwitchLine line = std::get<SwitchLine>(parsed);
        Fault result;
        m_writing = true;
        if (const Fault thrown = catchInternalError([&] { result = m_writeLine(line); }))
            result = thrown;
        m_writing = false;
        // The peer may have gone while the line was written.
        for (const auto &candidate : m_peers) {
            if (candidate->id == id)
                send(candidate.get(), formatAnswer(result));
        }
        if (!result) {
            emit lineSwitched(line);
            notifyWatchers(line);
        }
    }
}

void Holder::send(Peer *peer, const QByteArray &text)
{
    if (peer->socket->bytesToWrite() > kMostUnread) {
        dropPeer(peer); // it does not read: it must not cost the holder its memory
        return;
    }
    peer->socket->write(text);
    peer->socket->flush();
}

void Holder::announce(const SwitchLine &line)
{
    notifyWatchers(line);
}

void Holder::notifyWatchers(const SwitchLine &line)
{
    const QByteArray notice = formatNotice(line);
    std::vector<Peer *> watchers;
    for (const auto &peer : m_peers) {
        if (peer->watching)
            watchers.push_back(peer.get());
    }
    for (Peer *peer : watchers)
        send(peer, notice);
}

void Holder::dropPeer(Peer *peer)
{
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if (it->get() != peer)
            continue;
        QLocalSocket *socket = peer->socket;
        std::unique_ptr<Peer> gone = std::move(*it);
        m_peers.erase(it);
        socket->disconnect(this);
        socket->abort();
        m_closed.emplace_back(socket);
        return;
    }
}

} // namespace tervalo::endpoint
