// SPDX-License-Identifier: MIT
#include "endpoint_holder.h"

#include "device_record.h"
#include "endpoint_listener.h"
#include "endpoint_location.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <utility>

#ifdef Q_OS_WIN
#include "pipe_identity.h"
#endif
#ifndef Q_OS_WIN
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <poll.h>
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
// How often idle and slow peers are looked for, and whether the server still listens.
constexpr int kSweepMs = 250;

// Whether the peer has closed its end altogether, so that it can no longer hear an answer. A
// peer that only ended its sending (a script's "echo ... | socat") still hears one. Qt notices a
// close only when it reads, and a peer whose queue is full is not read.
bool hasGone(QLocalSocket *socket)
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return true;
#ifdef Q_OS_LINUX
    pollfd probe{int(socket->socketDescriptor()), 0, 0};
    if (probe.fd >= 0 && ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR)))
        return true;
#endif
    return false;
}

RuntimeError stoppedServing()
{
    return RuntimeError{errc::NotTaken, "The program that held the device stopped serving it "
                                        "before the line was sent"};
}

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

RuntimeError tooManyWatchers()
{
    return RuntimeError{errc::TooManyPeers, "The program that holds the device has too many "
                                            "watchers: this connection is not told of the lines "
                                            "that go out"};
}

RuntimeError watchesTooOften()
{
    return RuntimeError{errc::TooManyConnections,
                        "This program watches the device on too many connections: this one is "
                        "not told of the lines that go out"};
}

RuntimeError deadlinePassed()
{
    return RuntimeError{errc::NotTaken,
                        "The line's deadline passed before its turn came: it was not sent"};
}

RuntimeError requesterGone()
{
    return RuntimeError{errc::NotTaken, "The program that asked for the line has gone: it was "
                                        "not sent"};
}

RuntimeError timeNotKept()
{
    return RuntimeError{errc::NotKept, "The program that holds the device keeps no time: a timed "
                                       "line was not sent"};
}

} // namespace

struct Holder::Peer
{
    quint64 id = 0;
    QLocalSocket *socket = nullptr; // owned, deleted later: it may be inside its own signal
    QByteArray partial;             // what came after the last whole line
    std::deque<QByteArray> lines;   // whole lines not yet taken
    bool watching = false;
    bool closing = false;       // answered its last; no more is read
    std::optional<qint64> pid;  // its process, where the system tells it
    QElapsedTimer came;         // since it connected
    QElapsedTimer since;        // since it came, or last had a line taken in or answered
    QElapsedTimer partialSince; // since its partial line began (invalid: none)
    QByteArray refusal;         // no room for it: every line of it gets this answer
    int refusedAnswers = 0;
    qint64 served = 0;     // its lines that have had their turn
    bool awaiting = false; // a line of it waits in the keeper: its next lines wait behind it

    bool isIdle(quint64 serving) const
    {
        return !watching && lines.empty() && id != serving && refusal.isEmpty() && !awaiting;
    }
    bool isServable() const { return !lines.empty() && !awaiting; }
};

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

