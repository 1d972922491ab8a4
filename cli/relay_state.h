// SPDX-License-Identifier: MIT
#pragma once
// tervalo-switch --state: what each relay of a port's board is, and where that is known from.
// It writes nothing to any board and opens only a Modbus board, which it reads.

#include "board_kind.h"
#include "line_protocol.h"
#include "relay_rules.h"
#include "switch_options.h"

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace tervalo {
class MSComm;
}

namespace tervalo::cli {

// The exit status when every relay is unknown.
inline constexpr int kAllUnknown = 3;

// Where the states came from, best first.
struct KnownStates
{
    enum class Source
    {
        Board,  // read from the Modbus board now
        Holder, // what the Tervalo program that holds the device knows
        File,   // what the last Tervalo program to hold the device told it (its state file)
        None,   // nothing is known
    };
    Source source = Source::None;
    endpoint::RelayStates states{};
    QString where;         // the holder's endpoint, or the state file
    QDateTime written;     // when the state file was written (UTC)
    qint64 servingPid = 0; // the state file was written by a holder that never let the device go
    // The holder's rules in force, as it told them: who keeps them, and what they are.
    std::optional<std::pair<QByteArray, QByteArray>> holderRules;
    int relays = 8; // the board's own; the others are absent
};

// "port 5 (/dev/pts/3): from the board, read now", one line a relay, "relay 3 on" ("absent" past
// the board's own), and which rules are in force: the holder's (as it told them), or with no
// holder the `stored` ones that a tervalo-switch keeps when it holds the device. `quiet`: the
// relays' lines alone.
QString formatKnownStates(std::int16_t port, const QString &device, const KnownStates &known,
                          bool quiet, const keeper::RelayRules &stored = {});

// Answers --state for the port `comm` names (already set with the port and settings): asks the
// holder, else reads a Modbus board (`answerTimeMs` its answer time), else the state file.
// Prints the answer and says what was in the way on standard error; returns the exit status (0,
// or kAllUnknown when every relay the board has is unknown).
int showState(const Options &options, MSComm &comm, std::int16_t port, const QString &settings,
              const board::Board &board, const keeper::RelayRules &stored = {},
              int answerTimeMs = board::kDefaultAnswerTimeMs);

} // namespace tervalo::cli
