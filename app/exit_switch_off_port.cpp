// SPDX-License-Identifier: MIT
// The last switch-off on the port: the window's own descriptor, else the device last opened
// (only its own node), and the frames each board kind takes, with a Modbus board's answers and
// a coil board's fallback.
#include "exit_switch_off.h"

#include "exit_signal_safe.h"
#include "line_guard.h"

#include <algorithm>
#include <span>

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tervalo {

using namespace signal_safe;

namespace {

#ifndef _WIN32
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
            pauseMs(1);
        }
    }
}

// A Modbus board's answer to the frame just sent: what came within `waitMs` (into `into`, at most
// `room` bytes kept), once nothing more has come for a few ms. Its size; 0 when nothing came.
std::size_t awaitAnswer(int fd, int waitMs, std::uint8_t *into, std::size_t room)
{
    std::size_t kept = 0;
    bool any = false;
    const long long deadline = nowMs() + waitMs;
    for (;;) {
        const long long left = deadline - nowMs();
        pollfd input{fd, POLLIN, 0};
        const int ready = ::poll(&input, 1, any ? 5 : int(std::max(0LL, left)));
        if (ready <= 0 || !(input.revents & POLLIN))
            return kept;
        std::uint8_t buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return kept;
        any = true;
        for (ssize_t i = 0; i < got && kept < room; ++i)
            into[kept++] = buffer[i];
    }
}

// Whether `answer` holds the board's refusal of function `function` with exception `code`: its
// address, the function with the exception bit, the code and a CRC that holds (after an echo of
// the request, if any). Nothing here allocates.
bool refusedWith(const std::uint8_t *answer, std::size_t size, std::uint8_t address,
                 std::uint8_t function, std::uint8_t code)
{
    for (std::size_t at = 0; at + 5 <= size; ++at) {
        const std::uint8_t *frame = answer + at;
        if (frame[0] != address || frame[1] != (function | 0x80) || frame[2] != code)
            continue;
        const std::uint16_t crc = board::crc16(std::span<const std::uint8_t>(frame, 3));
        if (frame[3] == (crc & 0xff) && frame[4] == (crc >> 8))
            return true;
    }
    return false;
}
#endif

} // namespace

