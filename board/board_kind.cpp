// SPDX-License-Identifier: MIT
#include "board_kind.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tervalo::board {

namespace {

// Turns board and answer-time text into checked settings, frames the bytes that switch or read
// relays, and judges the bytes that come back. A Board from parseBoard or storedBoard feeds
// switchFrames and readRelaysRequest, whose Modbus frames all end through putCrc. parseAnswer
// takes the request along with the bytes received so far, deals with an echo, and leaves the
// checks of length, CRC, address and function to frameAnswer. Nothing is kept between calls, so a
// caller told Incomplete asks again with the longer input.
constexpr std::uint8_t kA0Header = 0xA0;
constexpr std::uint8_t kReadCoils = 0x01;
constexpr std::uint8_t kWriteCoil = 0x05;
constexpr std::uint8_t kWriteCoils = 0x0F;
constexpr std::uint8_t kReadRegisters = 0x03;
constexpr std::uint8_t kWriteRegister = 0x06;
constexpr std::uint8_t kExceptionBit = 0x80;

// Blanks go from the two ends only, so "ff : 4" keeps its inner ones and is refused later. The
// casts to unsigned char matter: isspace and tolower are undefined for negative char values, which
// bytes beyond ASCII can be.
std::string lowered(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// High byte first, as Modbus sends its words: 0x0100 goes out as 01 00. The CRC is the exception
// and has its own function.
void putWord(Frame &frame, std::uint16_t word)
{
    frame.push_back(std::uint8_t(word >> 8));
    frame.push_back(std::uint8_t(word & 0xff));
}

// Has to be the last step of building a frame, since the CRC covers whatever the frame holds at
// this moment. Low byte first, the reverse of putWord: a CRC of 0x1234 goes out as 34 12.
void putCrc(Frame &frame)
{
    const std::uint16_t crc = crc16(frame);
    frame.push_back(std::uint8_t(crc & 0xff));
    frame.push_back(std::uint8_t(crc >> 8));
}

// A request of two words after its function code (a read's first and count, a single write's
// coil or register and value), with its CRC.
Frame twoWordRequest(std::uint8_t address, std::uint8_t function, std::uint16_t first,
                     std::uint16_t second)
{
    Frame frame{address, function};
    putWord(frame, first);
    putWord(frame, second);
    putCrc(frame);
    return frame;
}

bool crcHolds(std::span<const std::uint8_t> frame)
{
    // Two CRC bytes and at least one byte for them to cover; this also keeps the subtractions
    // below from wrapping.
    if (frame.size() < 3)
        return false;
    const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xff) && frame[frame.size() - 1] == (crc >> 8);
}

// The length of a whole answer frame starting at `bytes`, once enough of it is there to say.
std::optional<std::size_t> answerLength(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2)
        return std::nullopt;
    const std::uint8_t got = bytes[1];
    // Address, function with its high bit set, exception code and two CRC bytes make five.
    if (got & kExceptionBit)
        return 5;
    if (got == kReadCoils || got == kReadRegisters) {
        if (bytes.size() < 3)
            return std::nullopt;
        // The third byte counts the data bytes; address, function, that count and the CRC are the
        // other five. Eight coils fit one data byte, so their answer is 6 long; eight registers
        // take 16, so theirs is 21.
        return 5 + std::size_t(bytes[2]);
    }
    // A write's answer has a fixed size: address, function, two words and the CRC.
    if (got == kWriteCoil || got == kWriteCoils || got == kWriteRegister)
        return 8;
    // Zero is not the same as empty here: empty asks for more bytes, zero says that no number of
    // further bytes will help.
    return 0; // no answer of any request here has this function
}

} // namespace

namespace {

// A whole decimal number from `low` to `high`, nothing else.
std::optional<unsigned> wholeNumber(std::string_view digits, unsigned low, unsigned high)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is no digit, so the test of `end` is what
    // refuses "4x" or "4:2". For an unsigned value it takes neither sign nor leading blank, and a
    // number too big sets `ec`. Leading zeros pass: "08" is 8.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value < low || value > high)
        return std::nullopt;
    return value;
}

constexpr const char *kRelaysWhy = "a board's relays are a whole number from 1 to 8";

} // namespace

std::string kindName(Kind kind)
{
    switch (kind) {
    case Kind::A0:
        return "a0";
    case Kind::Modbus:
        return "modbus";
    case Kind::Registers:
        return "modbus-reg";
    case Kind::Ff:
        // Leaves the switch for the return below it, so that every path returns a name.
        break;
    }
    return "ff";
}