Holder::Holder(QString devicePath, WriteLine writeLine, QObject *parent)
    : QObject(parent), m_device(std::move(devicePath)), m_writeLine(std::move(writeLine))
{
    m_stateFileTimer.setSingleShot(true);
    m_stateFileTimer.setInterval(kStateFileDelayMs);
    connect(&m_stateFileTimer, &QTimer::timeout, this, [this] {
        if (isServing())
            leaveStateFile(true);
    });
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
    QString address;
    m_sharedGroup.reset();
    m_elsewhere = false;
    if (m_sharedFolder.isEmpty()) {
        address = endpointAddress(m_device, &why);
    } else if (const SharedFolder shared = inspectSharedFolder(m_sharedFolder);
               shared.fault.isEmpty()) {
        address = m_sharedFolder + QLatin1Char('/') + endpointName(m_device);
        m_sharedGroup = shared.group;
        // A member of the folder's group may have made something at the endpoint's name, or
        // at its state file's, that this program may not remove: it serves in a folder of its
        // own there instead, where the requesters look too.
        if (const QString taken = unusableEntry(address); !taken.isEmpty())
            address = servingElsewhere(taken, &why);
    } else {
        why = shared.fault;
    }
    if (address.isEmpty()) {
        if (fault)
            *fault = QStringLiteral("no folder for the endpoint: %1").arg(why);
        return false;
    }
    m_server = std::make_unique<Listener>();
    // Qt sets the socket's mode itself, whatever the umask (a service's is 0077).
    m_server->setSocketOptions(m_sharedGroup ? QLocalServer::UserAccessOption |
                                                   QLocalServer::GroupAccessOption
                                             : QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(kMaxPeers);
    connect(m_server.get(), &Listener::newConnection, this, &Holder::acceptPeers);
    connect(m_server.get(), &Listener::roomNeeded, this, [this] { makeRoom(std::nullopt, false); });
    m_listenAddress = address;
#ifdef Q_OS_WIN
    // The pipe is made first, for this user alone; a name someone already has is not served.
    QLocalServer::removeServer(address);
    if (!claimPipeName(address, m_server.get(), fault)) {
        m_server.reset();
        return false;
    }
#endif
    QString failed;
    bool listening = listen(&failed);
    if (!listening && m_sharedGroup && !m_elsewhere) {
        // In a shared folder a name this program cannot listen at (a member's socket there)
        // is worked around as well.
        if (const QString elsewhere = servingElsewhere(failed, &failed); !elsewhere.isEmpty()) {
            m_listenAddress = elsewhere;
            listening = listen(&failed);
        }
    }
    if (!listening) {
        if (fault)
            *fault = failed;
        m_server.reset();
        return false;
    }
    if (!m_sweep) {
        m_sweep = new QTimer(this);
        m_sweep->setInterval(kSweepMs);
        connect(m_sweep, &QTimer::timeout, this, &Holder::sweep);
    }
    m_sweep->start();
    // What the last program to hold the device left: a relay this one has not switched yet is
    // still what that one told it.
    QStringList addresses = endpointAddresses(m_device);
    if (!addresses.contains(m_address))
        addresses.prepend(m_address);
    const auto left = newestLeftStates(addresses, m_device);
    m_known = left ? left->states : RelayStates{};
    m_knownRead = false;
    // The device served is the one open now: the state file names it, whatever its path names
    // by the time serving stops.
    m_node = deviceNode(m_device);
    // Soon the file says a holder serves: one that is killed leaves that behind. Not at once: a
    // short-lived holder's lines go out first, and its stop writes the file anyway.
    knownChanged();
    return true;
}

QString Holder::unusableEntry(const QString &address) const
{
#ifdef Q_OS_UNIX
    // The endpoint may replace a socket (one left by a holder that is gone); the state file is
    // renamed over a file of this user's. Anything else is not this program's to remove.
    for (const QString &path : {address, stateFile(address)}) {
        struct stat entry
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &entry) != 0)
            continue;
        const bool usable = path == address ? S_ISSOCK(entry.st_mode)
                                            : S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid();
        if (!usable)
            return QStringLiteral("%1 is %2 of user %3 that this program may not replace")
                .arg(path, S_ISDIR(entry.st_mode)    ? QStringLiteral("a folder")
                           : S_ISLNK(entry.st_mode)  ? QStringLiteral("a link")
                           : S_ISSOCK(entry.st_mode) ? QStringLiteral("a socket")
                                                     : QStringLiteral("a file"))
                .arg(entry.st_uid);
    }
#else
    Q_UNUSED(address)
#endif
    return {};
}

QString Holder::servingElsewhere(const QString &reason, QString *fault)
{
    QString why;
    const QString folder = ownServingFolder(m_sharedFolder, m_sharedGroup.value_or(0), &why);
    if (folder.isEmpty()) {
        if (fault)
            *fault =
                QStringLiteral("%1, and no folder of its own can be made: %2").arg(reason, why);
        return {};
    }
    const QString address = folder + QLatin1Char('/') + endpointName(m_device);
    const QString notice = QStringLiteral("%1: serving at %2 instead").arg(reason, address);
    m_elsewhere = true;
    if (notice != m_notice) {
        m_notice = notice;
        qWarning("%s", qPrintable(notice));
    }
    return address;
}