void ExitSwitchOff::switchOff()
{
#ifndef _WIN32
    // First the guard: a line the window is writing ends before the off lines, and none starts
    // after them.
    const line_guard::Final guard = line_guard::takeForGood();
    int fd = m_trace.descriptor.exchange(-1);
    if (guard == line_guard::Final::Busy) {
        Text line;
        line.add("8018 ");
        if (fd >= 0)
            addDeviceOf(line, fd);
        else
            line.add("the port");
        line.add(": a line still being written after ")
            .number(line_guard::kLineWaitMs / 1000)
            .add(" s keeps the last switch-off from the port\n");
        say(line);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // The rest of the window's own line comes first when the fault stopped it in its middle.
    const Completion first = completion(guard == line_guard::Final::OwnLine);
    // With no port of its own open the window sent its lines to the holder, if any: so do the
    // last ones. A holder that has gone leaves the device to the window again.
    if (fd < 0 && askHolder())
        return;
    std::array<char, PortTrace::kDeviceRoom> device{};
    termios settings{};
    PortTrace::Node made;
    if (fd < 0 && m_trace.lastDevice(device, settings, made)) {
        // The port was closed (the settings field entered, a device lost, an opening waiting in
        // a message box) with relays perhaps still on: the board last written to gets the off
        // lines, as a close would open the port for them. Only the node that was opened: one
        // made anew since under its name (another adapter, a newcomer's terminal) is not even
        // opened, for an opening alone raises a modem's DTR and RTS; and the node opened is
        // looked at again, in case it was replaced in between.
        const auto refuseNode = [&] {
            Text line;
            line.add("8060 ")
                .add(device.data())
                .add(": not the device last opened (its node was made anew); the last switch-off "
                     "writes nothing to it\n");
            say(line);
        };
        struct stat named
        {
        };
        if (::stat(device.data(), &named) == 0 && !made.matches(named)) {
            refuseNode();
            return;
        }
        fd = ::open(device.data(),
                    (m_answered.load() ? O_RDWR : O_WRONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            Text line;
            line.add("8002 ")
                .add(device.data())
                .add(": the device cannot be opened for the last switch-off (")
                .error(error)
                .add(")\n");
            say(line);
            return;
        }
        // Only the node that was opened: one made anew since under its name (another adapter, a
        // newcomer's terminal) gets nothing, not even its settings changed.
        struct stat node
        {
        };
        if (::fstat(fd, &node) != 0 || !made.matches(node)) {
            ::close(fd);
            refuseNode();
            return;
        }
        ::tcsetattr(fd, TCSANOW, &settings);
    }
    if (fd >= 0)
        writeToPort(fd, first);
#endif
}

ExitSwitchOff::Completion ExitSwitchOff::completion([[maybe_unused]] bool ownLine) const
{
    Completion result;
    const std::uint32_t cut = m_trace.cut.load();
    const std::uint32_t line = m_trace.line.load();
    if (ownLine && (line & PortTrace::kLineWriting)) {
        // The fault came inside a line of this thread's own: its count of bytes out is exact.
        const std::uint32_t size = line & 0xff;
        const std::uint32_t out = m_trace.lineOut.load();
        if (out >= size)
            return result; // it went out whole: what a cut before needed is done
        if (out > 0) {
            if (!(line & PortTrace::kLineCompletable) || (cut & PortTrace::kCutOutOfStep)) {
                result.outOfStep = true;
                return result;
            }
            for (std::uint32_t i = out; i < size && i < PortTrace::kMostLineBytes; ++i)
                result.bytes[result.count++] = m_trace.lineCompletion[i].load();
            return result;
        }
        // Nothing of it went out: the board is where the line before left it.
    }
    if (cut & PortTrace::kCutOutOfStep) {
        result.outOfStep = true;
    } else if (cut & PortTrace::kCutPending) {
        for (std::uint32_t i = 0; i < ((cut >> 24) & 3); ++i)
            result.bytes[result.count++] = std::uint8_t(cut >> (8 * i));
    }
    return result;
}

void ExitSwitchOff::writeToPort([[maybe_unused]] int fd, [[maybe_unused]] const Completion &first)
{
#ifndef _WIN32
    OwnFrames own;
    const bool known = ownFrames(own);
    const std::uint32_t offLine = m_offLine.load();
    const bool usable = known && (own.any || (offLine & kUsable));
    if (usable && first.outOfStep) {
        Text line;
        line.add("8019 ");
        addDeviceOf(line, fd);
        line.add(": out of step after a cut line; the last switch-off writes nothing\n");
        say(line);
    } else if (usable) {
        if (!own.any) {
            // An ff board: relay 1 off, then all relays off, of the off line's bytes.
            const std::uint8_t first = offLine & 0xff;
            const std::uint8_t third = (offLine >> 8) & 0xff;
            const std::uint8_t lines[] = {first, 1, third, first, 0, third};
            std::copy(std::begin(lines), std::end(lines), own.bytes.begin());
            own.sizes = {};
            own.sizes[0] = own.sizes[1] = 3;
        }
        writeFrames(fd, own, first);
    }
    ::close(fd);
#endif
}

void ExitSwitchOff::writeFrames([[maybe_unused]] int fd, [[maybe_unused]] const OwnFrames &frames,
                                [[maybe_unused]] const Completion &first)
{
#ifndef _WIN32
    int error = 0;
    // A cut line is completed toward off first, so that the board reads the off lines in step;
    // when that fails, nothing more is written.
    bool inStep = true;
    const long long completionDeadline = nowMs() + kWriteLimitMs;
    for (std::size_t i = 0; inStep && i < first.count; ++i)
        inStep = writeByte(fd, first.bytes[i], completionDeadline, error);
    // A byte that fails ends its own frame; the next is still tried when nothing of the one
    // before went out, never after half of it.
    std::size_t at = 0;
    const bool answered = m_answered.load();
    const unsigned gapMs = m_frameGapMs.load();
    const int answerMs = m_answerTimeMs.load();
    const std::size_t fallbackFrom = frames.fallbackFrom;
    // Each Modbus frame waits its answer time for its answer, a slow board's as a quick one's,
    // and all of them together no longer than the bound.
    const long long answersEnd = nowMs() + kAnswersLimitMs;
    for (std::size_t frame = 0; frame < kMostFrames && frames.sizes[frame] != 0; ++frame) {
        const std::size_t size = frames.sizes[frame];
        const std::size_t start = at;
        const long long deadline = nowMs() + kWriteLimitMs;
        std::size_t wentOut = 0;
        for (std::size_t i = 0; i < size && at + i < kMostFrameBytes; ++i) {
            if (!inStep || !writeByte(fd, frames.bytes[at + i], deadline, error))
                break;
            ++wentOut;
        }
        inStep = inStep && (wentOut == 0 || wentOut == size);
        at += size;
        if (frame + 1 == kMostFrames || frames.sizes[frame + 1] == 0)
            break;
        if (!answered) {
            if (gapMs > 0)
                pauseMs(long(gapMs)); // the a0 board's gap
            continue;
        }
        // The next frame waits for this one's answer: a Modbus board would be answering while
        // it went out.
        std::uint8_t answer[64];
        std::size_t got = 0;
        const long long left = answersEnd - nowMs();
        if (wentOut == size && left > 0)
            got = awaitAnswer(fd, int(std::min<long long>(answerMs, left)), answer, sizeof answer);
        if (fallbackFrom == 0 || start + 1 >= kMostFrameBytes)
            continue;
        const std::uint8_t address = frames.bytes[start];
        const std::uint8_t function = frames.bytes[start + 1];
        const bool pastLast = refusedWith(answer, got, address, function, 2);
        // The all-off write taken (or not answered): its relays one by one are not needed. One
        // of them refused as past the last coil: the rest are past it too.
        if (frame + 1 == fallbackFrom ? !pastLast : pastLast)
            break;
    }
    if (error) {
        Text line;
        line.add("8018 ");
        addDeviceOf(line, fd);
        line.add(": the device refused a byte of the last switch-off (")
            .error(error)
            .add("); the port is closed\n");
        say(line);
    }
#endif
}

} // namespace tervalo
