// SPDX-License-Identifier: MIT
#include "unattended_exit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>

#ifndef Q_OS_WIN
#include "stop_signal_pipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <unistd.h>
#endif

namespace {

#ifndef Q_OS_WIN

// Where the shut-down stands, shared by the signal handler and the event loop.
enum Stage : int
{
    Idle,      // no signal yet
    Requested, // a signal has woken the event loop; the shut-down has not begun
    Running    // the shut-down runs (or has run)
};
using StageFlag = std::atomic<int>;
static_assert(StageFlag::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free flags");

// The signal plumbing of the process: made once, never copied, its pipe closed on exec so that
// no program started from here holds it.
class SignalPipe
{
public:
    static SignalPipe &instance()
    {
        static SignalPipe pipe;
        return pipe;
    }

    bool isValid() const { return m_read >= 0; }
    int readEnd() const { return m_read; }

    // Catches the three signals while at least one watcher lives; the last one gone gives
    // them back their default action, so that a program without a watcher still ends on them.
    void watch()
    {
        if (m_watchers++ > 0)
            return;
        tervalo::catchStopSignals(onSignal);
    }
    void unwatch()
    {
        if (--m_watchers > 0)
            return;
        tervalo::releaseStopSignals();
        s_stage.store(Idle);
        s_endAsked.store(false);
    }

    void drain() const
    {
        char bytes[16];
        while (::read(m_read, bytes, sizeof bytes) > 0) {
        }
    }

    void begin() { s_stage.store(Running); }

private:
    SignalPipe() { tervalo::openWakePipe(m_read, s_write); } // none: m_read stays -1
    SignalPipe(const SignalPipe &) = delete;
    SignalPipe &operator=(const SignalPipe &) = delete;

    static void onSignal(int number)
    {
        const int saved = errno;
        // A hang-up is only the terminal or the session going away; the shut-down it asks for
        // still has a board to switch off, and the SIGTERM of a logout that comes with it is the
        // first request to end, not a second one.
        const bool again = number != SIGHUP && s_endAsked.exchange(true);
        int expected = Idle;
        if (s_stage.compare_exchange_strong(expected, Requested)) {
            const char byte = char(number);
            [[maybe_unused]] const auto written = ::write(s_write, &byte, 1);
        } else if (expected == Running && again) {
            // Whoever sends a second SIGINT or SIGTERM will not wait: the default action ends
            // the program as soon as this handler returns.
            ::signal(number, SIG_DFL);
            ::raise(number);
        }
        errno = saved;
    }

    // The handler reaches the flag and the pipe without the object: both are plain statics.
    static inline StageFlag s_stage{Idle};
    static inline std::atomic<bool> s_endAsked{false}; // a SIGINT or SIGTERM has come
    static inline int s_write = -1;
    int m_read = -1;
    int m_watchers = 0;
};

#endif

} // namespace

UnattendedExit::UnattendedExit(std::function<bool()> shutDown, std::function<void()> end,
                               QObject *parent)
    : QObject(parent), m_shutDown(std::move(shutDown)), m_end(std::move(end))
{
    QCoreApplication::instance()->installEventFilter(this);
#ifndef Q_OS_WIN
    // A failed write to standard error (its reader gone: `tervalo 2>&1 | tee log`, then Ctrl-C)
    // is dropped; it must not end the program before the relays are off.
    ::signal(SIGPIPE, SIG_IGN);
    SignalPipe &pipe = SignalPipe::instance();
    if (!pipe.isValid())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(pipe.readEnd(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UnattendedExit::signalled);
    pipe.watch();
#endif
}

UnattendedExit::~UnattendedExit()
{
#ifndef Q_OS_WIN
    if (m_notifier)
        SignalPipe::instance().unwatch();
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
    SignalPipe::instance().drain();
#endif
    shutDown();
    leave();
}

bool UnattendedExit::shutDown()
{
#ifndef Q_OS_WIN
    if (m_notifier)
        SignalPipe::instance().begin();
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
