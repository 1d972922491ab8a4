// SPDX-License-Identifier: MIT
#include "port_session.h"

#include "line_guard.h"
#include "numbers.h"

namespace tervalo {

void PortSession::report(const RuntimeError &error)
{
    m_lastReported = error;
    m_panel.showFault(error);
    if (error.number == errc::PortUnusable) {
        ++m_indicatorResets;
        m_panel.resetIndicators();
    }
}

bool PortSession::writeLine(std::span<const std::uint8_t> bytes, LinePolicy policy,
                            bool failureShown, RuntimeError *failure)
{
    bool reopened = false;
    for (;;) {
        Fault first;
        {
            // The whole line or nothing of it while the last switch-off may write (another
            // thread, at the end); its off lines are the last the board hears.
            const line_guard::Line guard;
            if (!guard) {
                first = RuntimeError{errc::WriteFailed,
                                     "The program is ending: the last switch-off has the port, "
                                     "and this line is not sent"};
                if (failure)
                    *failure = *first;
                if (!failureShown)
                    report(*first);
                return false;
            }
            for (const std::uint8_t byte : bytes) {
                Fault fault = m_comm.setOutput(byte);
                if (!fault)
                    continue;
                if (!first)
                    first = std::move(fault);
                if (policy == LinePolicy::StopAtFailure || m_comm.deviceLost())
                    break;
            }
        }
        if (!first)
            return true;
        if (m_comm.deviceLost() && !reopened) {
            reopened = true;
            m_lastReported.reset();
            OpenPort();
            if (m_comm.PortOpen())
                continue;
            // The opening has shown why the device cannot be had.
            if (failure)
                *failure = m_lastReported.value_or(*first);
            return false;
        }
        if (failure)
            *failure = *first;
        if (!failureShown)
            report(*first);
        return false;
    }
}

void PortSession::OpenPort()
{
    // The number is rounded before the control sees it; one beyond 16 bits never reaches it.
    if (const auto port =
            roundHalfEven<std::int16_t>(leadingNumber(m_panel.portNumberText().toStdString()))) {
        if (const Fault fault = m_comm.setCommPort(*port))
            report(*fault);
    } else {
        report(overflowError());
    }
    if (const Fault fault = m_comm.setSettings(m_panel.settingsText()))
        report(*fault);
    if (const Fault fault = m_comm.setInputLen(0))
        report(*fault);
    if (const Fault fault = m_comm.setPortOpen(true))
        report(*fault);
}

void PortSession::cmdClose_Click()
{
    (void)m_comm.setPortOpen(false);
}

void PortSession::Text2_GotFocus()
{
    if (m_comm.PortOpen())
        cmdClose_Click();
}

} // namespace tervalo
