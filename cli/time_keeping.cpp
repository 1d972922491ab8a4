// SPDX-License-Identifier: MIT
#include "time_keeping.h"

#include <QEventLoop>

#ifdef Q_OS_UNIX
#include "stop_signals.h"
#endif

namespace tervalo::cli {

// Follows a keeper that writes lines by itself: each line is said or reported as failed, and a
// stop signal ends the keeper. The constructor makes these connections, and waitWhileKeeping runs
// an event loop in which they are served until the keeper is done or a signal has come.
struct TimeKeeping::Signals
{
#ifdef Q_OS_UNIX
    cmdline::StopSignals stop;
#endif
};

TimeKeeping::TimeKeeping(keeper::Keeper &keeper, std::function<void(const QString &)> said,
                         std::function<void(const RuntimeError &, const QString &)> failed)
    : m_keeper(keeper), m_said(std::move(said)), m_failed(std::move(failed)),
      m_signals(std::make_unique<Signals>())
{
    QObject::connect(
        &m_keeper, &keeper::Keeper::wrote, &m_context,
        [this](const endpoint::SwitchLine &line, const Fault &result, keeper::Keeper::Cause cause) {
            const QString what = m_describe ? m_describe(line) : QString();
            if (!result) {
                m_said(QStringLiteral("%1: %2").arg(what, keeper::causeText(cause)));
                return;
            }
            // A promise of this program's own that it could not keep.
            if (cause != keeper::Keeper::Cause::Interlock &&
                cause != keeper::Keeper::Cause::AllOnPart)
                m_keptBadly = true;
            m_failed(
                *result,
                QStringLiteral(" (%1: %2; not known now)").arg(what, keeper::causeText(cause)));
        });
#ifdef Q_OS_UNIX
    // The safe half at once: the ending writes the offs owed, and the program goes.
    QObject::connect(&m_signals->stop, &cmdline::StopSignals::stopRequested, &m_context,
                     [this](int number) {
                         // Set before end(), so that a keepingChanged raised while the keeper ends
                         // already finds it.
                         m_stoppedBy = number;
                         m_keeper.end();
                     });
#endif
}

// Defined here because the unique_ptr needs the complete Signals to delete it.
TimeKeeping::~TimeKeeping() = default;

void TimeKeeping::waitWhileKeeping()
{
    // A keeper with nothing left to do may never raise keepingChanged again, and the loop would
    // then not end.
    if (!m_keeper.isKeeping() || m_stoppedBy)
        return;
    QEventLoop loop;
    QObject::connect(&m_keeper, &keeper::Keeper::keepingChanged, &loop, [this, &loop] {
        if (!m_keeper.isKeeping() || m_stoppedBy)
            loop.quit();
    });
    loop.exec();
}

} // namespace tervalo::cli
