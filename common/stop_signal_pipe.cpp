// SPDX-License-Identifier: MIT
#include "stop_signal_pipe.h"

#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

namespace tervalo {

// Routes the stop signals to one handler or back to their defaults, and makes the pipe that
// handler writes to.
void catchStopSignals(void (*handler)(int))
{
    struct sigaction action
    {
    };
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : kStopSignals)
        sigaddset(&action.sa_mask, number); // one handler at a time
    for (const int number : kStopSignals)
        ::sigaction(number, &action, nullptr);
}

void releaseStopSignals()
{
    for (const int number : kStopSignals)
        ::signal(number, SIG_DFL);
}

bool openWakePipe(int &readEnd, int &writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // Set only on success, so a caller's -1 survives a failure and openWakePipeOnce can try again
    // at its next call.
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

} // namespace tervalo

#endif
