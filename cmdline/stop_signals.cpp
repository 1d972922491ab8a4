// SPDX-License-Identifier: MIT
#include "stop_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tervalo::cmdline {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_wakeRead = -1;
int g_wakeWrite = -1;
volatile std::sig_atomic_t g_stopping = 0;

extern "C" void onStopSignal(int number)
{
    const int saved = errno;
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

bool openWakePipe()
{
    if (g_wakeRead >= 0)
        return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_wakeRead = ends[0];
    g_wakeWrite = ends[1];
    return true;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (!openWakePipe())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_wakeRead, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::woken);
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : kSignals)
        sigaddset(&action.sa_mask, number); // one handler at a time
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

StopSignals::~StopSignals()
{
    if (m_notifier) {
        for (const int number : kSignals)
            ::signal(number, SIG_DFL);
    }
}

void StopSignals::woken()
{
    char bytes[16];
    int number = 0;
    for (ssize_t n; (n = ::read(g_wakeRead, bytes, sizeof bytes)) > 0;)
        number = bytes[0];
    m_notifier->setEnabled(false);
    emit stopRequested(number);
}

} // namespace tervalo::cmdline
