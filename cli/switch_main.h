// SPDX-License-Identifier: MIT
#pragma once
// What the files of tervalo-switch's main share (main.cpp, send_lines.cpp, show_endpoint.cpp):
// the program's own, not part of tervalo_switch.

#include "board_kind.h"
#include "mscomm.h"
#include "port_list.h"
#include "relay_rules.h"
#include "switch_options.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace tervalo::cli {

constexpr const char *kProgram = "tervalo-switch";

// A Tervalo program that holds the device answers at once; the wait is for the device.
constexpr int kConnectMs = 200;

// In send_lines.cpp.
extern int g_stoppedBy;
int sendLines(const Options &options, const std::vector<LineBytes> &lines, MSComm &comm,
              std::int16_t port, const QString &settings, const board::Board &board,
              const keeper::RelayRules &rules, int answerTimeMs);

// In show_endpoint.cpp.
// Where the Tervalo program that serves `device` right now listens, or why one that was found
// is not used. Connecting is the test: a socket left behind by a holder that is gone answers no
// one.
struct Served
{
    QString address; // empty: nobody serves the device
    QString refusal;
};
Served servedAt(const QString &device);
QString portDevice(int port, const SystemRoots &roots);
int showEndpoint(std::int16_t port, const SystemRoots &roots);

} // namespace tervalo::cli
