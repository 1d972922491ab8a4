// SPDX-License-Identifier: MIT
// The last switch-off's hooks (at exit, _exit and the fatal signals), what it keeps as the
// window changes it, and runAtExit. The switch-off itself and its writing to the port are in
// exit_switch_off_port.cpp, talking to a holder in exit_switch_off_holder.cpp.
#include "exit_switch_off.h"

#include "exit_signal_safe.h"
#include "line_guard.h"

#include <QFile>

#include <cstdlib>

#ifndef _WIN32
#include <cerrno>
#include <csignal>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tervalo {

using namespace signal_safe;

namespace {

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the exit path needs lock-free values");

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
