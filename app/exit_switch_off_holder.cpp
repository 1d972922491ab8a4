// SPDX-License-Identifier: MIT
// The last switch-off through the program that holds the device: on the connection the window
// keeps to it, else on a new one.
#include "exit_switch_off.h"

#include "exit_signal_safe.h"

#ifndef _WIN32
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tervalo {

using namespace signal_safe;

namespace {

#ifndef _WIN32
// The whole of `data` to a socket within the time left.
bool sendAll(int fd, const char *data, std::size_t size, long long deadline)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const long long left = deadline - nowMs();
        pollfd room{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&room, 1, int(left)) <= 0 || (room.revents & (POLLHUP | POLLERR)))
            return false;
    }
    return true;
}
#endif

} // namespace

bool ExitSwitchOff::askHolder()
{
#ifdef _WIN32
    return false;
#else
    // The address and the kept connection as they stood last, never half of one being changed.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path >= std::tuple_size_v<decltype(m_holder)>);
    int kept = -1;
    int owed = 0;
    for (int attempt = 0;; ++attempt) {
        const unsigned before = m_holderSequence.load();
        for (std::size_t i = 0; i < m_holder.size(); ++i)
            address.sun_path[i] = m_holder[i].load(std::memory_order_relaxed);
        kept = m_holderConnection.load(std::memory_order_relaxed);
        owed = m_holderOwed.load(std::memory_order_relaxed);
        if (!(before & 1) && m_holderSequence.load() == before)
            break;
        if (attempt == 100)
            return false;
        pauseMs(1);
    }
    if (address.sun_path[0] == '\0')
        return false;

    const std::uint32_t offLine = m_offLine.load();
    // Another kind of board: the holder frames the lines for it, from the relay and state.
    const bool ff = !m_ownFramesSet.load();
    if (ff && !(offLine & kUsable))
        return true; // no off line: the window's close would send none either
    // Each line carries the deadline: a holder that was stopped and runs again later never
    // writes it then, over whatever was switched since.
    const long long deadline = nowMs() + kHolderLimitMs;
    Text request;
    for (const std::uint8_t relay : {std::uint8_t(1), std::uint8_t(0)}) {
        if (relay)
            request.add("relay ").number(relay);
        else
            request.add("all");
        request.add(" off");
        if (ff)
            request.add(" ")
                .number(offLine & 0xff)
                .add(" ")
                .number(relay)
                .add(" ")
                .number((offLine >> 8) & 0xff);
        request.add(" until ").number(deadline).add("\n");
    }

    // The connection the window keeps first: it needs no room at the holder, and no endpoint.
    if (kept >= 0 && talkToHolder(kept, owed, address.sun_path, request.text(), request.size(),
                                  deadline) == Talk::Sent)
        return true;

    auto fail = [&](const char *what, int error) {
        Text line;
        line.add("8010 ").add(address.sun_path).add(": ").add(what);
        if (error)
            line.add(" (").error(error).add(")");
        line.add("\n");
        say(line);
    };
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("the program holding the device cannot be reached for the last switch-off", errno);
        return false;
    }
    // A listener whose queue is full says "try again"; one that is gone refuses at once.
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        if (error == EINTR)
            continue;
        if ((error == EAGAIN || error == EINPROGRESS) && nowMs() < deadline) {
            pauseMs(10);
            continue;
        }
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED)
            return false; // no holder any more: the device is the window's again
        fail("the program holding the device cannot be reached for the last switch-off", error);
        return true;
    }
    if (talkToHolder(fd, 0, address.sun_path, request.text(), request.size(), deadline) ==
        Talk::NotSent)
        fail("the program holding the device did not take the last switch-off", 0);
    ::close(fd);
    return true;
#endif
}

ExitSwitchOff::Talk ExitSwitchOff::talkToHolder([[maybe_unused]] int fd, [[maybe_unused]] int owed,
                                                [[maybe_unused]] const char *address,
                                                [[maybe_unused]] const char *request,
                                                [[maybe_unused]] std::size_t size,
                                                [[maybe_unused]] long long deadline)
{
#ifdef _WIN32
    return Talk::NotSent;
#else
    if (!sendAll(fd, request, size, deadline))
        return Talk::NotSent;
    // The answers in order: first those owed to what the window sent before (passed over),
    // then "ok" or "error NUMBER TEXT" for each of the two lines, an error said here as a
    // failure. Anything else the holder says (a notice, "taken") is passed over.
    char received[512];
    std::size_t held = 0;
    int answers = 0;
    bool closed = false;
    while (answers < owed + 2 && !closed) {
        const long long left = deadline - nowMs();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, int(left)) <= 0)
            break;
        const ssize_t got = ::read(fd, received + held, sizeof received - held);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        closed = got <= 0;
        if (got > 0)
            held += std::size_t(got);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (received[i] != '\n')
                continue;
            const char *text = received + start;
            const std::size_t length = i - start;
            const bool ok = length >= 2 && std::memcmp(text, "ok", 2) == 0;
            const bool error = length > 6 && std::memcmp(text, "error ", 6) == 0;
            if ((ok || error) && ++answers > owed && error) {
                Text line;
                line.add(text + 6, length - 6).add("\n");
                say(line);
            }
            start = i + 1;
        }
        // A line longer than the room is dropped whole.
        if (start == 0 && held == sizeof received)
            held = 0;
        std::memmove(received, received + start, held - start);
        held -= start;
    }
    if (answers < owed + 2) {
        Text line;
        line.add("8010 ").add(address).add(": ");
        // A holder that refuses a newcomer answers its first line and then disconnects.
        line.add(closed ? "the program holding the device ended the connection before it "
                          "answered each line of the last switch-off"
                        : "the program holding the device did not answer the last switch-off "
                          "in time");
        line.add("\n");
        say(line);
    }
    return Talk::Sent;
#endif
}

} // namespace tervalo
