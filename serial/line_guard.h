// SPDX-License-Identifier: MIT
#pragma once
// One line at a time to the board, for every writer in the process: the program's own lines and
// the last switch-off, which may run on another thread at the end (the Wayland platform ends the
// program from its reading thread) or in a fatal signal's handler. Three bytes are one command:
// bytes of two lines mixed would make the board misread both. Everything here is
// async-signal-safe: lock-free values, the thread's id from the system and short sleeps.

namespace tervalo::line_guard {

// The longest a line may hold the guard: a byte that the device does not take within 2 s closes
// the port, and the rest of the line then fails at once.
inline constexpr int kLineWaitMs = 3000;

// Takes the guard for one line, waiting at most `waitMs` while another thread writes one. False
// when it cannot be had: still taken when the time is up, or kept by the last switch-off (the
// program is ending, and nothing may reach the board after its off lines).
bool take(int waitMs = kLineWaitMs);
void give();

// What the last switch-off found when it took the guard for good.
enum class Final
{
    Taken,   // no line was being written, or the one being written has ended
    OwnLine, // this thread was stopped inside a line of its own (by a fatal signal)
    Busy     // another thread's line did not end within the wait
};
// For the last switch-off: no line starts from now on; waits at most `waitMs` for a line in
// progress to end. The guard is never given back.
Final takeForGood(int waitMs = kLineWaitMs);

// Lines may be written again: a new window (in tests, one after another in one process).
void reopen();

// One line's hold on the guard.
class Line
{
public:
    explicit Line(int waitMs = kLineWaitMs) : m_taken(take(waitMs)) {}
    ~Line()
    {
        if (m_taken)
            give();
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    explicit operator bool() const { return m_taken; }

private:
    bool m_taken;
};

} // namespace tervalo::line_guard