std::optional<Board> parseBoard(std::string_view text, std::string *why)
{
    const std::string name = lowered(text);
    const std::string_view whole(name);
    // Without a colon find gives npos and substr takes the whole text. The views here point into
    // `name`, which has to outlive them.
    const std::string_view kind = whole.substr(0, whole.find(':'));
    std::string_view rest = kind.size() < whole.size() ? whole.substr(kind.size() + 1) : "";
    // Tells "ff" from "ff:". Both leave `rest` empty, but the first means the defaults, while the
    // second has an empty field that wholeNumber refuses.
    const bool more = kind.size() < whole.size();
    auto fail = [why](const char *text) -> std::optional<Board> {
        if (why)
            *why = text;
        return std::nullopt;
    };
    Board board;
    if (kind == "ff" || kind == "a0") {
        board.kind = kind == "ff" ? Kind::Ff : Kind::A0;
        if (!more)
            return board;
        const std::string_view count = rest.substr(0, rest.find(':'));
        const auto relays = wholeNumber(count, 1, kRelays);
        if (!relays)
            return fail(kRelaysWhy);
        board.relays = std::uint8_t(*relays);
        // A second field is there. For "a0:4:20", `rest` is "4:20" and `count` is "4", so the gap
        // is read from "20". An ff board has no such field: its gap stays empty and the text is
        // refused.
        if (count.size() < rest.size()) {
            const auto gap = board.kind == Kind::A0
                                 ? wholeNumber(rest.substr(count.size() + 1), 0, kLongestFrameGapMs)
                                 : std::nullopt;
            if (!gap)
                return fail(board.kind == Kind::A0
                                ? "an a0 board's frame gap is a whole number of ms from 0 to 1000"
                                : "an ff board takes its relays alone (ff:RELAYS)");
            board.frameGapMs = std::uint16_t(*gap);
        }
        return board;
    }
    if (kind == "modbus" || kind == "modbus-reg") {
        board.kind = kind == "modbus" ? Kind::Modbus : Kind::Registers;
        if (!more)
            return board;
        const std::string_view address = rest.substr(0, rest.find(':'));
        const auto value = wholeNumber(address, 1, kHighestAddress);
        if (!value)
            return fail("a Modbus address is a whole number from 1 to 247");
        board.address = std::uint8_t(*value);
        if (address.size() < rest.size()) {
            // Everything after the address has to be one number, so a further field, as in
            // "modbus:1:4:2", is refused too.
            const auto relays = wholeNumber(rest.substr(address.size() + 1), 1, kRelays);
            if (!relays)
                return fail(kRelaysWhy);
            board.relays = std::uint8_t(*relays);
        }
        return board;
    }
    return fail("the board kinds are ff[:RELAYS], a0[:RELAYS[:GAP]], modbus[:ADDRESS[:RELAYS]] "
                "and modbus-reg[:ADDRESS[:RELAYS]]");
}

std::optional<int> parseAnswerTime(std::string_view text, std::string *why)
{
    const std::string lower = lowered(text);
    std::string_view number(lower);
    auto fail = [why]() -> std::optional<int> {
        if (why)
            *why = "an answer time is milliseconds from 10 to 10000 (500 or 500ms) or seconds "
                   "(1.5s)";
        return std::nullopt;
    };
    bool seconds = false;
    // Tested before the lone "s", which "500ms" ends with as well. A number without a unit is
    // milliseconds.
    if (number.ends_with("ms")) {
        number.remove_suffix(2);
    } else if (number.ends_with('s')) {
        number.remove_suffix(1);
        seconds = true;
    }
    // Digits, and for seconds up to three decimals: nothing finer than a millisecond.
    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    // A decimal point needs seconds and one to three digits after it, and there must be digits
    // before it: "1.s", ".5s" and "1.5ms" are refused. At most five digits before the point keep
    // the multiplication by 1000 below well inside an unsigned.
    if ((point != std::string_view::npos &&
         (!seconds || fraction.empty() || fraction.size() > 3)) ||
        whole.empty() || whole.size() > 5)
        return fail();
    const auto units = wholeNumber(whole, 0, 99999);
    const auto part = fraction.empty() ? std::optional<unsigned>(0) : wholeNumber(fraction, 0, 999);
    if (!units || !part)
        return fail();
    unsigned ms = *units;
    if (seconds) {
        unsigned thousandths = *part;
        // The number of digits written sets the scale, not their value: "1.5s" has part 5 and one
        // digit, so 500 and 1500 ms in all; "1.05s" has part 5 and two digits, so 50 and 1050 ms.
        for (std::size_t digits = fraction.size(); digits < 3; ++digits)
            thousandths *= 10;
        ms = *units * 1000 + thousandths;
    }
    // Checked once the unit is worked out, so both spellings share the same limits: "0.01s" is 10
    // ms and just passes.
    if (ms < unsigned(kLeastAnswerTimeMs) || ms > unsigned(kLongestAnswerTimeMs))
        return fail();
    return int(ms);
}