bool Holder::listen(QString *fault)
{
#ifndef Q_OS_WIN
    // This program holds the device, so whatever is left at the address belongs to a holder
    // that is gone.
    QLocalServer::removeServer(m_listenAddress);
#endif
    if (!m_server->listen(m_listenAddress)) {
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(m_listenAddress, m_server->errorString());
        return false;
    }
    m_address = m_server->fullServerName();
#ifdef Q_OS_UNIX
    // The folder's group may connect, also when it is not this program's own group.
    if (m_sharedGroup && ::getegid() != *m_sharedGroup)
        (void)::lchown(QFile::encodeName(m_address).constData(), uid_t(-1), gid_t(*m_sharedGroup));
#endif
    return true;
}

void Holder::stop()
{
    if (m_sweep)
        m_sweep->stop();
    if (m_keeper)
        m_keeper->withdraw(this); // what waits there was not taken
    if (m_server) {
        m_server->close();
        m_server.reset();
        m_stateFileTimer.stop();
        leaveStateFile(false);
    }
    // Lines not taken are not written: their requesters may send them elsewhere.
    const QByteArray notSent = formatAnswer(stoppedServing());
    while (!m_peers.empty()) {
        Peer *peer = m_peers.back().get();
        // A line that waits in the keeper was not taken; one being written now (the writer runs
        // an event loop) may still go out.
        if (peer->awaiting && peer->id != m_serving)
            peer->socket->write(notSent);
        for (const QByteArray &line : peer->lines) {
            const auto request = parseRequest(line);
            if (const auto *parsed = std::get_if<Request>(&request);
                parsed && (std::holds_alternative<SwitchLine>(*parsed) ||
                           std::holds_alternative<LineRequest>(*parsed))) {
                peer->socket->write(notSent);
            }
        }
        peer->lines.clear();
        const quint64 id = peer->id;
        peer->socket->flush(); // may drop it on the spot
        dropPeer(id);
    }
    m_address.clear();
}

bool Holder::isServing() const
{
    return m_server && m_server->isListening();
}

QString Holder::address() const
{
    return isServing() ? m_address : QString();
}

int Holder::linesWaiting() const
{
    int lines = 0;
    for (const auto &peer : m_peers)
        lines += int(peer->lines.size());
    return lines;
}

