// SPDX-License-Identifier: MIT
#pragma once
// What tervalo-switch is asked to do, read from its command line. Reading touches nothing
// outside: a wrong command line is refused before any store, map or port is looked at.

#include "board_kind.h"
#include "relay_rules.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tervalo::cli {

// One action: a relay (0 for all relays) switched on or off, for a while when it has a time
// ("3 on 2s": on, 2 s later off; "3 off 5s": off, 5 s later on; "3 pulse 500ms": on for 500 ms).
// A relay named on the command line ("pump on") and a pulse without a time ("3 pulse") are
// resolved from the port's relay rules (resolveActions), once the port is known.
struct Action
{
    int relay = 0;
    bool on = false;
    std::optional<int> forMs;
    QString name;       // the relay's name as given, until it is resolved (relay is then -1)
    bool pulse = false; // "pulse": on for forMs, or for the relay's own pulse when none is given

    friend bool operator==(const Action &, const Action &) = default;
};

using LineBytes = std::array<std::uint8_t, 3>;

struct Options
{
    std::vector<Action> actions;
    std::optional<int> port;         // --port
    std::optional<QString> settings; // --settings
    // --wait: how long a device held by another Tervalo program may keep us waiting.
    int waitSeconds = 5;
    // The first and third bytes of each line, as the window ships them.
    std::array<std::uint8_t, 2> onLine{255, 1};
    std::array<std::uint8_t, 2> offLine{255, 0};
    std::optional<board::Board> board; // --board; else the stored kind, else ff
    std::optional<int> answerTimeMs;   // --answer-time; else the stored one, else 500 ms
    bool read = false;                 // --read: the relays as a Modbus board reports them
    bool state = false; // --state: what is on, from the best source there is; nothing written
    bool list = false;
    bool endpoint = false; // --endpoint: where the program that serves the port's device listens
    bool dryRun = false;
    bool acceptDevice = false; // --accept-device: the device the port names now is the board
    bool quiet = false;
    bool help = false;
    bool version = false;
};

struct UsageError
{
    QString message;
};

// `args` without the program name.
std::variant<Options, UsageError> parseOptions(const QStringList &args);

// Resolves the names and the pulses without a time of `options.actions` from the rules of
// `port`: the message when one cannot be (a name no relay has, a relay without its own pulse).
std::optional<QString> resolveActions(Options &options, const keeper::RelayRules &rules, int port);

// The three bytes an action sends: the on or off line with the relay number in the middle.
LineBytes lineFor(const Options &options, const Action &action);

// The frames that carry an action to `board`, each in hex ("ff 03 01"), separated by commas.
QString hexFrames(const board::Board &board, const LineBytes &line, bool on);

// "relay 3 on", "all relays off", "relay 3 on for 2s", "relay 3 (pump) on"
QString describe(const Action &action, const keeper::RelayRules &rules = {});

} // namespace tervalo::cli
