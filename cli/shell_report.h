// SPDX-License-Identifier: MIT
#pragma once
// How tervalo-switch says a failure on standard error: "tervalo-switch: NUMBER DESCRIPTION" and,
// for a port that names no device, what to do about it; and the panel its port openings report
// to.

#include "port_session.h"
#include "runtime_error.h"

#include <QString>

#include <cstdint>
#include <utility>

namespace tervalo::cli {

// What to do about a port that names no device (8002): another command, since the window's list
// of ports is not here.
QString noDeviceHint();

// Writes `error` with `hint` after it; without a hint, an 8002 that does not say how to list the
// ports gets noDeviceHint().
void report(const RuntimeError &error, const QString &hint = {});

// The same as a warning: "tervalo-switch: warning: WHAT: NUMBER DESCRIPTION", with the hint an
// 8002 gets.
void warnFault(const QString &what, const RuntimeError &error);

// What the window's opening and line writing need, answered from the command line: the port and
// settings chosen, failures to standard error (none while quiet), and no indicators to reset.
class ShellPanel : public PortSession::Panel
{
public:
    ShellPanel(std::int16_t port, QString settings)
        : m_port(QString::number(port)), m_settings(std::move(settings))
    {
    }
    QString portNumberText() const override { return m_port; }
    QString settingsText() const override { return m_settings; }
    void showFault(const RuntimeError &error) override
    {
        if (m_quiet)
            return;
        report(error);
        m_lastShown = error.number;
    }
    void resetIndicators() override {}
    void setQuiet(bool quiet) { m_quiet = quiet; }
    // The number of the failure shown last (0: none), so that none is said twice.
    int takeShown() { return std::exchange(m_lastShown, 0); }

private:
    bool m_quiet = false;
    int m_lastShown = 0;
    QString m_port;
    QString m_settings;
};

} // namespace tervalo::cli
