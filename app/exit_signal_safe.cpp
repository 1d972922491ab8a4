// SPDX-License-Identifier: MIT
// The clock, pauses and messages of the last switch-off: only what a signal handler may call.
#include "exit_signal_safe.h"

#ifndef _WIN32
#include <cstring>
#include <ctime>

#include <poll.h>
#include <unistd.h>
#endif

namespace tervalo::signal_safe {

#ifndef _WIN32
long long nowMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void pauseMs(long ms)
{
    const timespec pause{0, ms * 1'000'000};
    ::nanosleep(&pause, nullptr);
}

void say(const Text &line)
{
    // Standard error may be gone or full: what cannot be written now is dropped.
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, 100) <= 0 || !(room.revents & POLLOUT))
        return;
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.text(), line.size());
}

// The device an open descriptor leads to, for messages.
void addDeviceOf(Text &line, int fd)
{
    char link[32] = "/proc/self/fd/";
    Text number;
    number.number(fd);
    std::memcpy(link + 14, number.text(), number.size() + 1);
    char device[256];
    const ssize_t length = ::readlink(link, device, sizeof device - 1);
    if (length > 0)
        line.add(device, std::size_t(length));
    else
        line.add("the port");
}
#endif

} // namespace tervalo::signal_safe
