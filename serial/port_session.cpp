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
                            bool failureShown, RuntimeError *failure, std::uint8_t offEnd)
{
    bool reopened = false;
    for (;;) {
        Fault first;
        std::size_t wentOut = 0; // the line's first bytes that went out before a failure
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
            // A cut line before it is completed first; failing that, nothing of this line goes.
            first = completeCutLine();
            const bool held = first.has_value();
            for (const std::uint8_t byte : bytes) {
                if (held)
                    break;
                Fault fault = m_comm.setOutput(byte);
                if (!fault) {
                    if (!first)
                        ++wentOut;
                    continue;
                }
                if (!first)
                    first = std::move(fault);
                if (policy == LinePolicy::StopAtFailure || m_comm.deviceLost())
                    break;
            }
            if (first && wentOut > 0 && wentOut < bytes.size() && !m_comm.deviceLost()) {
                // Cut: the board holds the first bytes. The rest of the same relay's off line
                // completes it before the next line.
                MSComm::CutLine cut;
                cut.relay = bytes.size() > 1 ? bytes[1] : 0;
                cut.completion.assign(bytes.begin() + std::ptrdiff_t(wentOut), bytes.end());
                cut.completion.back() = offEnd;
                m_comm.setCutLine(std::move(cut));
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

Fault PortSession::completeCutLine()
{
    const auto &cut = m_comm.cutLine();
    if (!cut)
        return std::nullopt;
    if (cut->completionFailed)
        return m_comm.outOfStepError();
    MSComm::CutLine rest = *cut;
    while (!rest.completion.empty()) {
        if (Fault fault = m_comm.setOutput(rest.completion.front())) {
            // A lost device has forgotten the cut (its board starts afresh). A port that is
            // merely closed (its opening failed) wrote nothing: the completion is tried again
            // with the next line. Otherwise the board still waits for what is left, and no line
            // may go out before it.
            if (!m_comm.deviceLost()) {
                rest.completionFailed = fault->number != errc::PortNotOpen;
                m_comm.setCutLine(std::move(rest));
            }
            return fault;
        }
        rest.completion.erase(rest.completion.begin());
    }
    m_comm.setCutLine(std::nullopt);
    m_completed = rest.relay;
    return std::nullopt;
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
