// SPDX-License-Identifier: MIT
// Sending the on and off command lines.
#include "relay_control.h"

#include "command_byte.h"
#include "numbers.h"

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

RelayControl::Sent RelayControl::sendLine(Line line)
{
    MSComm &comm = m_session.comm();
    const bool on = line == Line::On;
    if (m_route && (!comm.PortOpen() || m_route->isForwarding())) {
        // Another program may hold the device: then the line goes there. Bytes that cannot be
        // sent are left to the steps below, which say so in their order.
        LineBytes bytes{};
        bool valid = true;
        for (int field = 0; field < kFields && valid; ++field) {
            const auto value = byteValue(m_panel.lineText(line, field));
            valid = std::holds_alternative<std::uint8_t>(value);
            if (valid)
                bytes[field] = std::get<std::uint8_t>(value);
        }
        // Lines handed over earlier are still on their way: this one goes after them, even
        // when the port has been opened here meanwhile, so that lines leave in click order.
        if (valid && bytes[kNumberSlot] <= kRelays &&
            m_route->forward(m_nextTicket + 1, bytes[kNumberSlot], on, bytes)) {
            ++m_nextTicket;
            return Sent::HandedOver;
        }
    }
    bool openingFailed = false;
    if (!comm.PortOpen()) {
        m_session.OpenPort();
        openingFailed = !comm.PortOpen();
    }

    // All three bytes are known before the first is written: half a line would make the board
    // misread the next one.
    std::array<std::uint8_t, kFields> bytes{};
    for (int field = 0; field < kFields; ++field) {
        const auto value = byteValue(m_panel.lineText(line, field));
        if (const auto *error = std::get_if<RuntimeError>(&value)) {
            m_session.report(*error);
            return Sent::NotWhole;
        }
        bytes[field] = std::get<std::uint8_t>(value);
    }

    // The on line stops at its first failing byte; the off line tries every byte so that as much
    // of "off" as possible reaches the board. The operator hears of the first failure only, and
    // not at all when the failed opening has already been shown.
    const bool whole = m_session.writeLine(
        bytes, on ? PortSession::LinePolicy::StopAtFailure : PortSession::LinePolicy::TryEveryByte,
        openingFailed, nullptr, offLineFor(bytes[kNumberSlot])[kFields - 1]);
    noteCompletion();
    if (m_route) {
        if (whole)
            m_route->sent(bytes[kNumberSlot], on, bytes);
        else
            m_route->failed(bytes[kNumberSlot], on, bytes);
    }
    return whole ? Sent::Whole : Sent::NotWhole;
}

Fault RelayControl::sendRequested(bool on, const LineBytes &bytes)
{
    MSComm &comm = m_session.comm();
    if (!comm.PortOpen()) {
        m_session.OpenPort();
        if (!comm.PortOpen()) {
            return m_session.lastReported().value_or(
                RuntimeError{errc::PortNotOpen, "The port is not open"});
        }
    }
    RuntimeError failure;
    const bool whole = m_session.writeLine(
        bytes, on ? PortSession::LinePolicy::StopAtFailure : PortSession::LinePolicy::TryEveryByte,
        false, &failure, offLineFor(bytes[kNumberSlot])[kFields - 1]);
    // The requested line's own indicators follow when its holder says it went out.
    noteCompletion();
    applyCompletion();
    if (whole)
        return std::nullopt;
    return failure;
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
    if (m_completed && m_route)
        m_route->sent(*m_completed, false, offLineFor(*m_completed));
}

} // namespace tervalo
