// SPDX-License-Identifier: MIT
#include "exit_switch_off.h"

#include "line_guard.h"

#include <QFile>

#include <algorithm>
#include <cstdlib>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tervalo {

namespace {

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the exit path needs lock-free values");

constexpr std::uint32_t kUsable = 1u << 16;
// As long as one byte may take in the window's own writing.
constexpr int kWriteLimitMs = 2000;
// A holder is a local program: all of its part, from connecting to the last answer.
constexpr int kHolderLimitMs = 2000;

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
std::atomic<long> g_runner{0}; // the thread running it
// Longer than the wait for the window's line, both off lines, a Modbus board's answers and the
// holder's part may take.
constexpr int kOtherEndWaitMs = line_guard::kLineWaitMs + 2 * kWriteLimitMs +
                                ExitSwitchOff::kAnswersLimitMs + kHolderLimitMs + 1000;

#ifndef _WIN32
pid_t g_owner = 0;
using ExitFunction = void (*)(int);
ExitFunction g_nextExit = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
// Room for the handler when the fault is the stack's own overflow.
constexpr std::size_t kSignalStackSize = 64 * 1024;

long threadId()
{
    return long(::syscall(SYS_gettid));
}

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

// A line of text put together without the C library's formatting, which a signal handler may
// not call; what does not fit is cut.
class Text
{
public:
    Text &add(const char *text)
    {
        while (*text)
            put(*text++);
        return *this;
    }
    Text &add(const char *text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i)
            put(text[i]);
        return *this;
    }
    Text &number(long long value)
    {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        unsigned long long rest = negative ? 0ull - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
        do {
            digits[count++] = char('0' + rest % 10);
            rest /= 10;
        } while (rest);
        if (negative)
            put('-');
        while (count)
            put(digits[--count]);
        return *this;
    }
    // The system's error, in the words its own message gives for the ones met here.
    Text &error(int code)
    {
        switch (code) {
        case EIO:
            return add("Input/output error");
        case ENXIO:
            return add("No such device or address");
        case ENODEV:
            return add("No such device");
        case ENOENT:
            return add("No such file or directory");
        case EACCES:
            return add("Permission denied");
        case EPERM:
            return add("Operation not permitted");
        case EBUSY:
            return add("Device or resource busy");
        case ENOTTY:
            return add("Inappropriate ioctl for device");
        case ECONNREFUSED:
            return add("Connection refused");
        case ECONNRESET:
            return add("Connection reset by peer");
        case EPIPE:
            return add("Broken pipe");
        case ETIMEDOUT:
            return add("the device accepted nothing for ").number(kWriteLimitMs / 1000).add(" s");
        default:
            return add("error ").number(code);
        }
    }
    const char *text() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    void put(char ch)
    {
        if (m_size + 1 < sizeof m_data) {
            m_data[m_size++] = ch;
            m_data[m_size] = '\0';
        }
    }
    char m_data[768] = {};
    std::size_t m_size = 0;
};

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

void onFatalSignal(int number)
{
    const int saved = errno;
    ExitSwitchOff::runAtExit();
    // Then the program dies of the signal as it would have: the default action, pending until
    // this handler returns (a fault that returns here faults again, now with no handler).
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    ::raise(number);
    errno = saved;
}

void catchFatalSignals()
{
    // A stack that has overflowed leaves no room for the handler: it runs on one of its own (on
    // the thread that makes the guard, the window's). One already set up is kept.
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        void *memory = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            stack_t own = {};
            own.ss_sp = memory;
            own.ss_size = kSignalStackSize;
            if (::sigaltstack(&own, nullptr) != 0)
                ::munmap(memory, kSignalStackSize);
        }
    }
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask); // nothing else runs in between
    for (const int number : kFatalSignals)
        ::sigaction(number, &action, nullptr);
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
        catchFatalSignals();
        return std::atexit(switchOffAtExit) == 0;
    }();
    (void)hooked;
    g_owner = ::getpid();
#endif
    line_guard::reopen();
    g_progress.store(NotRun);
    g_runner.store(0);
    g_guard.store(this);
}

ExitSwitchOff::~ExitSwitchOff()
{
    ExitSwitchOff *self = this;
    g_guard.compare_exchange_strong(self, nullptr);
#ifndef _WIN32
    if (const int fd = m_trace.descriptor.exchange(-1); fd >= 0)
        ::close(fd);
#endif
}

