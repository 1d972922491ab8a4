// SPDX-License-Identifier: MIT
// The holder's turns: one line of one peer at a time, served (watch, state, rules, a line to
// write), written through the writer or the keeper (admit, submitFor), and answered.
#include "endpoint_holder.h"

#include "holder_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <poll.h>
#endif

namespace tervalo::endpoint {

namespace {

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

} // namespace tervalo::endpoint
