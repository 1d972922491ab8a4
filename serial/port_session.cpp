// SPDX-License-Identifier: MIT
#include "port_session.h"

#include "numbers.h"

namespace tervalo {

void PortSession::report(const RuntimeError &error)
{
    m_panel.showFault(error);
    if (error.number == errc::PortUnusable)
        m_panel.resetIndicators();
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
