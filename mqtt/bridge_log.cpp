// SPDX-License-Identifier: MIT
// Where the bridge's words go, and lines of one kind summarised once a second.
#include "bridge.h"

#include <cstdio>

namespace tervalo::mqtt {

namespace {

// Lines of one kind logged at most this often.
constexpr int kSummaryMs = 1000;

void writeLog(const QString &text)
{
    const QByteArray bytes = QStringLiteral("tervalo-mqtt: %1\n").arg(text).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void Log::info(const QString &text) const
{
    if (!quiet)
        writeLog(text);
}

void Log::error(const QString &text) const
{
    writeLog(text);
}

LogSummary::LogSummary(const Log &log, QString what, QString noun, bool errors)
    : m_log(log), m_what(std::move(what)), m_noun(std::move(noun)), m_errors(errors)
{
    m_window.setSingleShot(true);
    m_window.setInterval(kSummaryMs);
    connect(&m_window, &QTimer::timeout, this, &LogSummary::windowOver);
}

void LogSummary::add(const QString &line)
{
    if (m_window.isActive()) {
        ++m_more;
        m_last = line;
        return;
    }
    say(QStringLiteral("%1 %2").arg(m_what, line));
    m_window.start();
}

void LogSummary::say(const QString &text) const
{
    if (m_errors)
        m_log.error(text);
    else
        m_log.info(text);
}

void LogSummary::flush()
{
    windowOver();
    m_window.stop();
}

void LogSummary::windowOver()
{
    if (m_more == 0)
        return; // the next line is logged at once
    say(QStringLiteral("%1 %2 more %3%4 in the last second, the last %5")
            .arg(m_what)
            .arg(m_more)
            .arg(m_noun, m_more == 1 ? QString() : QStringLiteral("s"), m_last));
    m_more = 0;
    m_window.start();
}

} // namespace tervalo::mqtt
