// SPDX-License-Identifier: MIT
#include "stop_signals.h"

#include "stop_signal_pipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace tervalo::cmdline {

namespace {

// The first stop signal travels as one byte from handler to pipe, and the notifier on the read end
// then runs woken(), which emits stopRequested. Pipe and flag are globals because a signal handler
// is handed no object.
int g_wakeRead = -1;
int g_wakeWrite = -1;
volatile std::sig_atomic_t g_stopping = 0;

extern "C" void onStopSignal(int number)
{
    const int saved = errno;
    // The signal stays blocked until this handler returns, so the raise takes effect only then,
    // under the default action.
    if (g_stopping) {
        // Whoever sends a second signal will not wait: the default action ends the program.
        ::signal(number, SIG_DFL);
        ::raise(number);
    } else {
        g_stopping = 1;
        const char byte = char(number);
        [[maybe_unused]] const auto written = ::write(g_wakeWrite, &byte, 1);
    }
    errno = saved;
}

bool openWakePipeOnce()
{
    return g_wakeRead >= 0 || openWakePipe(g_wakeRead, g_wakeWrite);
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (!openWakePipeOnce())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_wakeRead, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::woken);
    catchStopSignals(onStopSignal);
}

StopSignals::~StopSignals()
{
    // Without a notifier no handler was installed, so the signals' actions are left alone.
    if (m_notifier)
        releaseStopSignals();
}

void StopSignals::woken()
{
    char bytes[16];
    int number = 0;
    // The read end never blocks: an empty pipe gives -1 and ends the loop.
    for (ssize_t n; (n = ::read(g_wakeRead, bytes, sizeof bytes)) > 0;)
        number = bytes[0];
    m_notifier->setEnabled(false);
    emit stopRequested(number);
}

} // namespace tervalo::cmdline
