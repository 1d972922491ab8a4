// SPDX-License-Identifier: MIT
#pragma once
// Ctrl-C, SIGTERM and SIGHUP as a byte on a pipe, for the main loop to watch.

#include <string>

namespace relaysim {

extern int g_signalPipe[2];

bool catchSignals();
std::string signalName(int signal);

} // namespace relaysim
