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
}

void RelayControl::Cm_Inchide()
{
    (void)sendLine(Line::Off);
}

bool RelayControl::sendLine(Line line)
{
    MSComm &comm = m_session.comm();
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
            return false;
        }
        bytes[field] = std::get<std::uint8_t>(value);
    }

    // The on line stops at its first failing byte; the off line tries every byte so that as much
    // of "off" as possible reaches the board. The operator hears of the first failure only, and
    // not at all when the failed opening has already been shown.
    return m_session.writeLine(bytes,
                               line == Line::On ? PortSession::LinePolicy::StopAtFailure
                                                : PortSession::LinePolicy::TryEveryByte,
                               openingFailed);
}

} // namespace tervalo