namespace {

// A stored text as a warning quotes it: its first 32 characters (a character beyond the Basic
// Multilingual Plane counting two, as in the window's own text).
std::string quoted(std::string_view text)
{
    std::size_t units = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto lead = static_cast<unsigned char>(text[end]);
        // The lead byte of a UTF-8 character tells its length. A byte that can lead none is taken
        // alone, so the loop moves on even through broken text.
        const std::size_t length = lead >= 0xF0 && lead < 0xF8   ? 4
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xC0 && lead < 0xE0 ? 2
                                                                 : 1;
        const std::size_t width = length == 4 ? 2 : 1;
        // Checked before the character is taken, so one that needs two units when 31 are used is
        // left out whole, never cut.
        if (units + width > 32)
            break;
        units += width;
        // A character cut short at the end of the text would otherwise put `end` past it.
        end = std::min(text.size(), end + length);
    }
    return '"' + std::string(text.substr(0, end)) + '"';
}

} // namespace

Board storedBoard(std::string_view text, std::string *warning)
{
    std::string why;
    // `warning` is written only when the text is refused, so a caller that wants to test it should
    // pass in an empty string.
    if (const auto board = parseBoard(text, &why))
        return *board;
    if (warning)
        *warning = "stored board kind " + quoted(text) + " is not known (" + why +
                   "); an ff board is used";
    return {};
}

int storedAnswerTime(std::string_view text, std::string *warning)
{
    std::string why;
    if (const auto ms = parseAnswerTime(text, &why))
        return *ms;
    if (warning)
        *warning = "stored Modbus answer time " + quoted(text) + " cannot be used (" + why + "); " +
                   std::to_string(kDefaultAnswerTimeMs) + " ms is used";
    return kDefaultAnswerTimeMs;
}

std::string boardName(const Board &board)
{
    const std::string relays = board.relays == kRelays ? "" : std::to_string(board.relays);
    // Fields are read by position, so a gap other than the default needs the relays before it even
    // when they are the default 8: "a0:8:20".
    if (board.kind == Kind::A0 && board.frameGapMs != kDefaultFrameGapMs)
        return "a0:" + std::to_string(board.relays) + ":" + std::to_string(board.frameGapMs);
    if (!isModbus(board.kind))
        return kindName(board.kind) + (relays.empty() ? "" : ":" + relays);
    // The address is left out only when the relays are too; with address 1 and 4 relays the name
    // is "modbus:1:4", as "modbus:4" would read back as address 4.
    if (board.address == kDefaultAddress && relays.empty())
        return kindName(board.kind);
    return kindName(board.kind) + ":" + std::to_string(board.address) +
           (relays.empty() ? "" : ":" + relays);
}

// Works from the lowest bit up, shifting right, which is why the polynomial is in its reflected
// form. The start value is part of the result: empty input gives 0xFFFF.
std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

std::array<std::uint8_t, 4> a0Frame(std::uint8_t relay, bool on)
{
    const std::uint8_t state = on ? 1 : 0;
    // The cast keeps the sum's low byte, the mod 256 of the checksum. Relay 1 on is A0 01 01 A2.
    // The relay's range is not checked here; switchFrames passes only relays the board has.
    return {kA0Header, relay, state, std::uint8_t(kA0Header + relay + state)};
}

Frame writeCoil(std::uint8_t address, std::uint16_t coil, bool on)
{
    // Modbus allows just these two words for a single coil: 0xFF00 on, 0x0000 off.
    return twoWordRequest(address, kWriteCoil, coil, on ? 0xFF00 : 0x0000);
}

