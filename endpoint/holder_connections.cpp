// SPDX-License-Identifier: MIT
// The holder's connections: taking them (only from trusted peers), making room for a newcomer
// (dropRank), dropping idle and slow peers, and reading whole lines into each peer's queue.
#include "endpoint_holder.h"

#include "endpoint_listener.h"
#include "holder_peer.h"

#include <QLocalSocket>

#include <algorithm>
#include <deque>
#include <utility>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif
#endif

namespace tervalo::endpoint {

namespace {

// What is read of a peer at a time, and what Qt may keep of it unread: small, so that a peer
// that sends faster than it is served waits in the system's socket buffer, not in our memory.
constexpr qint64 kReadChunk = kMaxLineLength;
constexpr qint64 kReadBuffer = 2 * kMaxLineLength;

// Who the peer is, as far as the holder may serve it (see isTrustedPeer): empty for a stranger.
// Elsewhere than on Linux the pipe's own access control (only this user) does the work, and no
// process is told.
std::optional<std::optional<qint64>> servedProcess([[maybe_unused]] QLocalSocket *socket,
                                                   [[maybe_unused]] std::optional<quint32> group)
{
#ifdef Q_OS_LINUX
    const auto peer = peerCredentials(socket->socketDescriptor());
    if (!peer || !isTrustedPeer(*peer, ::geteuid(), group))
        return std::nullopt;
    return std::optional<qint64>(peer->pid);
#else
    return std::optional<qint64>();
#endif
}

// Newcomers being told that there is no room, at most: past that they get no byte.
constexpr int kMostRefused = 8;
// Lines of a newcomer answered that there is no room before it is disconnected.
constexpr int kMostRefusedAnswers = 4;

RuntimeError tooManyPeers()
{
    return RuntimeError{errc::TooManyPeers, "The program that holds the device serves too many "
                                            "programs: the line was not sent"};
}

RuntimeError tooManyConnections()
{
    return RuntimeError{errc::TooManyConnections,
                        "This program has too many connections to the program that holds the "
                        "device: the line was not sent"};
}

} // namespace

// Which peer goes first when room is needed: the greater goes first; none for a peer that is
// never dropped for room (a watcher, the one whose line is being written, one being refused).
// First those that have been quiet longer than `graceMs` (nothing waiting, nothing begun), the
// longest quiet first; then those dribbling a line, the longest first; then floods, with more
// than one line waiting (the most first); then those quiet for less than `graceMs`: newcomers
// that have not sent their first line yet and requesters between two lines, the longest quiet
// first; last those with one line waiting for its turn, the longest waiting first. A requester
// sends its line right after it connects, and the next right after an answer: it is never
// dropped for a dribbler, a flood or a connection that does nothing.
std::optional<std::tuple<int, qint64, qint64>> Holder::dropRank(const Peer &peer, quint64 serving,
                                                                qint64 graceMs)
{
    if (peer.watching || peer.id == serving || peer.awaiting || !peer.refusal.isEmpty())
        return std::nullopt;
    const qint64 quiet = peer.since.elapsed();
    if (peer.lines.empty() && !peer.partial.isEmpty())
        return std::tuple(4, peer.partialSince.isValid() ? peer.partialSince.elapsed() : 0,
                          qint64(0));
    if (peer.lines.empty())
        return std::tuple(quiet >= graceMs ? 5 : 2, quiet, qint64(0));
    if (peer.lines.size() > 1)
        return std::tuple(3, qint64(peer.lines.size()), peer.served);
    return std::tuple(1, quiet, qint64(0));
}

void Holder::acceptPeers()
{
    m_closed.clear(); // no connection's own signal is running now
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket *socket = m_server->nextPendingConnection();
        if (!socket)
            break;
        const auto process = servedProcess(socket, m_sharedGroup);
        if (!process) {
            socket->abort(); // not a byte for a stranger
            delete socket;
            continue;
        }
        const std::optional<qint64> pid = *process;
        int served = 0;
        int ofProcess = 0;
        int refused = 0;
        for (const auto &peer : m_peers) {
            if (!peer->refusal.isEmpty()) {
                ++refused;
                continue;
            }
            ++served;
            if (pid && peer->pid == pid)
                ++ofProcess;
        }
        // Room is made at once, never waited for: the peer idle longest goes.
        QByteArray refusal;
        if (ofProcess >= kMostPerProcess && !makeRoom(pid, true))
            refusal = formatAnswer(tooManyConnections());
        else if (served >= kMaxPeers && !makeRoom(pid, false))
            refusal = formatAnswer(tooManyPeers());
        if (!refusal.isEmpty() && refused >= kMostRefused) {
            socket->abort();
            delete socket;
            continue;
        }
        socket->setReadBufferSize(kReadBuffer);
        auto peer = std::make_unique<Peer>();
        const quint64 id = peer->id = ++m_nextId;
        peer->socket = socket;
        peer->pid = pid;
        peer->refusal = refusal;
        peer->came.start();
        peer->since.start();
        m_peers.push_back(std::move(peer));
        connect(socket, &QLocalSocket::readyRead, this, [this, id] {
            readPeer(id);
            // A request on a quiet holder is served at once; otherwise it waits for its turn.
            if (!m_turnScheduled)
                takeTurn();
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, id] { dropPeer(id); });
        readPeer(id);
    }
    scheduleTurn();
}

