// SPDX-License-Identifier: MIT
// The bridge's reads of a Modbus board: after a failure, owed since one (relays None), every
// kProbeMs while the board does not answer, and at the --poll interval.
#include "bridge.h"

namespace tervalo::mqtt {

bool Bridge::readBack(bool onlyChanges)
{
    if (!board::isModbus(m_config.board.kind) || !m_comm.PortOpen() || m_shutDown)
        return false;
    RuntimeError failure;
    const auto relays = m_session.readRelays(&failure);
    scheduleReads();
    if (!relays) {
        // What was published stays, unless a failed line may have changed it (then it is None
        // already). A board that keeps silent is said to be so once, not after every line.
        if (std::exchange(m_readFailure, failure.number) == failure.number)
            return false;
        m_log.error(QStringLiteral("port %1: the relays cannot be read from the board: %2 %3")
                        .arg(m_config.port)
                        .arg(failure.number)
                        .arg(QString::fromStdString(failure.description)));
        return false;
    }
    m_readFailure = 0;
    m_owedRead = false;
    bool changed = false;
    for (int relay = 1; relay <= m_session.relayCount(); ++relay) {
        const auto index = std::size_t(relay - 1);
        const bool on = (*relays)[index];
        if (onlyChanges && m_read[index] && m_states[index] == on)
            continue;
        changed = true;
        if (m_told[index] && *m_told[index] != on) {
            m_log.error(QStringLiteral("warning: port %1: relay %2 reads %3 from the board, though "
                                       "it was last told %4; published as read")
                            .arg(m_config.port)
                            .arg(relay)
                            .arg(on ? QStringLiteral("on") : QStringLiteral("off"),
                                 on ? QStringLiteral("off") : QStringLiteral("on")));
        }
        // Said once: the read is what the next read is compared with.
        m_told[index] = on;
        m_states[index] = on;
        m_read[index] = true;
        publishState(relay);
    }
    if (changed && m_holder && m_holder->isServing())
        m_holder->announceRead(*relays);
    // An interlock switches off only what is not known off; a relay read on under a longest
    // on-time counts from now.
    m_keeper.setKnownStates(m_states);
    scheduleReads();
    return true;
}

void Bridge::forgetUncertain(const std::array<bool, kRelays> &uncertain)
{
    for (int relay = 1; relay <= m_session.relayCount(); ++relay) {
        const auto index = std::size_t(relay - 1);
        if (!uncertain[index])
            continue;
        // Home Assistant's "None": the board may have switched it or not.
        m_states[index].reset();
        m_told[index].reset();
        m_read[index] = false;
        m_dirty.set(index);
        m_owedRead = true;
    }
    if (m_owedRead && !m_shutDown) {
        m_log.error(QStringLiteral("port %1: what the board did of the line is not known: its "
                                   "relays are None until the board is read (every %2 s)")
                        .arg(m_config.port)
                        .arg(kProbeMs / 1000));
    }
    flushStates();
    scheduleReads();
    saveRestore();
}

void Bridge::showAnswering(bool answering, const RuntimeError &why)
{
    if (m_shutDown)
        return;
    if (answering)
        m_log.info(QStringLiteral("port %1: the board answers again").arg(m_config.port));
    else
        m_log.error(QStringLiteral("port %1: the board does not answer (%2 requests in a row "
                                   "unanswered: %3 %4); board/availability is offline and the "
                                   "board is read every %5 s until it answers")
                        .arg(m_config.port)
                        .arg(PortSession::kMostUnanswered)
                        .arg(why.number)
                        .arg(QString::fromStdString(why.description))
                        .arg(kProbeMs / 1000));
    publishBoard();
    scheduleReads();
}

void Bridge::scheduleReads()
{
    int interval = 0;
    if (board::isModbus(m_config.board.kind) && !m_shutDown) {
        if (m_owedRead || !m_session.answering())
            interval = kProbeMs;
        else if (m_config.pollSeconds > 0)
            interval = m_config.pollSeconds * 1000;
    }
    if (interval == 0) {
        m_readTimer.stop();
        return;
    }
    // A timer already running at this interval keeps its time: every line must not put the
    // next read off.
    if (m_readTimer.isActive() && m_readTimer.interval() == interval)
        return;
    m_readTimer.start(interval);
}

void Bridge::timedRead()
{
    // A closed port is the board watch's; a line being written has the port.
    if (m_shutDown || m_writing || !m_comm.PortOpen())
        return;
    const bool owed = m_owedRead || !m_session.answering();
    (void)readBack(!owed);
}

} // namespace tervalo::mqtt
