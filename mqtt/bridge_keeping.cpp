// SPDX-License-Identifier: MIT
// The bridge keeping time: its commands through the keeper, the keeper's own lines published,
// and the states it restores at start (AtStart::Restore) kept in their file.
#include "bridge.h"

#include "durations.h"
#include "restore_file.h"

namespace tervalo::mqtt {

void Bridge::submitCommand(const endpoint::SwitchLine &line, std::optional<int> forMs)
{
    m_keeper.submit(
        {line, forMs},
        [this, line, forMs](const keeper::Keeper::Outcome &outcome) {
            if (outcome.written && !outcome.result) {
                QString text = describeLine(line, m_config.board);
                if (forMs)
                    text += QStringLiteral(" for %1").arg(keeper::formatDuration(*forMs));
                // A longer time, or none, ends at the relay's longest on-time.
                if (outcome.secondHalfMs && (!forMs || *outcome.secondHalfMs < *forMs))
                    text += QStringLiteral(", off in %1: its longest on-time")
                                .arg(keeper::formatDuration(*outcome.secondHalfMs));
                m_sentLog.add(text);
                if (m_holder && m_holder->isServing())
                    m_holder->announce(line);
                lineWentOut(line);
                return;
            }
            // A line that went to the port and failed was published by writeLine; what the
            // keeper refused itself is said here.
            const auto number = outcome.result ? outcome.result->number : 0;
            if (!outcome.written &&
                (number == errc::InvalidArgument || number == errc::PulseTooShort ||
                 number == errc::InterlockFailed || number == errc::NotTaken))
                publishFault(line, *outcome.result);
        },
        {}, this);
}

void Bridge::keeperWrote(const endpoint::SwitchLine &line, const Fault &result,
                         keeper::Keeper::Cause cause)
{
    const QString text =
        QStringLiteral("%1: %2").arg(describeLine(line, m_config.board), keeper::causeText(cause));
    if (result) {
        // writeLine said the failure and published it; this says what the line was for.
        m_log.error(QStringLiteral("port %1: %2 did not go out whole; what the relay is now is "
                                   "not known")
                        .arg(m_config.port)
                        .arg(text));
        return;
    }
    if (m_shutDown)
        m_log.info(QStringLiteral("sent %1").arg(text));
    else
        m_sentLog.add(text);
    // The programs served were told by the holder, which hears of the keeper's lines itself.
    lineWentOut(line);
}

void Bridge::publishFault(const endpoint::SwitchLine &line, const RuntimeError &fault)
{
    const QString text =
        QStringLiteral("%1 %2").arg(fault.number).arg(QString::fromStdString(fault.description));
    m_log.error(QStringLiteral("%1 not sent: %2").arg(describeLine(line, m_config.board), text));
    if (m_client.backlog() < kMostUnacknowledged)
        m_client.publish(m_topics.errorTopic(), text.toUtf8(), false);
}

std::bitset<kRelays> Bridge::onForAWhile() const
{
    std::bitset<kRelays> relays;
    for (const endpoint::SwitchLine &line : m_keeper.endLines()) {
        if (line.relay == 0)
            relays.set();
        else if (line.relay <= kRelays)
            relays.set(std::size_t(line.relay - 1));
    }
    return relays;
}

endpoint::RelayStates Bridge::restoreView() const
{
    // Once the keeper has ended, what it owed then: an ending's off that failed leaves the relay
    // as it was published, on, and its "on" must not come back.
    const std::bitset<kRelays> forAWhile = m_keeper.hasEnded() ? m_owedAtEnd : onForAWhile();
    endpoint::RelayStates view{};
    for (int relay = 1; relay <= m_session.relayCount(); ++relay) {
        const auto index = std::size_t(relay - 1);
        if (forAWhile.test(index))
            view[index] = false;
        else if (m_states[index])
            view[index] = m_states[index];
        else
            view[index] = m_restoring[index];
    }
    return view;
}

void Bridge::loadRestore()
{
    const RestoreRead read = readRestoreFile(m_config.restoreFile);
    if (!read.problem.isEmpty())
        m_log.error(QStringLiteral("port %1: the states to restore cannot be had: %2; all relays "
                                   "off instead")
                        .arg(m_config.port)
                        .arg(read.problem));
    else if (!read.states)
        m_log.info(QStringLiteral("port %1: no states to restore yet (%2): all relays off")
                       .arg(m_config.port)
                       .arg(m_config.restoreFile));
    m_restoring = read.states.value_or(endpoint::RelayStates{});
    // What the file holds is not written again; a file that could not be used is replaced.
    if (read.states)
        m_saved = read.states;
}

void Bridge::applyRestore(endpoint::RelayStates target)
{
    // Only what the rules in force allow: a relay with a longest on-time is on only for a
    // while, and a group found with more than one relay on (rules changed since) stays off.
    QStringList held;
    for (int relay = 1; relay <= m_session.relayCount(); ++relay) {
        auto &state = target[std::size_t(relay - 1)];
        if (state == true && m_config.rules.relay(relay).longestMs) {
            state = false;
            held << QStringLiteral("relay %1 has a longest on-time").arg(relay);
        }
    }
    for (const keeper::InterlockGroup &group : m_config.rules.groups) {
        const auto on = std::count_if(group.relays.begin(), group.relays.end(), [&](int relay) {
            return relay <= m_session.relayCount() && target[std::size_t(relay - 1)] == true;
        });
        if (on < 2)
            continue;
        for (const int relay : group.relays) {
            if (relay <= m_session.relayCount())
                target[std::size_t(relay - 1)] = false;
        }
        QStringList members;
        for (const int relay : group.relays)
            members << QString::number(relay);
        held << QStringLiteral("relays %1 are an interlock group, and more than one was on")
                    .arg(members.join(QLatin1Char(',')));
    }
    if (!held.isEmpty())
        m_log.error(QStringLiteral("port %1: restored off: %2")
                        .arg(m_config.port)
                        .arg(held.join(QStringLiteral("; "))));
    QStringList on;
    for (int relay = 1; relay <= m_session.relayCount(); ++relay) {
        if (target[std::size_t(relay - 1)] == true)
            on << QString::number(relay);
    }
    if (on.isEmpty()) {
        act(endpoint::SwitchLine::shipped(0, false));
        return;
    }
    m_log.info(QStringLiteral("port %1: restoring the relays as last published: %2 on, the "
                              "others off")
                   .arg(m_config.port)
                   .arg(on.join(QStringLiteral(", "))));
    // The offs first, each on its own, so that no relay restored on goes off for a moment and
    // no group ever has two on.
    for (const bool wanted : {false, true}) {
        for (int relay = 1; relay <= m_session.relayCount(); ++relay) {
            if ((target[std::size_t(relay - 1)] == true) == wanted)
                act(endpoint::SwitchLine::shipped(std::uint8_t(relay), wanted));
        }
    }
}

void Bridge::saveRestore(bool now)
{
    if (m_config.atStart != AtStart::Restore || m_config.restoreFile.isEmpty())
        return;
    if (!now) {
        if (!m_restoreSave.isActive())
            m_restoreSave.start();
        return;
    }
    m_restoreSave.stop();
    const endpoint::RelayStates view = restoreView();
    if (m_saved == view)
        return;
    QString why;
    if (writeRestoreFile(m_config.restoreFile, view, &why)) {
        m_saved = view;
        m_restoreFault.clear();
    } else if (why != m_restoreFault) {
        // Said once, not at every change; tried again at the next.
        m_restoreFault = why;
        m_log.error(QStringLiteral("port %1: the states to restore cannot be written: %2")
                        .arg(m_config.port)
                        .arg(why));
    }
}

} // namespace tervalo::mqtt