bool Holder::makeRoom(std::optional<qint64> pid, bool sameProcess)
{
    Peer *victim = nullptr;
    std::tuple<int, qint64, qint64> victimRank;
    for (const auto &peer : m_peers) {
        if (sameProcess && peer->pid != pid)
            continue;
        const auto rank = dropRank(*peer, m_serving, m_partialLineMs);
        if (rank && (!victim || *rank > victimRank)) {
            victim = peer.get();
            victimRank = *rank;
        }
    }
    if (!victim)
        return false;
    dropPeer(victim->id);
    return true;
}

int Holder::watcherCount(std::optional<qint64> pid) const
{
    return int(std::count_if(m_peers.begin(), m_peers.end(), [&pid](const auto &peer) {
        return peer->watching && (!pid || peer->pid == pid);
    }));
}

void Holder::sweep()
{
    std::vector<quint64> gone;
    for (const auto &peer : m_peers) {
        const bool idle = peer->isIdle(m_serving) && peer->since.elapsed() >= m_idleMs;
        const bool slow = peer->partialSince.isValid() && peer->lines.empty() &&
                          peer->id != m_serving && !peer->awaiting &&
                          peer->partialSince.elapsed() >= m_partialLineMs;
        const bool refusedLong =
            !peer->refusal.isEmpty() && peer->since.elapsed() >= m_partialLineMs;
        if (idle || slow || refusedLong)
            gone.push_back(peer->id);
    }
    for (const quint64 id : gone)
        dropPeer(id);
}

void Holder::refuse(quint64 id, const QByteArray &answer)
{
    Peer *peer = findPeer(id);
    if (!peer)
        return;
    std::deque<QByteArray> lines;
    lines.swap(peer->lines);
    bool last = false;
    for (const QByteArray &line : lines) {
        // A watch may come first (a window's); the first line to switch is the last answered.
        const auto request = parseRequest(line);
        const auto *parsed = std::get_if<Request>(&request);
        last = !parsed || std::holds_alternative<SwitchLine>(*parsed) ||
               std::holds_alternative<LineRequest>(*parsed) ||
               ++peer->refusedAnswers >= kMostRefusedAnswers;
        send(id, answer); // may drop it
        peer = findPeer(id);
        if (!peer || last)
            break;
    }
    if (peer && last && !peer->closing) {
        peer->closing = true;
        peer->socket->disconnectFromServer(); // after the answer is out
    }
}

Holder::Peer *Holder::findPeer(quint64 id) const
{
    for (const auto &peer : m_peers) {
        if (peer->id == id)
            return peer.get();
    }
    return nullptr;
}

void Holder::readPeer(quint64 id)
{
    Peer *peer = findPeer(id);
    if (!peer)
        return;
    if (peer->closing) {
        peer->socket->readAll(); // at most the read buffer
        return;
    }
    const std::size_t before = peer->lines.size();
    bool overlong = false;
    while (peer->lines.size() < std::size_t(kPeerQueue)) {
        // Whole lines already read come first: one read of many short lines is queued no
        // further than the queue's bound, the rest waits here.
        if (const qsizetype end = peer->partial.indexOf('\n'); end >= 0) {
            if (end >= kMaxLineLength) {
                overlong = true;
                break;
            }
            peer->lines.push_back(peer->partial.left(end));
            peer->partial.remove(0, end + 1);
            continue;
        }
        if (peer->partial.size() >= kMaxLineLength) {
            overlong = true;
            break;
        }
        const QByteArray chunk = peer->socket->read(kReadChunk);
        if (chunk.isEmpty())
            break;
        peer->partial += chunk;
    }
    if (overlong) {
        // A line this long is no request: it is refused, and nothing after it is read.
        peer->partial.clear();
        peer->lines.push_back(QByteArray(kMaxLineLength, ' '));
        peer->closing = true;
    }
    if (peer->lines.size() != before) {
        peer->since.restart();
        peer->partialSince.invalidate(); // what is left began with the last whole line
    }
    if (peer->partial.isEmpty())
        peer->partialSince.invalidate();
    else if (!peer->partialSince.isValid())
        peer->partialSince.start();
    if (!peer->refusal.isEmpty()) {
        if (!peer->lines.empty())
            refuse(id, peer->refusal);
        return;
    }
    if (!peer->lines.empty())
        scheduleTurn();
}

void Holder::dropPeer(quint64 id)
{
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if ((*it)->id != id)
            continue;
        const std::unique_ptr<Peer> gone = std::move(*it);
        m_peers.erase(it);
        gone->socket->disconnect(this);
        gone->socket->abort();
        m_closed.emplace_back(gone->socket);
        return;
    }
}

std::optional<PeerCredentials> peerCredentials([[maybe_unused]] qintptr socketDescriptor)
{
#ifdef Q_OS_LINUX
    const int fd = int(socketDescriptor);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    PeerCredentials peer{credentials.uid, credentials.gid, {}, credentials.pid};
    // The supplementary groups the peer had when it connected; a peer whose groups cannot be
    // read is judged by its user and primary group alone.
    std::vector<gid_t> groups(32);
    for (int tries = 0; tries < 4; ++tries) {
        auto length = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            peer.groups.assign(groups.begin(), groups.end());
            break;
        }
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t))
            break;
        groups.resize(length / sizeof(gid_t));
    }
    return peer;
#else
    return std::nullopt;
#endif
}

bool isTrustedPeer(const PeerCredentials &peer, quint32 holderUid,
                   std::optional<quint32> sharedGroup)
{
    if (peer.uid == 0 || peer.uid == holderUid)
        return true;
    if (!sharedGroup)
        return false;
    return peer.gid == *sharedGroup ||
           std::find(peer.groups.begin(), peer.groups.end(), *sharedGroup) != peer.groups.end();
}

} // namespace tervalo::endpoint
