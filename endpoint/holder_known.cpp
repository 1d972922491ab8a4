// SPDX-License-Identifier: MIT
// What the holder knows of each relay: learnt from the lines that go out and the reads the owner
// makes, told to watchers, and kept in the state file.
#include "endpoint_holder.h"

#include "holder_peer.h"

#include <QCoreApplication>

namespace tervalo::endpoint {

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

void Holder::setKnownStates(const RelayStates &states)
{
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i])
            m_known[i] = states[i];
    }
    m_knownRead = false;
    knownChanged();
}

} // namespace tervalo::endpoint
