// SPDX-License-Identifier: MIT
#pragma once
// The last switch-off, for ends that bypass the window's close: the display connection lost
// (the X11 platform ends the program with exit(1), the Wayland one with _exit(1)) and any other
// exit through the C library. What it needs is kept in plain memory as it changes: the
// descriptor of the open port (or the device last opened and its settings, when the port is
// closed) and the first and third bytes of the off line. At the end it writes relay 1 off and
// all relays off straight to that descriptor (opening that device again when the port is
// closed) and closes it, touching no widget, no event loop and no Qt object, which may be half
// torn down by then. It does nothing once the window's own shut-down has run, and nothing when
// no port was ever opened (no relay was switched).

#include "mscomm.h"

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
    // The window's own shut-down has run: nothing is left to do at the end.
    void setDone() { m_done.store(true); }

    // Runs the switch-off of the process's guard, once, unless the window's shut-down has run.
    // Called at exit; tests call it directly.
    static void runAtExit();

private:
    void switchOff();

    PortTrace m_trace;
    std::atomic<std::uint32_t> m_offLine{0};
    std::atomic<bool> m_done{false};
};

} // namespace tervalo