void ExitSwitchOff::setOffLine(std::optional<std::uint8_t> first, std::optional<std::uint8_t> third)
{
    m_offLine.store(first && third ? kUsable | *first | std::uint32_t(*third) << 8 : 0);
}

void ExitSwitchOff::setBoard(const board::Board &board)
{
    // Every relay the board has, in frames it takes: an a0 board relay 1 and then each relay, a
    // Modbus coil board one 0F of its coils (and, should it refuse that as past its last coil,
    // a 05 per relay), a register board a 06 per relay.
    std::vector<board::Frame> frames;
    std::uint8_t fallbackFrom = 0;
    if (board.kind == board::Kind::A0) {
        frames = board::switchFrames(board, 1, false, {});
        for (board::Frame &frame : board::switchFrames(board, 0, false, {}))
            frames.push_back(std::move(frame));
    } else if (board::isModbus(board.kind)) {
        frames = board::switchFrames(board, 0, false, {});
        if (board.kind == board::Kind::Modbus) {
            fallbackFrom = std::uint8_t(frames.size());
            for (int relay = 1; relay <= board.relays; ++relay)
                frames.push_back(board::writeCoil(board.address, std::uint16_t(relay - 1), false));
        }
    }
    m_answered.store(board::isModbus(board.kind));
    m_frameGapMs.store(board.kind == board::Kind::A0 ? board.frameGapMs : 0);
    m_framesSequence.fetch_add(1); // odd: being written
    std::size_t at = 0;
    std::size_t count = 0;
    for (const board::Frame &frame : frames) {
        if (count == kMostFrames || at + frame.size() > kMostFrameBytes)
            break;
        for (const std::uint8_t byte : frame)
            m_frameBytes[at++].store(byte, std::memory_order_relaxed);
        m_frameSizes[count++].store(std::uint8_t(frame.size()), std::memory_order_relaxed);
    }
    for (std::size_t i = count; i < kMostFrames; ++i)
        m_frameSizes[i].store(0, std::memory_order_relaxed);
    m_ownFramesSet.store(count > 0, std::memory_order_relaxed);
    m_fallbackFrom.store(fallbackFrom < count ? fallbackFrom : 0, std::memory_order_relaxed);
    m_framesSequence.fetch_add(1);
}

bool ExitSwitchOff::ownFrames(OwnFrames &frames) const
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned before = m_framesSequence.load();
        for (std::size_t i = 0; i < kMostFrameBytes; ++i)
            frames.bytes[i] = m_frameBytes[i].load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kMostFrames; ++i)
            frames.sizes[i] = m_frameSizes[i].load(std::memory_order_relaxed);
        frames.any = m_ownFramesSet.load(std::memory_order_relaxed);
        frames.fallbackFrom = m_fallbackFrom.load(std::memory_order_relaxed);
        if (!(before & 1) && m_framesSequence.load() == before)
            return true;
#ifndef _WIN32
        pauseMs(1);
#endif
    }
    return false;
}

bool ExitSwitchOff::setHolderAddress(const QString &address)
{
    const QByteArray path = QFile::encodeName(address);
    const bool fits = path.size() < qsizetype(m_holder.size());
    m_holderSequence.fetch_add(1); // odd: being written
    for (std::size_t i = 0; i < m_holder.size(); ++i)
        m_holder[i].store(fits && qsizetype(i) < path.size() ? path[qsizetype(i)] : '\0',
                          std::memory_order_relaxed);
    m_holderSequence.fetch_add(1);
    return fits;
}

void ExitSwitchOff::setHolderConnection(long long descriptor, int answersOwed)
{
    m_holderSequence.fetch_add(1); // odd: being written
    m_holderConnection.store(descriptor >= 0 && descriptor <= INT32_MAX ? int(descriptor) : -1,
                             std::memory_order_relaxed);
    m_holderOwed.store(answersOwed, std::memory_order_relaxed);
    m_holderSequence.fetch_add(1);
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
#ifndef _WIN32
        g_runner.store(threadId());
#endif
        guard->switchOff();
        g_progress.store(Finished);
        return;
    }
#ifndef _WIN32
    // A fault inside the switch-off itself: its own thread cannot wait for it.
    if (g_runner.load() == threadId())
        return;
    const long long deadline = nowMs() + kOtherEndWaitMs;
    while (g_progress.load() == Running && nowMs() < deadline)
        pauseMs(1);
#endif
}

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
