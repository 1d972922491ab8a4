// SPDX-License-Identifier: MIT
#include "line_protocol.h"

#include <QList>

#include <optional>

namespace tervalo::endpoint {

namespace {

// The highest number accepted after "relay"; 0 stands for all relays and comes only from the word
// "all".
constexpr int kRelays = 8;

// Converts into the result of both switchLine and parseRequest, so either can return it directly.
RuntimeError refused(const char *why)
{
    return RuntimeError{errc::InvalidArgument,
                        std::string("The request is not understood: ") + why};
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The words are views into the caller's bytes, not copies, so they hold only while that buffer
// lives. A run of blanks separates like a single one.
QList<QByteArrayView> words(QByteArrayView line)
{
    QList<QByteArrayView> out;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        // Blanks at the end of the line leave an empty last word, which is not kept.
        if (i > start)
            out.append(line.sliced(start, i - start));
    }
    return out;
}

// A byte in decimal: one to three digits, nothing else.
std::optional<std::uint8_t> byteWord(QByteArrayView word)
{
    // An empty word would otherwise read as 0. Three digits reach 999 at most, so the sum cannot
    // overflow before the check against 255. Leading zeros pass: "007" is 7.
    if (word.isEmpty() || word.size() > 3)
        return std::nullopt;
    int value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// A deadline: one to eighteen digits, so that it fits 64 bits.
std::optional<std::int64_t> deadlineWord(QByteArrayView word)
{
    // Eighteen nines stay below the 64-bit limit of about 9.2e18, so the loop needs no overflow
    // check.
    if (word.isEmpty() || word.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Seconds for "for": one to five digits, and a point with one to three more; 0.05 to 86400.
std::optional<int> secondsWord(QByteArrayView word)
{
    const qsizetype point = word.indexOf('.');
    const QByteArrayView whole = point < 0 ? word : word.first(point);
    const QByteArrayView part = point < 0 ? QByteArrayView() : word.sliced(point + 1);
    // Both sides of a point need digits: ".5" and "2." are refused. In "1.2.3" the second point
    // lands in the decimals and fails the digit check there.
    if (whole.isEmpty() || whole.size() > 5 || (point >= 0 && (part.isEmpty() || part.size() > 3)))
        return std::nullopt;
    int ms = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    // Five digits give at most 99999000 ms, which fits an int. The range of a timed line is not
    // checked here but in parseRequest.
    ms *= 1000;
    // The first decimal counts 100 ms, the second 10, the third 1: "2.05" is 2000 + 0 * 100 + 5 *
    // 10 = 2050.
    int scale = 100;
    for (const char c : part) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ms += (c - '0') * scale;
        scale /= 10;
    }
    return ms;
}

// Only these exact lower-case words count; "On" or "1" gives nothing.
std::optional<bool> stateWord(QByteArrayView word)
{
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    return std::nullopt;
}

// "relay N on|off [B0 B1 B2]" or "all on|off [B0 B1 B2]", from its first word on.
std::variant<SwitchLine, RuntimeError> switchLine(const QList<QByteArrayView> &w)
{
    // Index of the on/off word: 2 after "relay N", 1 after "all". The caller must pass at least
    // one word, as w[0] is read unchecked.
    qsizetype next = 0;
    std::uint8_t relay = 0;
    if (w[0] == "relay") {
        if (w.size() < 3)
            return refused("\"relay\" takes a relay number and on or off");
        const auto number = byteWord(w[1]);
        // The length check refuses "03", which byteWord alone would take as 3.
        if (!number || *number < 1 || *number > kRelays || w[1].size() != 1)
            return refused("the relay number must be 1 to 8");
        relay = *number;
        next = 2;
    } else if (w[0] == "all") {
        if (w.size() < 2)
            return refused("\"all\" takes on or off");
        next = 1;
    } else {
        return refused("a request starts with \"relay\", \"all\", \"watch\" or \"state\"");
    }
    const auto on = stateWord(w[next]);
    if (!on)
        return refused("the state must be \"on\" or \"off\"");
    ++next;
    // Starts with the shipped bytes, which stay when the request gives none. The loop below
    // replaces all three, or the request is refused.
    SwitchLine line = SwitchLine::shipped(relay, *on);
    const qsizetype rest = w.size() - next;
    if (rest == 0)
        return line;
    if (rest != 3)
        return refused("a line has three bytes");
    for (int i = 0; i < 3; ++i) {
        const auto byte = byteWord(w[next + i]);
        if (!byte)
            return refused("a byte is a decimal number from 0 to 255");
        line.bytes[std::size_t(i)] = *byte;
    }
    // Only the middle byte is tied to the words. The first and last are kept as given, so "relay 3
    // on 7 3 9" is taken with on = true and bytes 7 3 9.
    if (line.bytes[1] != relay)
        return refused("the middle byte must be the relay number (0 for all)");
    return line;
}

// The bytes are written even when they are the shipped ones, so the line reads back through
// switchLine as an equal SwitchLine.
QByteArray lineText(const SwitchLine &line)
{
    QByteArray text =
        line.relay == 0 ? QByteArray("all") : "relay " + QByteArray::number(line.relay);
    text += line.on ? " on" : " off";
    for (const std::uint8_t byte : line.bytes)
        text += ' ' + QByteArray::number(byte);
    return text;
}

// Takes off one '\n', then one '\r', in that order, so that "\r\n" goes whole. A further '\r'
// stays, and parseRequest refuses it as a control character.
QByteArrayView withoutLineEnd(QByteArrayView line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

SwitchLine SwitchLine::shipped(std::uint8_t relay, bool on)
{
    return SwitchLine{relay, on, {255, relay, std::uint8_t(on ? 1 : 0)}};
}

// Checks the whole text first, then the requests of one word, then cuts "until" and "for" with
// their values off the end, so that switchLine sees only the plain line.
std::variant<Request, RuntimeError> parseRequest(QByteArrayView line)
{
    // Its end counts: the longest line taken is kMaxLineLength with its end.
    if (line.size() >= kMaxLineLength)
        return refused("the line is too long");
    line = withoutLineEnd(line);
    for (const char c : line) {
        // Where char is signed, a byte from 0x80 up is negative and would be reported as a control
        // character; the cast sends it to the check below.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t')
            return refused("the line holds a control character");
        if (u >= 0x7f)
            return refused("the line holds a byte that is not plain ASCII text");
    }
    const QList<QByteArrayView> w = words(line);
    if (w.isEmpty())
        return refused("the line is empty");
    if (w[0] == "watch") {
        if (w.size() != 1)
            return refused("\"watch\" takes nothing after it");
        return Request{WatchRequest{}};
    }
    if (w[0] == "state") {
        if (w.size() != 1)
            return refused("\"state\" takes nothing after it");
        return Request{StateRequest{}};
    }
    if (w[0] == "rules") {
        if (w.size() != 1)
            return refused("\"rules\" takes nothing after it");
        return Request{RulesRequest{}};
    }
    std::optional<std::int64_t> until;
    QList<QByteArrayView> switchWords = w;
    // Finds the first "until", which must be the last word but one. This also refuses a second
    // "until", and a "for" written after it: "relay 3 on until 5 for 2" has it at 3, not 5.
    if (const qsizetype at = switchWords.indexOf("until"); at >= 0) {
        if (at != switchWords.size() - 2)
            return refused("\"until\" comes last, with one deadline after it");
        until = deadlineWord(switchWords[at + 1]);
        if (!until)
            return refused("a deadline is a whole number of milliseconds");
        switchWords = switchWords.first(at);
        if (switchWords.isEmpty())
            return refused("\"until\" follows a line");
    }
    std::optional<int> forMs;
    // With "until" already cut off, "for" must now be the last word but one in its turn.
    if (const qsizetype at = switchWords.indexOf("for"); at >= 0) {
        if (at != switchWords.size() - 2)
            return refused("\"for\" follows the line, with its seconds after it");
        forMs = secondsWord(switchWords[at + 1]);
        if (!forMs)
            return refused("the time after \"for\" is seconds with at most three decimals");
        // secondsWord accepts by form alone, so "0" and "99999" get this far and are refused here.
        if (*forMs < kShortestTimedMs || *forMs > kLongestTimedMs)
            return refused("a timed line lasts 0.05 to 86400 seconds");
        switchWords = switchWords.first(at);
        if (switchWords.isEmpty())
            return refused("\"for\" follows a line");
    }
    auto parsed = switchLine(switchWords);
    if (auto *error = std::get_if<RuntimeError>(&parsed))
        return std::move(*error);
    // A line with neither part comes back as a bare SwitchLine, so callers must handle both
    // alternatives, as Holder::serveLine does.
    if (until || forMs)
        return Request{LineRequest{std::get<SwitchLine>(parsed), until, forMs}};
    return Request{std::get<SwitchLine>(parsed)};
}

QByteArray formatRequest(const SwitchLine &line)
{
    return lineText(line) + '\n';
}

QByteArray formatRequest(const SwitchLine &line, std::int64_t until)
{
    return lineText(line) + " until " + QByteArray::number(until) + '\n';
}

QByteArray formatSeconds(int ms)
{
    QByteArray text = QByteArray::number(ms / 1000);
    if (const int rest = ms % 1000; rest != 0) {
        // Padding keeps the place of each digit: 2050 ms leaves 50, which becomes "050", then
        // "05", so "2.05" and not "2.5". The loop ends because the rest is not 0 and so has
        // another digit.
        QByteArray decimals = QByteArray::number(rest).rightJustified(3, '0');
        while (decimals.endsWith('0'))
            decimals.chop(1);
        text += '.' + decimals;
    }
    return text;
}

QByteArray formatRequest(const LineRequest &request)
{
    // "for" must be written before "until", the only order parseRequest accepts.
    QByteArray text = lineText(request.line);
    if (request.forMs)
        text += " for " + formatSeconds(*request.forMs);
    if (request.until)
        text += " until " + QByteArray::number(*request.until);
    return text + '\n';
}

QByteArray formatRulesRequest()
{
    return QByteArrayLiteral("rules\n");
}

QByteArray formatRules(const QByteArray &owner, const QByteArray &rules)
{
    // Read by the requester whole, as every reply, within its bound of 16 lines.
    constexpr qsizetype kLongestRules = 8 * kMaxLineLength;
    // parseReply ends the owner at the first blank and refuses an empty one, hence "-" for no name
    // and '_' for blanks: "my app" becomes "my_app".
    QByteArray who = owner.isEmpty() ? QByteArray("-") : owner;
    QByteArray text = "rules " + who.replace(' ', '_').replace('\t', '_');
    if (!rules.isEmpty())
        text += ' ' + rules;
    for (char &c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            c = '?';
    }
    // Leaves one byte for the '\n'.
    text.truncate(kLongestRules - 1);
    return text + '\n';
}

QByteArray formatWatch()
{
    return QByteArrayLiteral("watch\n");
}

QByteArray formatStateRequest()
{
    return QByteArrayLiteral("state\n");
}

QByteArray formatState(const RelayStates &states, bool read, int relays)
{
    QByteArray text = "state";
    for (std::size_t index = 0; index < states.size(); ++index) {
        const auto &state = states[index];
        // The board's size goes before the stored state: with 4 relays, the last four are "absent"
        // whatever `states` holds for them.
        text += int(index) >= relays ? " absent" : !state ? " unknown" : *state ? " on" : " off";
    }
    if (read)
        text += " read";
    return text + '\n';
}

QByteArray formatTaken()
{
    return QByteArrayLiteral("taken\n");
}

QByteArray formatAnswer(const Fault &result)
{
    if (!result)
        return QByteArrayLiteral("ok\n");
    QByteArray text = QByteArray::fromStdString(result->description);
    // A line end in the description would split the answer into two lines for the reader.
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    QByteArray answer = "error " + QByteArray::number(result->number);
    if (!text.isEmpty())
        answer += ' ' + text;
    // Cut to what the other side accepts (the text is UTF-8 and may lose its last character).
    if (answer.size() > kMaxLineLength - 1)
        answer.truncate(kMaxLineLength - 1);
    return answer + '\n';
}

QByteArray formatNotice(const SwitchLine &line)
{
    // After its first word a notice has the form of a request, which lets parseReply hand the rest
    // to parseRequest.
    return "switched " + lineText(line) + '\n';
}

// Tries each form a holder sends by its first word; what fits none, or breaks off within one, is
// Unreadable rather than an error answer. Texts in the result are copies, so it may outlive
// `line`.
Reply parseReply(QByteArrayView line)
{
    line = withoutLineEnd(line);
    if (line == "ok")
        return Answer{};
    if (line == "taken")
        return Taken{};
    if (line.startsWith("rules ")) {
        const QByteArrayView rest = line.sliced(6);
        const qsizetype blank = rest.indexOf(' ');
        RulesNotice notice;
        notice.owner = (blank < 0 ? rest : rest.first(blank)).toByteArray();
        notice.rules = blank < 0 ? QByteArray() : rest.sliced(blank + 1).trimmed().toByteArray();
        if (notice.owner.isEmpty())
            return Unreadable{};
        return notice;
    }
    if (line.startsWith("state ")) {
        const QList<QByteArrayView> w = words(line.sliced(6));
        StateNotice notice;
        qsizetype count = w.size();
        // "read" counts only as a ninth word, after all eight states.
        if (count == qsizetype(notice.states.size()) + 1 && w.back() == "read") {
            notice.read = true;
            --count;
        }
        if (count != qsizetype(notice.states.size()))
            return Unreadable{};
        for (qsizetype i = 0; i < count; ++i) {
            // Only the first "absent" lowers the number, as later indexes are larger: "on off" and
            // then six "absent" gives 2.
            if (w[i] == "absent" && notice.relays > i)
                notice.relays = int(i); // a relay the board does not have, and those after it
            if (w[i] == "unknown" || w[i] == "absent")
                continue;
            const auto on = stateWord(w[i]);
            if (!on)
                return Unreadable{};
            notice.states[std::size_t(i)] = *on;
        }
        return notice;
    }
    if (line.startsWith("error ")) {
        QByteArrayView rest = line.sliced(6);
        qsizetype digits = 0;
        bool negative = false;
        if (rest.startsWith('-')) {
            negative = true;
            rest = rest.sliced(1);
        }
        // Ten digits are enough for INT32_MAX. An eleventh is left over where a blank must stand,
        // and makes the reply unreadable.
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (digits == 0 || (digits < rest.size() && rest[digits] != ' '))
            return Unreadable{};
        bool ok = false;
        const qlonglong number = rest.first(digits).toLongLong(&ok);
        // The same bound holds for both signs, so that the negated number fits 32 bits too.
        if (!ok || number > INT32_MAX)
            return Unreadable{};
        const QByteArrayView text =
            digits < rest.size() ? rest.sliced(digits + 1) : QByteArrayView();
        return Answer{RuntimeError{std::int32_t(negative ? -number : number),
                                   text.toByteArray().toStdString()}};
    }
    if (line.startsWith("switched ")) {
        const auto request = parseRequest(line.sliced(9));
        if (const auto *parsed = std::get_if<Request>(&request)) {
            // Only a plain line makes a notice: "switched watch", or a line with "for" or "until",
            // parses as another request and ends as Unreadable.
            if (const auto *switched = std::get_if<SwitchLine>(parsed))
                return Notice{*switched};
        }
    }
    return Unreadable{};
}

} // namespace tervalo::endpoint
