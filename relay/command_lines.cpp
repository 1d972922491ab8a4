// SPDX-License-Identifier: MIT
// Sending the on and off command lines.
#include "relay_control.h"

#include "command_byte.h"
#include "numbers.h"

#include <QStringList>

#include <algorithm>

namespace tervalo {

std::variant<std::uint8_t, RuntimeError> byteValue(const QString &text)
{
    const double number = leadingNumber(text.toStdString());
    const auto rounded = roundHalfEven<std::int32_t>(number);
    if (!rounded)
        return overflowError();
    if (*rounded < 0 || *rounded > 255)
        return invalidArgumentError(*rounded);
    return static_cast<std::uint8_t>(*rounded);
}

void RelayControl::Cm_Deschide()
{
    (void)sendLine(Line::On);
    applyCompletion();
}

void RelayControl::Cm_Inchide()
{
    (void)sendLine(Line::Off);
    applyCompletion();
}

std::variant<RelayControl::LineBytes, RuntimeError> RelayControl::lineBytes(Line line) const
{
    LineBytes bytes{};
    if (m_session.board().kind != board::Kind::Ff) {
        // The board's frames are Tervalo's own: only the relay number comes from the line.
        const auto relay = byteValue(m_panel.lineText(line, kNumberSlot));
        if (const auto *error = std::get_if<RuntimeError>(&relay))
            return *error;
        const std::uint8_t number = std::get<std::uint8_t>(relay);
        if (number > kRelays)
            return invalidArgumentError(number);
        return LineBytes{255, number, std::uint8_t(line == Line::On ? 1 : 0)};
    }
    for (int field = 0; field < kFields; ++field) {
        const auto value = byteValue(m_panel.lineText(line, field));
        if (const auto *error = std::get_if<RuntimeError>(&value))
            return *error;
        bytes[field] = std::get<std::uint8_t>(value);
    }
    return bytes;
}

RelayControl::Sent RelayControl::sendLine(Line line, std::optional<int> forMs)
{
    MSComm &comm = m_session.comm();
    const bool on = line == Line::On;
    m_lastTold.fill(false);
    m_lastUncertain.fill(false);
    if (m_route && (!comm.PortOpen() || m_route->isForwarding())) {
        // Another program may hold the device: then the line goes there. Bytes that cannot be
        // sent are left to the steps below, which say so in their order.
        const auto value = lineBytes(line);
        const auto *bytes = std::get_if<LineBytes>(&value);
        // Lines handed over earlier are still on their way: this one goes after them, even
        // when the port has been opened here meanwhile, so that lines leave in click order.
        if (bytes && (*bytes)[kNumberSlot] <= kRelays &&
            m_route->forward(m_nextTicket + 1, (*bytes)[kNumberSlot], on, *bytes, forMs)) {
            ++m_nextTicket;
            return Sent::HandedOver;
        }
    }
    bool openingFailed = false;
    if (!comm.PortOpen()) {
        m_session.OpenPort();
        openingFailed = !comm.PortOpen();
        RuntimeError silence;
        if (!openingFailed && !readAtOpening(&silence)) {
            // Nothing was sent: what the board was told stands.
            m_session.reportSilence(silence);
            return Sent::NotWhole;
        }
    }

    // All bytes are known before the first is written: half a line would make the board
    // misread the next one.
    const auto value = lineBytes(line);
    if (const auto *error = std::get_if<RuntimeError>(&value)) {
        m_session.report(*error);
        return Sent::NotWhole;
    }
    const LineBytes bytes = std::get<LineBytes>(value);
    if (!openingFailed && goesThroughKeeper(forMs))
        return sendKept(bytes, on, forMs);
    if (forMs) {
        // Nobody here keeps the time of its second half.
        if (!openingFailed)
            m_session.report(RuntimeError{errc::NotKept, "This window keeps no time now: the "
                                                         "timed line was not sent"});
        return Sent::Refused;
    }

    // The on line stops at its first failing byte; the off line tries every byte so that as much
    // of "off" as possible reaches the board. The operator hears of the first failure only, and
    // not at all when the failed opening has already been shown.
    const auto switched = m_session.switchRelays(
        bytes[kNumberSlot], on, bytes, offLineFor(bytes[kNumberSlot])[kFields - 1], openingFailed);
    m_lastTold = switched.told;
    m_lastUncertain = switched.uncertain;
    noteCompletion();
    // Nothing went out after an opening that failed: what the keeper knows stands.
    if (!openingFailed)
        tellKeeper(endpoint::SwitchLine{bytes[kNumberSlot], on, bytes}, switched.whole);
    if (m_route) {
        if (switched.whole)
            m_route->sent(bytes[kNumberSlot], on, bytes);
        else
            m_route->failed(bytes[kNumberSlot], on, bytes);
    }
    return switched.whole ? Sent::Whole : Sent::NotWhole;
}

Fault RelayControl::openForLine()
{
    MSComm &comm = m_session.comm();
    if (comm.PortOpen())
        return std::nullopt;
    m_session.OpenPort();
    if (!comm.PortOpen())
        return m_session.lastReported().value_or(
            RuntimeError{errc::PortNotOpen, "The port is not open"});
    if (RuntimeError silence; !readAtOpening(&silence))
        return silence; // not sent: one answer time for the line
    return std::nullopt;
}

Fault RelayControl::sendRequested(bool on, const LineBytes &bytes)
{
    if (const Fault unopened = openForLine())
        return unopened;
    RuntimeError failure;
    const auto switched =
        m_session.switchRelays(bytes[kNumberSlot], on, bytes,
                               offLineFor(bytes[kNumberSlot])[kFields - 1], false, &failure);
    // The requested line's own indicators follow when its holder says it went out.
    noteCompletion();
    applyCompletion();
    if (switched.whole) {
        if (m_owedRead)
            readBack(ReadAt::Failure);
        return std::nullopt;
    }
    if (failure.number != errc::NotThisBoard)
        settleFailure(switched.uncertain);
    return failure;
}

bool RelayControl::readAtOpening(RuntimeError *failure)
{
    // A board known silent is not read: the line's own request finds out whether it answers.
    if (!board::isModbus(m_session.board().kind) || m_session.knownSilent())
        return true;
    RuntimeError why;
    if (readBack(ReadAt::Opening, m_acting.first, m_acting.second, &why) ||
        !m_session.knownSilent())
        return true;
    if (failure)
        *failure = why;
    return false;
}

void RelayControl::settleFailure(const std::array<bool, kRelays> &uncertain)
{
    // A board that has just left a request unanswered is not read at once: the click would wait
    // twice. Its relays that may have switched are unknown until a read.
    if (!m_session.knownSilent() && readBack(ReadAt::Failure))
        return;
    for (int index = 0; index < m_session.relayCount(); ++index) {
        if (!uncertain[std::size_t(index)])
            continue;
        m_owedRead = true;
        showKnown(index, std::nullopt);
    }
}

bool RelayControl::readBack(ReadAt when, int keepFirst, int keepLast, RuntimeError *failure)
{
    if (!board::isModbus(m_session.board().kind) || !m_session.comm().PortOpen())
        return false;
    // A board that cannot be read now has had its say in the line's own failure, or will in
    // the line that follows.
    const auto relays = m_session.readRelays(failure);
    if (!relays)
        return false;
    m_owedRead = false;
    QStringList differ;
    for (int index = 0; index < m_session.relayCount(); ++index) {
        if ((index >= keepFirst && index <= keepLast) || isPending(index))
            continue;
        const bool on = (*relays)[std::size_t(index)];
        if (when == ReadAt::Opening && !m_markers[index].isEmpty() &&
            (m_markers[index] == QLatin1String("1")) != on) {
            differ << QStringLiteral("relay %1 is %2, though it was last told %3")
                          .arg(index + 1)
                          .arg(on ? QStringLiteral("on") : QStringLiteral("off"),
                               on ? QStringLiteral("off") : QStringLiteral("on"));
        }
        m_told[index] = on ? QStringLiteral("1") : QStringLiteral("0");
        m_unknown[index] = false;
        m_markers[index] = m_told[index];
        m_panel.showReadFromBoard(index, on);
    }
    if (m_route)
        m_route->read(*relays);
    if (m_keeper && !m_keeper->hasEnded()) {
        endpoint::RelayStates states;
        const std::size_t count =
            std::min({std::size_t(m_session.relayCount()), states.size(), relays->size()});
        for (std::size_t index = 0; index < count; ++index)
            states[index] = (*relays)[index];
        m_keeper->setKnownStates(states);
    }
    if (!differ.isEmpty()) {
        m_session.report(m_session.comm().portError(
            errc::ReadBackDiffers,
            QStringLiteral("read back from the board, %1; shown as the board says")
                .arg(differ.join(QStringLiteral(", ")))));
    }
    return true;
}

RelayControl::LineBytes RelayControl::offLineFor(std::uint8_t relay) const
{
    LineBytes bytes{255, relay, 0};
    for (const int field : {0, kFields - 1}) {
        const auto value = byteValue(m_panel.lineText(Line::Off, field));
        if (const auto *byte = std::get_if<std::uint8_t>(&value))
            bytes[std::size_t(field)] = *byte;
    }
    return bytes;
}

void RelayControl::noteCompletion()
{
    m_completed = m_session.takeCompleted();
    if (m_completed)
        tellKeeper(endpoint::SwitchLine{*m_completed, false, offLineFor(*m_completed)}, true);
    if (m_completed && m_route)
        m_route->sent(*m_completed, false, offLineFor(*m_completed));
}

} // namespace tervalo