Frame writeCoils(std::uint8_t address, std::uint16_t first, std::span<const bool> on)
{
    Frame frame{address, kWriteCoils};
    putWord(frame, first);
    putWord(frame, std::uint16_t(on.size()));
    // Rounds up to whole bytes: 4 coils take one byte, 9 take two.
    const std::size_t count = (on.size() + 7) / 8;
    frame.push_back(std::uint8_t(count));
    for (std::size_t byte = 0; byte < count; ++byte) {
        std::uint8_t bits = 0;
        // The first coil goes in bit 0 of the first byte. Stopping at on.size() leaves the spare
        // high bits zero: four coils on give 0x0F.
        for (std::size_t bit = 0; bit < 8 && byte * 8 + bit < on.size(); ++bit) {
            if (on[byte * 8 + bit])
                bits |= std::uint8_t(1u << bit);
        }
        frame.push_back(bits);
    }
    putCrc(frame);
    return frame;
}

Frame readCoils(std::uint8_t address, std::uint16_t first, std::uint16_t count)
{
    return twoWordRequest(address, kReadCoils, first, count);
}

Frame readRegisters(std::uint8_t address, std::uint16_t first, std::uint16_t count)
{
    return twoWordRequest(address, kReadRegisters, first, count);
}

Frame writeRegister(std::uint8_t address, std::uint16_t reg, std::uint16_t value)
{
    return twoWordRequest(address, kWriteRegister, reg, value);
}

Frame readRelaysRequest(const Board &board, std::uint8_t count)
{
    // Relay 1 is register 1 on a register board but coil 0 on a coil board, hence the two starting
    // points.
    if (board.kind == Kind::Registers)
        return readRegisters(board.address, 1, count);
    return readCoils(board.address, 0, count);
}

std::vector<Frame> switchFrames(const Board &board, std::uint8_t relay, bool on,
                                const std::array<std::uint8_t, 3> &ffLine)
{
    // parseBoard keeps to 1 to 8, but a Board filled in by hand may not; the span over `all` below
    // relies on this upper bound.
    const std::uint8_t relays = std::clamp<std::uint8_t>(board.relays, 1, kRelays);
    if (relay > relays)
        return {};
    const std::uint8_t first = relay == 0 ? 1 : relay;
    const std::uint8_t last = relay == 0 ? relays : relay;
    std::vector<Frame> frames;
    switch (board.kind) {
    case Kind::A0:
        // No all-relays frame is documented for these boards: each relay gets its own.
        for (std::uint8_t n = first; n <= last; ++n) {
            // The frames carry no timing: keeping board.frameGapMs between them is left to whoever
            // sends them.
            const auto frame = a0Frame(n, on);
            frames.emplace_back(frame.begin(), frame.end());
        }
        return frames;
    case Kind::Registers:
        // Register 0 would switch every relay of a bigger board: one write per relay instead.
        for (std::uint8_t n = first; n <= last; ++n)
            frames.push_back(writeRegister(board.address, n, on ? kRegisterOn : kRegisterOff));
        return frames;
    case Kind::Modbus: {
        if (relay != 0)
            return {writeCoil(board.address, std::uint16_t(relay - 1), on)};
        // An array and not a vector<bool>, whose packed bits cannot be viewed as a span of bool.
        // Only the first `relays` entries are sent.
        std::array<bool, kRelays> all{};
        all.fill(on);
        return {writeCoils(board.address, 0, std::span<const bool>(all.data(), relays))};
    }
    case Kind::Ff:
        break;
    }
    // The operator's bytes go out unchanged; `relay` has only decided whether there is a line at
    // all, and `on` plays no part.
    return {Frame(ffLine.begin(), ffLine.end())};
}

