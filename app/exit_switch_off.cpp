// SPDX-License-Identifier: MIT
#include "exit_switch_off.h"

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tervalo {

namespace {

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the exit path needs lock-free values");

constexpr std::uint32_t kUsable = 1u << 16;
// As long as one byte may take in the window's own writing.
constexpr int kWriteLimitMs = 2000;

std::atomic<ExitSwitchOff *> g_guard{nullptr};
// Not run, running, or finished: two threads may end the program at once (the Wayland
// platform's reading thread and the event loop), and the second must not end it while the first
// still writes.
enum Progress : int
{
    NotRun,
    Running,
    Finished
};
std::atomic<int> g_progress{NotRun};
// Longer than both off lines may take.
constexpr int kOtherEndWaitMs = 3 * kWriteLimitMs;

#ifndef _WIN32
pid_t g_owner = 0;
using ExitFunction = void (*)(int);
ExitFunction g_nextExit = nullptr;

long long nowMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void say(const char *text)
{
    // Standard error may be gone or full: what cannot be written now is dropped.
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, 100) <= 0 || !(room.revents & POLLOUT))
        return;
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// One byte within the time left; false when it did not go.
bool writeByte(int fd, std::uint8_t byte, long long deadline, int &error)
{
    for (;;) {
        const ssize_t written = ::write(fd, &byte, 1);
        if (written == 1)
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return false;
        }
        const long long left = deadline - nowMs();
        if (left <= 0) {
            error = ETIMEDOUT;
            return false;
        }
        pollfd room{fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, int(left));
        if (ready > 0 && (room.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            error = EIO;
            return false;
        }
        if (ready > 0 && written < 0) {
            // Room was reported but the write said "try again": wait a little before asking.
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}
#endif

extern "C" void switchOffAtExit()
{
    ExitSwitchOff::runAtExit();
}

} // namespace

ExitSwitchOff::ExitSwitchOff()
{
#ifndef _WIN32
    static const bool hooked = [] {
        // Resolved now: at the end nothing may be looked up.
        g_nextExit = reinterpret_cast<ExitFunction>(::dlsym(RTLD_NEXT, "_exit"));
        return std::atexit(switchOffAtExit) == 0;
    }();
    (void)hooked;
    g_owner = ::getpid();
#endif
    g_progress.store(NotRun);
    g_guard.store(this);
}

ExitSwitchOff::~ExitSwitchOff()
{
    ExitSwitchOff *self = this;
    g_guard.compare_exchange_strong(self, nullptr);
}

void ExitSwitchOff::setOffLine(std::optional<std::uint8_t> first, std::optional<std::uint8_t> third)
{
    m_offLine.store(first && third ? kUsable | *first | std::uint32_t(*third) << 8 : 0);
}

void ExitSwitchOff::runAtExit()
{
#ifndef _WIN32
    // A child between fork and exec ends through _exit too; the port is not its to switch.
    if (::getpid() != g_owner)
        return;
#endif
    ExitSwitchOff *guard = g_guard.load();
    if (!guard || guard->m_done.load())
        return;
    int expected = NotRun;
    if (g_progress.compare_exchange_strong(expected, Running)) {
        guard->switchOff();
        g_progress.store(Finished);
        return;
    }
#ifndef _WIN32
    const long long deadline = nowMs() + kOtherEndWaitMs;
    while (g_progress.load() == Running && nowMs() < deadline) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
#endif
}

void ExitSwitchOff::switchOff()
{
#ifndef _WIN32
    int fd = m_trace.descriptor.exchange(-1);
    if (fd < 0 && m_trace.known.load()) {
        // The port was closed (the settings field entered, a device lost, an opening waiting in
        // a message box) with relays perhaps still on: the board last written to gets the off
        // lines, as a close would open the port for them.
        fd = ::open(m_trace.device, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            char line[700];
            std::snprintf(line, sizeof line,
                          "8002 %s: the device cannot be opened for the last switch-off (%s)\n",
                          m_trace.device, std::strerror(errno));
            say(line);
            return;
        }
        ::tcsetattr(fd, TCSANOW, &m_trace.settings);
    }
    if (fd < 0)
        return;
    const std::uint32_t offLine = m_offLine.load();
    if (offLine & kUsable) {
        const std::uint8_t first = offLine & 0xff;
        const std::uint8_t third = (offLine >> 8) & 0xff;
        int error = 0;
        // Relay 1 off, then all relays off. A byte that fails ends its own line, so that no
        // broken line reaches the board, but the second line is still tried.
        for (const std::uint8_t relay : {std::uint8_t(1), std::uint8_t(0)}) {
            const long long deadline = nowMs() + kWriteLimitMs;
            for (const std::uint8_t byte : {first, relay, third}) {
                if (!writeByte(fd, byte, deadline, error))
                    break;
            }
        }
        if (error) {
            char device[256] = "the port";
            char link[64];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t length = ::readlink(link, device, sizeof device - 1);
            if (length > 0)
                device[length] = '\0';
            char line[512];
            std::snprintf(line, sizeof line,
                          "8018 %s: the device refused a byte of the last switch-off (%s); the "
                          "port is closed\n",
                          device, std::strerror(error));
            say(line);
        }
    }
    ::close(fd);
#endif
}

} // namespace tervalo

#ifndef _WIN32
// The Wayland platform ends the program with _exit, past every exit hook: this definition stands
// in for the C library's in the program, switches off, then ends the program through the real one.
extern "C" [[noreturn]] void _exit(int status)
{
    tervalo::ExitSwitchOff::runAtExit();
    if (tervalo::g_nextExit)
        tervalo::g_nextExit(status);
    ::syscall(SYS_exit_group, status);
    for (;;) {
    }
}
#endif
