// SPDX-License-Identifier: MIT
#pragma once
// Durations of timed lines, longest on-times and dead times, as people write them (a command
// line, a rule) and as the board allows them.
//
//   "500ms", "2s", "1.5s", "2m", "1h": a number, with a decimal point if wanted, and its unit
//   (ms, s, m, h; in any case), rounded to the millisecond. A word without a unit is no
//   duration: "3 on 2 on" is two actions. The sharing protocol says seconds instead
//   ("for 2.5", line_protocol.h).
//
// A timed line lasts 50 ms to 24 h. A pulse shorter than the board can take is refused: a Modbus
// board answers each write, and the second half cannot go before the first's answer has come
// (its answer time); an a0 board takes its frames at least its frame gap apart.

#include "board_kind.h"
#include "line_protocol.h"
#include "runtime_error.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace tervalo::keeper {

inline constexpr int kShortestMs = endpoint::kShortestTimedMs;
inline constexpr int kLongestMs = endpoint::kLongestTimedMs;

// A duration from `shortestMs` to `longestMs`; empty when the text is none or out of range,
// `why` then says what is wrong in words for the operator. A bare "0" is read as no time when
// `shortestMs` is 0 (a dead time of none).
std::optional<int> parseDuration(QStringView text, QString *why = nullptr,
                                 int shortestMs = kShortestMs, int longestMs = kLongestMs);
// Whether a word is written as a duration (it begins with a digit or a point and is not digits
// alone, which are a relay): after "on", "off" or "pulse" it is that action's time.
bool isDurationWord(QStringView word);
// The shortest text parseDuration reads back as `ms`: "500ms", "2s", "1.5s", "10m", "1h".
QString formatDuration(int ms);

// The shortest pulse `board` can take, in ms: 0 for an ff board, the frame gap for an a0 board,
// the answer time for a Modbus board. "All" (`all`) on an a0 or register board goes frame by
// frame, relay after relay: it takes that time once a relay.
int leastPulseMs(const board::Board &board, int answerTimeMs, bool all = false);
// Why a pulse of `askedMs` is refused on `board` (8070), or nothing when the board can take it.
Fault pulseFault(int askedMs, const board::Board &board, int answerTimeMs, bool all = false);

} // namespace tervalo::keeper
