// SPDX-License-Identifier: MIT
#pragma once
// The signals that ask a program to end (a service stop, Ctrl-C, a closed terminal), caught by a
// handler of the program's own that only wakes its event loop through a pipe; the shut-down then
// runs there. Plain C++ on POSIX calls; nothing of it on Windows.

#ifndef _WIN32

#include <csignal>

namespace tervalo {

inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Sends the stop signals to `handler`, one at a time (each blocked while it runs), with the
// system calls they interrupt restarted.
void catchStopSignals(void (*handler)(int));
// Gives them back their default action.
void releaseStopSignals();

// A pipe whose ends never block and are closed on exec, so that no program started holds it: the
// handler writes a byte, the event loop reads. False when there is none.
bool openWakePipe(int &readEnd, int &writeEnd);

} // namespace tervalo

#endif
