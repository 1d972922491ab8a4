// SPDX-License-Identifier: MIT
// The broker's messages to the bridge: commands taken in turn (those read while a line waits for
// the board wait behind it), timed ones read from their JSON, and what is no command ignored or
// refused with why.
#include "bridge.h"

#include <QRandomGenerator>

namespace tervalo::mqtt {

void Bridge::messageArrived(const QString &topic, const QByteArray &payload, bool retained)
{
    if (m_shutDown)
        return;
    if (m_writing || !m_queued.empty()) {
        // Read while a line waits for the board (or after messages that were): its turn comes
        // after theirs, in the order they came.
        m_queued.push_back({topic, payload, retained});
        if (!m_writing)
            QMetaObject::invokeMethod(this, &Bridge::runQueued, Qt::QueuedConnection);
        return;
    }
    handleMessage(topic, payload, retained);
}

void Bridge::handleMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    if (m_config.discovery && topic == m_config.discoveryInfo.birthTopic()) {
        // A retained birth is as old as its last publication: everything went out on connecting.
        // A short random delay spreads the answers of many bridges to one restart.
        if (payload == kOnline && !retained && !m_birthAnswer.isActive())
            m_birthAnswer.start(QRandomGenerator::global()->bounded(500, 2500));
        return;
    }
    const TopicKind kind = m_topics.classify(topic);
    // A topic is the sender's text: shown with its control characters escaped, like a payload.
    const QString shown = shownPayload(topic.toUtf8(), 300);
    if (std::holds_alternative<UnknownTopic>(kind)) {
        m_ignoredLog.add(QStringLiteral("%1 on %2: not a topic of the bridge")
                             .arg(shownPayload(payload), shown));
        return;
    }
    const auto *command = std::get_if<CommandTopic>(&kind);
    if (!command)
        return; // what the bridge publishes itself, coming back
    if (retained) {
        m_ignoredLog.add(QStringLiteral("%1 on %2: a retained command (the broker replays a "
                                        "stale one; publish commands without retain)")
                             .arg(shownPayload(payload), shown));
        return;
    }
    Command asked;
    if (isTimedPayload(payload)) {
        const auto parsed = timedCommand(payload);
        if (const auto *why = std::get_if<QString>(&parsed)) {
            // Meant as a command, so its sender hears why it was not one.
            m_ignoredLog.add(
                QStringLiteral("%1 on %2: %3").arg(shownPayload(payload), shown, *why));
            const QString relay = command->relay == 0
                                      ? QStringLiteral("all relays")
                                      : QStringLiteral("relay %1").arg(command->relay);
            if (m_client.backlog() < kMostUnacknowledged)
                m_client.publish(m_topics.errorTopic(),
                                 QStringLiteral("%1 A timed command for %2 cannot be used: %3; "
                                                "nothing is sent")
                                     .arg(errc::InvalidArgument)
                                     .arg(relay, *why)
                                     .toUtf8(),
                                 false);
            return;
        }
        asked = std::get<Command>(parsed);
    } else {
        if (payload.size() > kMaxCommandPayload) {
            m_ignoredLog.add(QStringLiteral("%1 bytes on %2: too long for a command")
                                 .arg(payload.size())
                                 .arg(shown));
            return;
        }
        const auto on = commandPayload(payload);
        if (!on) {
            m_ignoredLog.add(QStringLiteral("%1 on %2: not ON, OFF, 1, 0, true or false, or a "
                                            "timed command's JSON")
                                 .arg(shownPayload(payload), shown));
            return;
        }
        asked.on = *on;
    }
    const auto line = endpoint::SwitchLine::shipped(std::uint8_t(command->relay), asked.on);
    if (m_refusing) {
        const QString text =
            QStringLiteral("%1 not sent: %2").arg(errc::WriteFailed).arg(*m_refusing);
        m_log.error(
            QStringLiteral("%1 not sent: %2").arg(describeLine(line, m_config.board), text));
        if (m_client.backlog() < kMostUnacknowledged)
            m_client.publish(m_topics.errorTopic(), text.toUtf8(), false);
        return;
    }
    submitCommand(line, asked.forMs);
}

void Bridge::runQueued()
{
    while (!m_queued.empty() && !m_writing && !m_shutDown) {
        const Queued message = std::move(m_queued.front());
        m_queued.pop_front();
        handleMessage(message.topic, message.payload, message.retained);
    }
}

void Bridge::refuseOnStop(const Queued &message, const QString &why)
{
    // Nothing more is carried out or published; a command is still said in the log.
    const TopicKind kind = m_topics.classify(message.topic);
    const auto *command = std::get_if<CommandTopic>(&kind);
    std::optional<bool> on = commandPayload(message.payload);
    if (isTimedPayload(message.payload)) {
        const auto timed = timedCommand(message.payload);
        if (const auto *asked = std::get_if<Command>(&timed))
            on = asked->on;
    }
    if (!command || !on || message.retained)
        return;
    const auto line = endpoint::SwitchLine::shipped(std::uint8_t(command->relay), *on);
    m_log.error(QStringLiteral("%1 not sent: %2 not sent: %3")
                    .arg(describeLine(line, m_config.board))
                    .arg(errc::WriteFailed)
                    .arg(why));
}

void Bridge::refuseQueued(const QString &why)
{
    // In order, as they came: what is not a command is dealt with as ever.
    m_refusing = why;
    for (const Queued &message : std::exchange(m_queued, {})) {
        if (!m_shutDown)
            handleMessage(message.topic, message.payload, message.retained);
        else
            refuseOnStop(message, why);
    }
    m_refusing.reset();
}

} // namespace tervalo::mqtt
