// SPDX-License-Identifier: MIT
#include "line_guard.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tervalo::line_guard {

namespace {

static_assert(std::atomic<long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler takes the guard");

std::atomic<long> g_owner{0}; // the thread writing a line; 0 for none
std::atomic<bool> g_final{false};

long self()
{
#ifdef _WIN32
    return long(::GetCurrentThreadId());
#else
    return long(::syscall(SYS_gettid));
#endif
}

// Milliseconds of a steady clock.
long long now()
{
#ifdef _WIN32
    return static_cast<long long>(::GetTickCount64());
#else
    timespec at = {};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    // 5 s and 250'000'000 ns give 5250.
    return static_cast<long long>(at.tv_sec) * 1000 + at.tv_nsec / 1'000'000;
#endif
}

void pause()
{
#ifdef _WIN32
    ::Sleep(1);
#else
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
#endif
}

} // namespace

// Not recursive: a thread that already holds the guard waits out `waitMs` and gets false.
bool take(int waitMs)
{
    const long me = self();
    const long long deadline = now() + waitMs;
    for (;;) {
        if (g_final.load())
            return false;
        // A failed exchange writes the holder's id here, so each try resets it.
        long expected = 0;
        if (g_owner.compare_exchange_strong(expected, me)) {
            // The last switch-off may have begun between the look above and the taking.
            if (!g_final.load())
                return true;
            g_owner.store(0);
            return false;
        }
        if (now() >= deadline)
            return false;
        pause();
    }
}

void give()
{
    g_owner.store(0);
}

Final takeForGood(int waitMs)
{
    // Set before trying for the guard: a take() that wins the exchange after this sees it on its
    // second look and backs out.
    g_final.store(true);
    const long me = self();
    const long long deadline = now() + waitMs;
    for (;;) {
        long expected = 0;
        if (g_owner.compare_exchange_strong(expected, me))
            return Final::Taken;
        // The failed exchange left the holder's id here; if it is this thread's, its line cannot
        // end before this call returns, so waiting is useless.
        if (expected == me)
            return Final::OwnLine;
        if (now() >= deadline)
            return Final::Busy;
        pause();
    }
}

void reopen()
{
    // Drops the hold takeForGood() may have left; with it in place take() would time out.
    g_owner.store(0);
    g_final.store(false);
}

} // namespace tervalo::line_guard
