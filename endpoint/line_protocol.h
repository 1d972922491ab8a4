// SPDX-License-Identifier: MIT
#pragma once
// The text protocol spoken on a device's endpoint, one line each way, ASCII, ended by '\n' (a
// '\r' before it is ignored, so that a terminal's line ends do too):
//
//   request  "relay N on|off [B0 B1 B2]"   relay N (1 to 8), with the three bytes of its line
//            "all on|off [B0 B1 B2]"       all relays; the middle byte is then 0
//            "watch"                       from now on, tell me every line that goes out
//   answer   "ok"                          the line went out whole
//            "error NUMBER TEXT"           it did not; the number and text of the failure
//   notice   "switched relay 3 on 255 3 1" a line that went out whole (to watchers only)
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
#include <variant>

namespace tervalo::endpoint {

// The longest line either side accepts, its end included.
inline constexpr qsizetype kMaxLineLength = 128;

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

using Request = std::variant<SwitchLine, WatchRequest>;

// A request line, without its '\n' (a trailing '\r' is allowed). A failure says what is wrong,
// as error 5.
std::variant<Request, RuntimeError> parseRequest(QByteArrayView line);

// "relay 3 on 255 3 1\n", "all off 255 0 0\n"
QByteArray formatRequest(const SwitchLine &line);
QByteArray formatWatch();

// "ok\n" or "error 8018 text\n" (line ends in the text become blanks; the text is cut to fit).
QByteArray formatAnswer(const Fault &result);
// "switched relay 3 on 255 3 1\n"
QByteArray formatNotice(const SwitchLine &line);

// What comes back from a holder: an answer or a notice.
struct Answer
{
    Fault result; // empty: ok
};
struct Notice
{
    SwitchLine line;
};
struct Unreadable
{
};
std::variant<Answer, Notice, Unreadable> parseReply(QByteArrayView line);

} // namespace tervalo::endpoint