int Holder::peersMidLine() const
{
    return int(std::count_if(m_peers.begin(), m_peers.end(),
                             [](const auto &peer) { return !peer->partial.isEmpty(); }));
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

void Holder::scheduleTurn()
{
    if (m_turnScheduled)
        return;
    m_turnScheduled = true;
    QMetaObject::invokeMethod(this, &Holder::takeTurn, Qt::QueuedConnection);
}

void Holder::setSuspended(bool suspended)
{
    const bool was = m_suspended;
    m_suspended = suspended;
    // Nothing waits while no peer has a line: a click of the owner's costs no turn then.
    if (was && !suspended && hasWaitingLines())
        scheduleTurn();
}

bool Holder::hasWaitingLines() const
{
    return std::any_of(m_peers.begin(), m_peers.end(),
                       [](const auto &peer) { return peer->isServable(); });
}

void Holder::takeTurn()
{
    m_turnScheduled = false;
    // One line at a time: a writer that runs an event loop brings us back here, and must find
    // the line in progress still in progress. It schedules the next turn when it returns.
    if (m_writing || m_suspended)
        return;
    // The next peer after the one served last that has a line waiting, round the circle (peers
    // are kept in the order they came, which is the order of their ids).
    Peer *next = nullptr;
    for (const auto &peer : m_peers) {
        if (!peer->isServable())
            continue;
        if (!next)
            next = peer.get();
        if (peer->id > m_lastServed) {
            next = peer.get();
            break;
        }
    }
    if (next) {
        const quint64 id = next->id;
        m_lastServed = id;
        const QByteArray text = next->lines.front();
        next->lines.pop_front();
        serveLine(id, text);
        // Room again in its queue: what waits in its socket may come in.
        if (Peer *peer = findPeer(id); peer && peer->lines.size() < std::size_t(kPeerQueue))
            readPeer(id);
    }
    if (hasWaitingLines())
        scheduleTurn();
}

void Holder::serveLine(quint64 id, const QByteArray &text)
{
    const auto request = parseRequest(text);
    if (const auto *error = std::get_if<RuntimeError>(&request)) {
        send(id, formatAnswer(*error));
        closeWhenAnswered(id);
        return;
    }
    const Request &parsed = std::get<Request>(request);
    if (Peer *peer = findPeer(id))
        ++peer->served;
    if (std::holds_alternative<WatchRequest>(parsed)) {
        // Watchers are never dropped for room, so they may hold only a share of it: a few of
        // each process, and half of the holder's connections in all.
        Peer *peer = findPeer(id);
        if (peer && !peer->watching && peer->pid &&
            watcherCount(peer->pid) >= kMostWatchersPerProcess) {
            send(id, formatAnswer(watchesTooOften()));
            return;
        }
        if (peer && !peer->watching && watcherCount(std::nullopt) >= kMostWatchers) {
            send(id, formatAnswer(tooManyWatchers()));
            return;
        }
        if (peer)
            peer->watching = true;
        send(id, formatState(m_known, m_knownRead, m_relayCount));
        send(id, formatAnswer(std::nullopt));
    } else if (std::holds_alternative<StateRequest>(parsed)) {
        send(id, formatState(m_known, m_knownRead, m_relayCount));
        send(id, formatAnswer(std::nullopt));
    } else if (std::holds_alternative<RulesRequest>(parsed)) {
        send(id, m_keeper ? formatRules(m_keeper->owner().toUtf8(),
                                        keeper::formatRules(m_keeper->rules(), false).toUtf8())
                          : formatRules(QCoreApplication::applicationName().toUtf8(), {}));
        send(id, formatAnswer(std::nullopt));
    } else if (const auto *line = std::get_if<SwitchLine>(&parsed)) {
        writeFor(id, LineRequest{*line, std::nullopt, std::nullopt});
    } else {
        writeFor(id, std::get<LineRequest>(parsed));
    }
}

void Holder::closeWhenAnswered(quint64 id)
{
    if (Peer *peer = findPeer(id); peer && peer->closing && peer->lines.empty())
        peer->socket->disconnectFromServer(); // after the answer is out
}

Fault Holder::admit(quint64 id, const std::optional<std::int64_t> &until)
{
    Peer *peer = findPeer(id);
    if (!peer)
        return requesterGone();
    if (hasGone(peer->socket)) {
        dropPeer(id); // nobody would hear the answer: the line is not written
        return requesterGone();
    }
    if (until) {
        // "taken" goes first, into the peer's socket, and only then is the deadline looked at:
        // a requester that finds no "taken" after its deadline knows the line will not go out.
        peer->socket->write(formatTaken());
        peer->socket->flush(); // may find the peer gone, and drop it on the spot
        peer = findPeer(id);
        if (!peer)
            return requesterGone();
        if (peer->socket->bytesToWrite() > 0) {
            dropPeer(id); // it does not read: it could not know the line was taken
            return requesterGone();
        }
        if (QDeadlineTimer::current().deadline() >= *until)
            return deadlinePassed();
    }
    return std::nullopt;
}

void Holder::writeFor(quint64 id, const LineRequest &request)
{
    if (!findPeer(id))
        return;
    if (m_keeper) {
        submitFor(id, request);
        return;
    }
    if (request.forMs) {
        send(id, formatAnswer(timeNotKept()));
        return;
    }
    if (const Fault refused = admit(id, request.until)) {
        send(id, formatAnswer(*refused)); // a peer that has gone hears nothing
        return;
    }
    const SwitchLine &line = request.line;
    Fault result;
    m_writing = true;
    m_serving = id;
    const std::uint64_t readsBefore = m_readsAnnounced;
    if (const Fault thrown = catchInternalError([&] { result = m_writeLine(line); }))
        result = thrown;
    m_writing = false;
    m_serving = 0;
    answerLine(id, line, result, true, readsBefore);
}

void Holder::submitFor(quint64 id, const LineRequest &request)
{
    findPeer(id)->awaiting = true;
    const SwitchLine line = request.line;
    m_writing = true;
    m_keeper->submit(
        {line, request.forMs},
        [this, id, line, readsBefore = m_readsAnnounced](const keeper::Keeper::Outcome &outcome) {
            m_serving = 0;
            answerLine(id, line, outcome.result, outcome.written, readsBefore);
        },
        [this, id, until = request.until]() -> Fault {
            Fault refused = admit(id, until);
            if (!refused)
                m_serving = id;
            return refused;
        },
        this);
    m_writing = false;
}

void Holder::answerLine(quint64 id, const SwitchLine &line, const Fault &result, bool written,
                        std::uint64_t readsBefore)
{
    if (Peer *served = findPeer(id)) {
        served->since.restart();
        served->awaiting = false;
    }
    // A line the keeper did not write as asked ("all on" beside interlock groups) was told
    // line by line as it went. A line that failed leaves its relays unknown, unless the owner
    // read the board after it.
    if (written && (!result || m_readsAnnounced == readsBefore))
        learn(line, !result);
    send(id, formatAnswer(result)); // the peer may have gone meanwhile: then nobody hears it
    if (written && !result) {
        emit lineSwitched(line);
        notifyWatchers(line);
    }
    scheduleTurn(); // what came in while the line was written
}

void Holder::send(quint64 id, const QByteArray &text)
{
    Peer *peer = findPeer(id);
    if (!peer)
        return;
    if (peer->socket->bytesToWrite() > kMostUnread) {
        dropPeer(id); // it does not read: it must not cost the holder its memory
        return;
    }
    peer->socket->write(text);
    peer->socket->flush(); // may drop it on the spot: nothing of it is used after this
}

void Holder::learn(const SwitchLine &line, bool wentOut)
{
    if (line.relay > m_known.size())
        return;
    const std::size_t first = line.relay == 0 ? 0 : line.relay - 1;
    const std::size_t last = line.relay == 0 ? m_known.size() - 1 : line.relay - 1;
    m_knownRead = false; // told since it was read
    for (std::size_t i = first; i <= last; ++i)
        m_known[i] = wentOut ? std::optional<bool>(line.on) : std::nullopt;
    knownChanged();
}

void Holder::knownChanged()
{
    if (isServing() && !m_stateFileTimer.isActive())
        m_stateFileTimer.start();
}

void Holder::announce(const SwitchLine &line)
{
    learn(line, true);
    notifyWatchers(line);
}

void Holder::announceRead(const RelayStates &states)
{
    ++m_readsAnnounced;
    m_known = states;
    m_knownRead = true;
    knownChanged();
    const std::vector<quint64> watchers = watcherIds();
    if (watchers.empty())
        return;
    const QByteArray notice = formatState(m_known, true, m_relayCount);
    for (const quint64 id : watchers)
        send(id, notice);
}

void Holder::announceRead(const std::array<bool, std::tuple_size_v<RelayStates>> &relays)
{
    RelayStates states;
    for (std::size_t index = 0; index < states.size(); ++index)
        states[index] = relays[index];
    announceRead(states);
}

void Holder::announceFailed(const SwitchLine &line)
{
    learn(line, false);
}

std::vector<quint64> Holder::watcherIds() const
{
    std::vector<quint64> watchers;
    for (const auto &peer : m_peers) {
        if (peer->watching)
            watchers.push_back(peer->id);
    }
    return watchers;
}

void Holder::notifyWatchers(const SwitchLine &line)
{
    const std::vector<quint64> watchers = watcherIds();
    if (watchers.empty())
        return;
    const QByteArray notice = formatNotice(line);
    // By id: a watcher dropped on the way is simply not found.
    for (const quint64 id : watchers)
        send(id, notice);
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

void Holder::leaveStateFile(bool serving)
{
    QString why;
    if (writeStateFile(m_address, m_node, m_known, m_knownRead, m_sharedGroup,
                       serving ? QCoreApplication::applicationPid() : 0, m_relayCount, &why)) {
        m_stateFileFault.clear();
    } else if (!why.isEmpty() && why != m_stateFileFault) {
        // Said once, not at every change: the programs that join then know less.
        m_stateFileFault = why;
        qWarning("the state file cannot be written: %s", qPrintable(why));
    }
}

void Holder::setKeeper(keeper::Keeper *keeper)
{
    if (m_keeper) {
        m_keeper->withdraw(this);
        m_keeper->disconnect(this);
    }
    m_keeper = keeper;
    if (!keeper)
        return;
    connect(keeper, &keeper::Keeper::wrote, this,
            [this](const SwitchLine &line, const Fault &result, keeper::Keeper::Cause) {
                if (result)
                    announceFailed(line);
                else
                    announce(line);
            });
}

void Holder::setKnownStates(const RelayStates &states)
{
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i])
            m_known[i] = states[i];
    }
    m_knownRead = false;
    knownChanged();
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
