// SPDX-License-Identifier: MIT
#pragma once
// The last switch-off, for ends that bypass the window's close: the display connection lost
// (the X11 platform ends the program with exit(1), the Wayland one with _exit(1)), any other
// exit through the C library, and a fatal signal of the program's own (SIGSEGV, SIGBUS, SIGABRT,
// SIGFPE, SIGILL), after which the program still dies of that signal. What it needs is kept in
// plain memory as it changes: a descriptor of the open port (or the device last opened and its
// settings, when the port is closed), the address of the program holding the device while the
// window sends its lines there, and the first and third bytes of the off line. At the end it
// writes relay 1 off and all relays off straight to that descriptor (else asks the holder for
// them, else opens the device last written to again), touching no widget, no event loop and no
// Qt object, which may be half torn down by then, and calling only what a signal handler may
// call. It waits for a line the window is writing to end first, and no line of the window's
// goes out after it. It does nothing once the window's own shut-down has run, and nothing when
// no port was ever opened and no holder was used (no relay was switched).

#include "board_kind.h"
#include "mscomm.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace tervalo {

class ExitSwitchOff
{
public:
    // The one of the process while it lives (the window's).
    ExitSwitchOff();
    ~ExitSwitchOff();
    ExitSwitchOff(const ExitSwitchOff &) = delete;
    ExitSwitchOff &operator=(const ExitSwitchOff &) = delete;

    // Where the serial port control traces the port.
    PortTrace &trace() { return m_trace; }
    // The off line's first and third bytes; nothing for a field that is not a byte, and then no
    // off line is sent, as the window's own shut-down sends none.
    void setOffLine(std::optional<std::uint8_t> first, std::optional<std::uint8_t> third);
    // The board the off lines are for. An ff board's lines are made of the off line's bytes;
    // the other kinds' frames are Tervalo's own, kept here as the board is chosen and again when
    // the read at opening finds it smaller: every relay it has, in frames it takes. Each frame
    // waits for a Modbus board's answer to the one before, or an a0 board's frame gap. A coil
    // board's all-off write that is refused with exception 2 (it has fewer coils than it is
    // driven as) is followed by each relay's own off write, up to the first refused so.
    void setBoard(const board::Board &board);
    // How long each Modbus frame waits for its answer (all of them together at most
    // kAnswersLimitMs).
    void setAnswerTime(int ms) { m_answerTimeMs.store(ms); }
    static constexpr int kAnswersLimitMs = 5000;
    // The window's own shut-down has run: nothing is left to do at the end.
    void setDone() { m_done.store(true); }

    // The endpoint (a UNIX socket's path) of the program that holds the device while the window
    // sends its lines there; empty when it sends them to no holder. Set from one thread only.
    // False (and nothing kept) for an address too long for a socket.
    bool setHolderAddress(const QString &address);
    void clearHolderAddress() { (void)setHolderAddress(QString()); }
    // The connection to that holder the window keeps open (its watch, which the holder never
    // drops), with the answers the holder still owes on it; -1: none. The last switch-off sends
    // its lines there first, so that it needs no new connection (a holder may have no room for
    // one, or its endpoint may be gone); only when that fails does it connect anew.
    void setHolderConnection(long long descriptor, int answersOwed);

    // Runs the switch-off of the process's guard, once, unless the window's shut-down has run.
    // Called at exit and from the fatal signals' handler; tests call it directly.
    static void runAtExit();

private:
    // What the board needs before the off lines to read them in step: the rest of a line cut
    // before, or of the window's own line that the fatal signal stopped in its middle.
    struct Completion
    {
        std::array<std::uint8_t, PortTrace::kMostLineBytes> bytes{};
        std::size_t count = 0;
        bool outOfStep = false; // it cannot be had: nothing is written
    };
    Completion completion(bool ownLine) const;

    void switchOff();
    void writeToPort(int fd, const Completion &first);
    // True when the holder could be reached (whatever it answered).
    bool askHolder();
    enum class Talk
    {
        NotSent, // the lines could not be sent on this connection
        Sent,    // sent, whatever came back
    };
    // Sends `request` (two lines) on `fd` and reads their answers within `deadline`, passing
    // over notices and the `owed` answers to what was sent there before.
    static Talk talkToHolder(int fd, int owed, const char *address, const char *request,
                             std::size_t size, long long deadline);

    // The frames of a board that is not an ff board, one after another, changed under a
    // sequence number as the holder's address is: their sizes end at the first 0. None: ff.
    static constexpr std::size_t kMostFrameBytes = 128;
    static constexpr std::size_t kMostFrames = 12;
    struct OwnFrames
    {
        std::array<std::uint8_t, kMostFrameBytes> bytes{};
        std::array<std::uint8_t, kMostFrames> sizes{};
        bool any = false;
        // The first of the frames that go out only when the one before them is refused with
        // exception 2 (a coil board's relays one by one after its all-off write); 0: none.
        std::uint8_t fallbackFrom = 0;
    };
    // A consistent copy of the own frames; false when none could be had.
    bool ownFrames(OwnFrames &frames) const;
    // Writes `count` frames of `frames` (or the ff board's two lines), each whole or not at all
    // after the first that was cut.
    void writeFrames(int fd, const OwnFrames &frames, const Completion &first);

    PortTrace m_trace;
    std::atomic<std::uint32_t> m_offLine{0};
    std::atomic<unsigned> m_framesSequence{0};
    std::array<std::atomic<std::uint8_t>, kMostFrameBytes> m_frameBytes{};
    std::array<std::atomic<std::uint8_t>, kMostFrames> m_frameSizes{};
    std::atomic<bool> m_ownFramesSet{false};
    std::atomic<bool> m_answered{false}; // a Modbus board: each frame waits for its answer
    std::atomic<std::uint8_t> m_fallbackFrom{0};
    std::atomic<int> m_answerTimeMs{board::kDefaultAnswerTimeMs};
    std::atomic<unsigned> m_frameGapMs{0}; // an a0 board: the least time between frames

    std::atomic<bool> m_done{false};
    // The holder's address, changed under a sequence number: odd while it is being written.
    std::atomic<unsigned> m_holderSequence{0};
    std::array<std::atomic<char>, 108> m_holder{}; // a socket address's path, '\0'-ended
    std::atomic<int> m_holderConnection{-1};
    std::atomic<int> m_holderOwed{0};
};

} // namespace tervalo