namespace {

// The answer frame at the start of `rest`, echo already skipped.
Answer frameAnswer(std::span<const std::uint8_t> request, std::span<const std::uint8_t> rest)
{
    Answer answer;
    const std::uint8_t function = request[1];
    const auto length = answerLength(rest);
    if (!length)
        return answer;
    // With an unknown function there is no telling where the frame ends, so all the bytes at hand
    // count as used.
    if (*length == 0) {
        answer.status = Answer::Status::Malformed;
        answer.used = rest.size();
        return answer;
    }
    if (rest.size() < *length)
        return answer;
    const auto frame = rest.first(*length);
    // Set before the checks, so that a caller can step over the frame even when it turns out to be
    // wrong.
    answer.used = *length;
    answer.from = frame[0];
    // The CRC comes before the address and function checks, since in a damaged frame neither of
    // those bytes means anything.
    if (!crcHolds(frame)) {
        answer.status = Answer::Status::BadCrc;
        return answer;
    }
    if (frame[0] != request[0]) {
        answer.status = Answer::Status::OtherAddress;
        return answer;
    }
    if (frame[1] == (function | kExceptionBit)) {
        answer.status = Answer::Status::Exception;
        answer.exception = frame[2];
        return answer;
    }
    // Stands unless one of the branches below finds the answer to match.
    answer.status = Answer::Status::Malformed;
    if (frame[1] != function)
        return answer;
    if (function == kWriteCoil || function == kWriteRegister) {
        // The answer repeats the request exactly.
        if (std::equal(frame.begin(), frame.end(), request.begin(), request.end()))
            answer.status = Answer::Status::Ok;
    } else if (function == kWriteCoils) {
        // Address, function, first coil and count as asked.
        if (request.size() >= 6 && std::equal(frame.begin(), frame.begin() + 6, request.begin()))
            answer.status = Answer::Status::Ok;
    } else if (function == kReadCoils && request.size() >= 6) {
        const std::size_t count = std::size_t(request[4]) << 8 | request[5];
        // The answer does not say how many coils it holds, so the count comes from the request and
        // the byte count has to fit it. As the frame's length was worked out from that same byte,
        // the loop stays inside the frame.
        if (frame[2] == (count + 7) / 8) {
            for (std::size_t coil = 0; coil < count; ++coil)
                answer.coils.push_back((frame[3 + coil / 8] >> (coil % 8)) & 1);
            answer.status = Answer::Status::Ok;
        }
    } else if (function == kReadRegisters && request.size() >= 6) {
        const std::size_t count = std::size_t(request[4]) << 8 | request[5];
        if (frame[2] == count * 2) {
            // Each register is two bytes, high first, from the fourth byte on. Only the value 1 is
            // on; any other reads as off.
            for (std::size_t reg = 0; reg < count; ++reg)
                answer.coils.push_back((frame[3 + 2 * reg] << 8 | frame[4 + 2 * reg]) == 1);
            answer.status = Answer::Status::Ok;
        }
    }
    return answer;
}

} // namespace

Answer parseAnswer(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                   bool expectEcho)
{
    // frameAnswer reads the request's address and function without checking that they are there. A
    // request this short gets the default Incomplete.
    if (request.size() < 4)
        return {};
    const std::uint8_t function = request[1];
    // An adapter that hears its own transmission hands the request back first. A write of one
    // coil or register is answered with its own bytes: only an adapter known to echo sends them
    // twice.
    if ((function != kWriteCoil && function != kWriteRegister) || expectEcho) {
        const std::size_t have = std::min(received.size(), request.size());
        // Compares as much as both have. With nothing received this is trivially true, and the
        // result below is Incomplete.
        if (std::equal(request.begin(), request.begin() + std::ptrdiff_t(have), received.begin())) {
            if (have == request.size()) {
                Answer answer = frameAnswer(request, received.subspan(have));
                // Set even while the answer itself is still on its way. `used` takes in the echo
                // only once there is a verdict: an 8-byte read request and its 6-byte answer make
                // 14.
                answer.echoed = true;
                if (answer.status != Answer::Status::Incomplete)
                    answer.used += have;
                return answer;
            }
            // A part of the request: its echo coming in, or an answer that begins as it does
            // (a write of several coils), taken once it is whole and its CRC holds.
            Answer answer = frameAnswer(request, received);
            // A half-arrived echo can pass for a finished frame. The first five bytes of a coil
            // read from coil 0, 01 01 00 00 00, look like an answer with no data, so a wrong CRC
            // or form here means waiting, not failure.
            if (answer.status != Answer::Status::Incomplete &&
                answer.status != Answer::Status::BadCrc &&
                answer.status != Answer::Status::Malformed)
                return answer;
            return {};
        }
    }
    // The bytes differ from the request, or it is a write of one coil or register with no echo
    // expected, where the request's own bytes are taken as the answer.
    return frameAnswer(request, received);
}

std::string exceptionText(std::uint8_t code)
{
    switch (code) {
    case 1:
        return "illegal function";
    case 2:
        return "illegal data address";
    case 3:
        return "illegal data value";
    case 4:
        return "slave device failure";
    case 5:
        return "acknowledge";
    case 6:
        return "slave device busy";
    default:
        return "exception " + std::to_string(code);
    }
}

std::optional<Kind> proposedKind(std::uint16_t vendor, std::uint16_t product)
{
    if (vendor == 0x1a86 && product == 0x7523)
        return Kind::A0;
    // Any product of this vendor will do, unlike the CH340 above, which is matched by product as
    // well.
    if (vendor == 0x0403)
        return Kind::Ff;
    return std::nullopt;
}

} // namespace tervalo::board
