// SPDX-License-Identifier: MIT
#pragma once
// The text protocol spoken on a device's endpoint, one line each way, ASCII, ended by '\n' (a
// '\r' before it is ignored, so that a terminal's line ends do too):
//
//   request  "relay N on|off [B0 B1 B2] [for S] [until T]"
//                                          relay N (1 to 8), with the three bytes of its line
//            "all on|off [B0 B1 B2] [for S] [until T]"
//                                          all relays; the middle byte is then 0
//            "watch"                       the state now, then every line that goes out
//            "state"                       the state now
//            "rules"                       the rules the holder keeps (see below)
//   answer   "ok"                          the line went out whole
//            "error NUMBER TEXT"           it did not; the number and text of the failure
//   notice   "switched relay 3 on 255 3 1" a line that went out whole (to watchers only)
//            "state on off unknown ..."    what the holder knows of relays 1 to 8 ("absent"
//                                          for those the board does not have), ended by
//                                          "read" when it was read from the board itself
//            "taken"                       (with "until" only) the line is being written now
//            "rules OWNER TEXT"            (to "rules", before its "ok") who keeps the rules in
//                                          force and what they are, keeper/relay_rules.h's
//                                          text without names ("rules tervalo-mqtt 3
//                                          longest=10m; group 1,2 dead=500ms"); no TEXT: none
//
// "for S" makes a timed line: S seconds (0.05 to 86400, at most three decimals) after the line
// went out the holder writes its second half, the other state, itself ("relay 3 on for 2.5":
// on, and 2.5 s later off), and tells it to watchers as any line. "taken", the deadline and the
// answer are the first half's; a newer line for the relay cancels the second half.
//
// "until T" makes a line's failure final: T is the requester's deadline on the system's
// monotonic clock in milliseconds (CLOCK_MONOTONIC on Linux, as QDeadlineTimer counts it). The
// holder says "taken" and then writes the line only before T; after T the line is refused with
// error 8040 and never written. A requester that has no "taken" by T therefore knows the line
// will not go out; one that has "taken" but no answer cannot know (error 8041).
//
// Bytes are decimal, 0 to 255; the middle one must be the relay number (0 for all). Without
// bytes the line is the one Tervalo ships: 255 N 1 for on, 255 N 0 for off. Words are separated
// by blanks (spaces or tabs). A request longer than kMaxLineLength or with any other form is
// answered with error 5 and nothing is sent to the board.

#include "runtime_error.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace tervalo::endpoint {

// The longest line either side accepts, its end included.
inline constexpr qsizetype kMaxLineLength = 128;
// How long a timed line ("for S") may last: 50 ms to 24 h.
inline constexpr int kShortestTimedMs = 50;
inline constexpr int kLongestTimedMs = 24 * 60 * 60 * 1000;

// One command line with what it means: relay 1 to 8, or 0 for all relays, on or off.
struct SwitchLine
{
    std::uint8_t relay = 0;
    bool on = false;
    std::array<std::uint8_t, 3> bytes{255, 0, 0};

    // The line Tervalo ships for this relay and state.
    static SwitchLine shipped(std::uint8_t relay, bool on);

    friend bool operator==(const SwitchLine &, const SwitchLine &) = default;
};

struct WatchRequest
{
    friend bool operator==(const WatchRequest &, const WatchRequest &) = default;
};
struct StateRequest
{
    friend bool operator==(const StateRequest &, const StateRequest &) = default;
};
struct RulesRequest
{
    friend bool operator==(const RulesRequest &, const RulesRequest &) = default;
};

// A line to write, with the requester's deadline when it gave one, and its duration when it is
// a timed line.
struct LineRequest
{
    SwitchLine line;
    std::optional<std::int64_t> until; // monotonic milliseconds
    std::optional<int> forMs;          // kShortestTimedMs to kLongestTimedMs

    friend bool operator==(const LineRequest &, const LineRequest &) = default;
};

using Request = std::variant<SwitchLine, WatchRequest, StateRequest, LineRequest, RulesRequest>;

// What a holder knows of each relay: on, off, or unknown (empty).
using RelayStates = std::array<std::optional<bool>, 8>;

// A request line, without its '\n' (a trailing '\r' is allowed). A failure says what is wrong,
// as error 5.
std::variant<Request, RuntimeError> parseRequest(QByteArrayView line);

// "relay 3 on 255 3 1\n", "all off 255 0 0\n"
QByteArray formatRequest(const SwitchLine &line);
// "relay 3 on 255 3 1 until 123456\n"
QByteArray formatRequest(const SwitchLine &line, std::int64_t until);
// "relay 3 on 255 3 1 for 2.5 until 123456\n", each part only when given
QByteArray formatRequest(const LineRequest &request);
QByteArray formatWatch();
QByteArray formatStateRequest();
QByteArray formatRulesRequest();
// "2.5": a duration in seconds, as "for" takes it
QByteArray formatSeconds(int ms);

// "ok\n" or "error 8018 text\n" (line ends in the text become blanks; the text is cut to fit).
QByteArray formatAnswer(const Fault &result);
// "switched relay 3 on 255 3 1\n"
QByteArray formatNotice(const SwitchLine &line);
// "state on off unknown unknown off off off off\n", with " read" before the end when the states
// were read from the board; relays past the board's `relays` are "absent"
QByteArray formatState(const RelayStates &states, bool read = false, int relays = 8);
QByteArray formatTaken();
// "rules tervalo-mqtt 3 longest=10m\n": `owner` one word, `rules` the text without names (bytes
// that are not plain ASCII text become '?', and the line is cut to what a requester reads)
QByteArray formatRules(const QByteArray &owner, const QByteArray &rules);
// What comes back from a holder: an answer or a notice.
struct Answer
{
    Fault result; // empty: ok
};
struct Notice
{
    SwitchLine line;
};
struct StateNotice
{
    RelayStates states; // an absent relay is unknown here
    bool read = false;  // read from the board itself
    int relays = 8;     // the board's own: those before the first "absent"
};
struct Taken
{
};
struct Unreadable
{
};
struct RulesNotice
{
    QByteArray owner;
    QByteArray rules; // empty: none
};
using Reply = std::variant<Answer, Notice, Unreadable, StateNotice, Taken, RulesNotice>;
Reply parseReply(QByteArrayView line);

} // namespace tervalo::endpoint
