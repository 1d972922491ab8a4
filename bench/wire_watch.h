// SPDX-License-Identifier: MIT
#pragma once
// The board's end of the wire for click to wire: a thread of its own that waits in poll() on the
// pseudo-terminal's master all the time and notes when the awaited bytes have all come. The clock
// stops there, for Tervalo's window and for both floors alike. A measuring thread that reads the
// master itself once its click or writes have returned stops its clock by its own timing: the
// bytes reach the master a moment after the writes (the kernel hands them over from a worker
// thread), so a reader that asks right after its writes sleeps and then waits to be woken, and
// one that is still busy with its click finds them there and stops earlier.

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

class WireWatch
{
public:
    using Clock = std::chrono::steady_clock;

    // `master` is read without blocking. With two CPUs or more allowed, the calling thread keeps
    // the first and the reader the second while the watch lasts, so that the reader's waking
    // never waits for the measured thread's CPU.
    explicit WireWatch(int master) : m_master(master)
    {
        CPU_ZERO(&m_allowed);
        if (::pthread_getaffinity_np(::pthread_self(), sizeof m_allowed, &m_allowed) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE && m_cpus.size() < 2; ++cpu) {
                if (CPU_ISSET(cpu, &m_allowed))
                    m_cpus.push_back(cpu);
            }
        }
        if (m_cpus.size() == 2)
            pin(::pthread_self(), m_cpus[0]);
        m_thread = std::thread([this] { run(); });
    }
    ~WireWatch()
    {
        m_stop = true;
        m_thread.join();
        // Threads started after this one are free to use every CPU again.
        if (m_cpus.size() == 2)
            ::pthread_setaffinity_np(::pthread_self(), sizeof m_allowed, &m_allowed);
    }
    WireWatch(const WireWatch &) = delete;
    WireWatch &operator=(const WireWatch &) = delete;

    // The CPUs of the measuring thread and of the reader; empty when only one is allowed.
    std::vector<int> cpus() const { return m_cpus.size() == 2 ? m_cpus : std::vector<int>{}; }

    // Before the action: forget what came so far and wait for `count` bytes.
    void expect(int count)
    {
        std::lock_guard lock(m_lock);
        m_got.clear();
        m_expected = count;
        m_at.reset();
    }

    // After it: when the last of the bytes came, and what came; nothing when they did not come in
    // time.
    std::optional<Clock::time_point> wait(QByteArray *got, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_lock);
        m_done.wait_for(lock, timeout, [this] { return m_at.has_value(); });
        if (got)
            *got = m_got;
        return m_at;
    }

private:
    static void pin(pthread_t thread, int cpu)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(thread, sizeof one, &one);
    }

    void run()
    {
        if (m_cpus.size() == 2)
            pin(::pthread_self(), m_cpus[1]);
        char buffer[256];
        while (!m_stop.load(std::memory_order_relaxed)) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            const auto at = Clock::now();
            std::lock_guard lock(m_lock);
            m_got.append(buffer, n);
            if (m_expected > 0 && !m_at && m_got.size() >= m_expected) {
                m_at = at;
                m_done.notify_one();
            }
        }
    }

    const int m_master;
    cpu_set_t m_allowed;
    std::vector<int> m_cpus;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_done;
    QByteArray m_got;
    int m_expected = 0;
    std::optional<Clock::time_point> m_at;
    std::thread m_thread;
};
