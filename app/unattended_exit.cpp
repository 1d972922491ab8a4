// SPDX-License-Identifier: MIT
#include "unattended_exit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifndef Q_OS_WIN

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_wakeRead = -1;
int g_wakeWrite = -1;
volatile std::sig_atomic_t g_shuttingDown = 0;

extern "C" void onTerminationSignal(int number)
{
    const int saved = errno;
    if (g_shuttingDown) {
        // Whoever sends a second signal will not wait: the default action ends the program as
        // soon as this handler returns.
        ::signal(number, SIG_DFL);
        ::raise(number);
    } else {
        g_shuttingDown = 1;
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
    if (::pipe(ends) != 0)
        return false;
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    g_wakeRead = ends[0];
    g_wakeWrite = ends[1];
    return true;
}

#endif

} // namespace

UnattendedExit::UnattendedExit(std::function<bool()> shutDown, std::function<void()> end,
                               QObject *parent)
    : QObject(parent), m_shutDown(std::move(shutDown)), m_end(std::move(end))
{
    QCoreApplication::instance()->installEventFilter(this);
#ifndef Q_OS_WIN
    if (!openWakePipe())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_wakeRead, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UnattendedExit::signalled);
    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : kSignals)
        sigaddset(&action.sa_mask, number); // one handler at a time
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
#endif
}

UnattendedExit::~UnattendedExit()
{
#ifndef Q_OS_WIN
    if (m_notifier) {
        for (const int number : kSignals)
            ::signal(number, SIG_DFL);
    }
#endif
}

bool UnattendedExit::eventFilter(QObject *watched, QEvent *event)
{
    // The session manager's "die" arrives as a quit of the application; so does the quit that
    // follows the window's own close, when the shut-down has already run.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit && shutDown())
        leave();
    return QObject::eventFilter(watched, event);
}

void UnattendedExit::signalled()
{
#ifndef Q_OS_WIN
    char bytes[16];
    while (::read(g_wakeRead, bytes, sizeof bytes) > 0) {
    }
#endif
    shutDown();
    leave();
}

bool UnattendedExit::shutDown()
{
#ifndef Q_OS_WIN
    g_shuttingDown = 1;
#endif
    return m_shutDown && m_shutDown();
}

void UnattendedExit::leave()
{
    if (m_end) {
        m_end();
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef Q_OS_WIN
    std::_Exit(0);
#else
    ::_exit(0);
#endif
}
