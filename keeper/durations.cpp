// SPDX-License-Identifier: MIT
#include "durations.h"

#include <algorithm>
#include <cmath>

namespace tervalo::keeper {

namespace {

// Enough for 24 h in milliseconds and three decimals of a second; a longer word is no duration.
constexpr qsizetype kLongestWord = 16;

// A shortest of 0 is shown as a bare "0", the one unitless text parseDuration takes, where
// formatDuration would say "0ms". With 0 and 86400000 it gives "0 to 24h".
QString rangeText(int shortestMs, int longestMs)
{
    return QStringLiteral("%1 to %2")
        .arg(shortestMs == 0 ? QStringLiteral("0") : formatDuration(shortestMs),
             formatDuration(longestMs));
}

} // namespace

// Tests the look of the word, not its worth: "2x" and a lone "." pass here, and it is
// parseDuration that refuses them with a reason.
bool isDurationWord(QStringView word)
{
    const auto digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    // Digits alone are a relay number: "3 on 2 on" is two actions.
    return !word.isEmpty() && (digit(word[0]) || word[0] == QLatin1Char('.')) &&
           !std::all_of(word.begin(), word.end(), digit);
}

std::optional<int> parseDuration(QStringView text, QString *why, int shortestMs, int longestMs)
{
    const auto refuse = [&](const QString &reason) -> std::optional<int> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Cut to the longest word allowed, so that a message quotes at most 16 characters of whatever
    // was typed.
    const QString shown = text.left(kLongestWord).toString();
    // Has to come before the unit check, which would refuse a "0" without a unit. "0s" and "0ms"
    // take the ordinary way below and pass the range check when `shortestMs` is 0.
    if (shortestMs == 0 && text == QLatin1String("0"))
        return 0;
    if (text.size() > kLongestWord)
        return refuse(QStringLiteral("'%1...' is too long for a duration").arg(shown));
    // The number: digits with at most one point among or before them; then the unit.
    qsizetype at = 0;
    int digits = 0;
    bool point = false;
    // Stops at the first character that cannot belong to the number. A second point stops it too
    // and falls into the unit: "1.2.3s" leaves the unit ".3s", which is none of the four.
    for (; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            ++digits;
        } else if (c == QLatin1Char('.') && !point) {
            point = true;
        } else {
            break;
        }
    }
    const QString unit = text.mid(at).toString().toLower();
    double scale = 0;
    if (unit == QLatin1String("ms"))
        scale = 1;
    else if (unit == QLatin1String("s"))
        scale = 1000;
    else if (unit == QLatin1String("m"))
        scale = 60 * 1000;
    else if (unit == QLatin1String("h"))
        scale = 60 * 60 * 1000;
    // The digit count is tested first: with at least one digit `at` is 1 or more, so `text[at -
    // 1]` exists. A point must have a digit after it, so "2.s" is refused while ".5s" is 500 ms. A
    // sign is no digit, so "-1s" ends here as well.
    if (digits == 0 || scale == 0 || text[at - 1] == QLatin1Char('.')) {
        return refuse(QStringLiteral("'%1' is not a duration: give a number and its unit, ms, s, "
                                     "m or h (500ms, 2s, 1.5s, 10m, 1h)")
                          .arg(shown));
    }
    bool ok = false;
    const double value = text.first(at).toString().toDouble(&ok);
    // Rounded before the range is checked: "49.6ms" becomes 50 and passes a shortest of 50.
    const double ms = std::round(value * scale);
    // The range is checked while the value is still a double. Sixteen characters can hold far more
    // hours than an int holds milliseconds, and the cast below is defined only because both bounds
    // are ints.
    if (!ok || !std::isfinite(ms) || ms < shortestMs || ms > longestMs) {
        return refuse(QStringLiteral("'%1' is outside %2: a duration is %2")
                          .arg(shown, rangeText(shortestMs, longestMs)));
    }
    return int(ms);
}

// Takes the largest of hours and minutes that divides the time evenly, else seconds with decimals,
// or milliseconds below one second. So 5400000 is "90m", 90000 is "90s" and 1500 is "1.5s".
QString formatDuration(int ms)
{
    constexpr int kSecond = 1000;
    constexpr int kMinute = 60 * kSecond;
    constexpr int kHour = 60 * kMinute;
    // Zero divides evenly by everything; without the test it would come out as "0h" instead of
    // "0ms".
    if (ms != 0 && ms % kHour == 0)
        return QStringLiteral("%1h").arg(ms / kHour);
    if (ms != 0 && ms % kMinute == 0)
        return QStringLiteral("%1m").arg(ms / kMinute);
    if (ms < kSecond)
        return QStringLiteral("%1ms").arg(ms);
    QString seconds = QString::number(ms / kSecond);
    if (const int rest = ms % kSecond; rest != 0) {
        // Padded to three digits before the trailing zeros go: 1050 leaves a rest of 50, so "050",
        // then "05" and "1.05s". Unpadded it would read "1.5s". The loop ends because a rest other
        // than 0 has a digit other than 0.
        QString decimals = QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
        while (decimals.endsWith(QLatin1Char('0')))
            decimals.chop(1);
        seconds += QLatin1Char('.') + decimals;
    }
    return seconds + QLatin1Char('s');
}

int leastPulseMs(const board::Board &board, int answerTimeMs, bool all)
{
    // The number of frames or writes that follow one another. With 8 relays and a frame gap of 20
    // ms, "all" on an a0 board needs 160 ms, a single relay 20 ms.
    const int relays = all ? board.relays : 1;
    switch (board.kind) {
    case board::Kind::Ff:
        return 0;
    case board::Kind::A0:
        // Each frame waits for the gap after the one before: the off frame of the same relay
        // comes no sooner, and "all" is a frame a relay.
        return relays * board.frameGapMs;
    case board::Kind::Modbus:
        // "All" on a coil board is one request of its coils.
        return answerTimeMs;
    case board::Kind::Registers:
        return relays * answerTimeMs;
    }
    return 0;
}

// Compares the asked time with leastPulseMs; a pulse of exactly the least is accepted. The text
// gives the time of one frame or write as the reason and the whole least as the advice: on 8
// registers answered within 100 ms, "all" names 100ms and asks for 800ms.
Fault pulseFault(int askedMs, const board::Board &board, int answerTimeMs, bool all)
{
    const int least = leastPulseMs(board, answerTimeMs, all);
    if (askedMs >= least)
        return std::nullopt;
    const QString kind = QString::fromStdString(board::boardName(board));
    QString why;
    switch (board.kind) {
    case board::Kind::A0:
        why = all ? QStringLiteral("its frames go %1 apart, one a relay")
                        .arg(formatDuration(board.frameGapMs))
                  : QStringLiteral("its frames go %1 apart").arg(formatDuration(board.frameGapMs));
        break;
    case board::Kind::Modbus:
    case board::Kind::Registers:
        why = all && board.kind == board::Kind::Registers
                  ? QStringLiteral("each relay's write is answered within %1")
                        .arg(formatDuration(answerTimeMs))
                  : QStringLiteral("each write is answered within %1")
                        .arg(formatDuration(answerTimeMs));
        break;
    // The least of an ff board is 0, so no asked time of 0 or more gets this far.
    case board::Kind::Ff:
        break;
    }
    return RuntimeError{errc::PulseTooShort,
                        QStringLiteral("A pulse of %1 is shorter than the board (%2) can take: %3, "
                                       "so give at least %4; nothing is sent")
                            .arg(formatDuration(askedMs), kind, why, formatDuration(least))
                            .toStdString()};
}

} // namespace tervalo::keeper
