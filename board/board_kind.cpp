// SPDX-License-Identifier: MIT
#include "board_kind.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tervalo::board {

namespace {

// Builds the bytes that switch relays on three kinds of board and reads the answers Modbus boards
// send back. Text becomes a Board through parseBoard, switchFrames turns that Board and a relay
// number into frames, and for Modbus the caller passes the request with the bytes received so far
// to parseAnswer. That function deals with an echoed request and leaves the frame itself to
// frameAnswer, which sizes it with answerLength before checking it. Nothing is kept between calls,
// so the caller holds the receive buffer and calls again with more bytes while the status is
// Incomplete.
constexpr std::uint8_t kA0Header = 0xA0;
constexpr std::uint8_t kReadCoils = 0x01;
constexpr std::uint8_t kWriteCoil = 0x05;
constexpr std::uint8_t kWriteCoils = 0x0F;
constexpr std::uint8_t kExceptionBit = 0x80;

std::string lowered(std::string_view text)
{
    // The cast matters: isspace is undefined for a negative char, which a byte above 7F can be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// High byte first, as Modbus sends addresses and counts; the CRC alone goes the other way round,
// in putCrc.
void putWord(Frame &frame, std::uint16_t word)
{
    frame.push_back(std::uint8_t(word >> 8));
    frame.push_back(std::uint8_t(word & 0xff));
}

// Must be the last step of building a frame, since the CRC covers the bytes already in it.
void putCrc(Frame &frame)
{
    const std::uint16_t crc = crc16(frame);
    frame.push_back(std::uint8_t(crc & 0xff));
    frame.push_back(std::uint8_t(crc >> 8));
}

bool crcHolds(std::span<const std::uint8_t> frame)
{
    // Keeps size() - 2 below from wrapping round, and asks for at least one byte ahead of the CRC.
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
    // Address, function, code and two CRC bytes make 5, whichever function was refused.
    if (got & kExceptionBit)
        return 5;
    if (got == kReadCoils) {
        if (bytes.size() < 3)
            return std::nullopt;
        // The third byte counts the data bytes: eight coils need one, so the frame is 5 + 1 = 6
        // bytes.
        return 5 + std::size_t(bytes[2]);
    }
    if (got == kWriteCoil || got == kWriteCoils)
        return 8;
    return 0; // no answer of any request here has this function
}

} // namespace

std::optional<Board> parseBoard(std::string_view text, std::string *why)
{
    const std::string name = lowered(text);
    if (name == "ff")
        return Board{Kind::Ff, kDefaultAddress};
    if (name == "a0")
        return Board{Kind::A0, kDefaultAddress};
    if (name == "modbus")
        return Board{Kind::Modbus, kDefaultAddress};
    if (name.starts_with("modbus:")) {
        // A view into `name`, which has to outlive it.
        const std::string_view digits = std::string_view(name).substr(7);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars takes no sign or blank and stops at the first non-digit, so `end` must reach
        // the end of the text: "modbus:17x" is refused, as are "modbus:", "modbus:0" and
        // "modbus:248".
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
            value >= 1 && value <= kHighestAddress)
            return Board{Kind::Modbus, std::uint8_t(value)};
        if (why)
            *why = "a Modbus address is a whole number from 1 to 247";
        return std::nullopt;
    }
    if (why)
        *why = "the board kinds are ff, a0 and modbus[:ADDRESS]";
    return std::nullopt;
}

std::string boardName(const Board &board)
{
    switch (board.kind) {
    case Kind::A0:
        return "a0";
    case Kind::Modbus:
        return board.address == kDefaultAddress ? "modbus"
                                                : "modbus:" + std::to_string(board.address);
    case Kind::Ff:
        break;
    }
    return "ff";
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        // One step per bit, lowest first: the bit shifted out decides whether the polynomial is
        // mixed in.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

// Relay 3 on gives A0 03 01 A4; the cast keeps the sum modulo 256.
std::array<std::uint8_t, 4> a0Frame(std::uint8_t relay, bool on)
{
    const std::uint8_t state = on ? 1 : 0;
    return {kA0Header, relay, state, std::uint8_t(kA0Header + relay + state)};
}

Frame writeCoil(std::uint8_t address, std::uint16_t coil, bool on)
{
    Frame frame{address, kWriteCoil};
    putWord(frame, coil);
    // Modbus spells the state of a single coil as a whole word, FF00 or 0000.
    putWord(frame, on ? 0xFF00 : 0x0000);
    putCrc(frame);
    return frame;
}

Frame writeCoils(std::uint8_t address, std::uint16_t first, std::span<const bool> on)
{
    Frame frame{address, kWriteCoils};
    putWord(frame, first);
    putWord(frame, std::uint16_t(on.size()));
    const std::size_t count = (on.size() + 7) / 8;
    frame.push_back(std::uint8_t(count));
    for (std::size_t byte = 0; byte < count; ++byte) {
        std::uint8_t bits = 0;
        // The lowest bit of the first byte is the first coil. With ten coils the second byte takes
        // two, and its upper six bits stay 0.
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
    Frame frame{address, kReadCoils};
    putWord(frame, first);
    putWord(frame, count);
    putCrc(frame);
    return frame;
}

std::vector<Frame> switchFrames(const Board &board, std::uint8_t relay, bool on,
                                const std::array<std::uint8_t, 3> &ffLine)
{
    // An empty result means there is no such relay, so nothing is to be sent.
    if (relay > kRelays)
        return {};
    switch (board.kind) {
    case Kind::A0: {
        // No all-relays frame is documented for these boards: each relay gets its own.
        std::vector<Frame> frames;
        const std::uint8_t first = relay == 0 ? 1 : relay;
        const std::uint8_t last = relay == 0 ? kRelays : relay;
        for (std::uint8_t n = first; n <= last; ++n) {
            const auto frame = a0Frame(n, on);
            frames.emplace_back(frame.begin(), frame.end());
        }
        return frames;
    }
    case Kind::Modbus: {
        if (relay != 0)
            return {writeCoil(board.address, std::uint16_t(relay - 1), on)};
        std::array<bool, kRelays> all{};
        all.fill(on);
        return {writeCoils(board.address, 0, all)};
    }
    case Kind::Ff:
        break;
    }
    // `relay` and `on` play no part here beyond the range check; the bytes go out as given.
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
    if (*length == 0) {
        answer.status = Answer::Status::Malformed;
        answer.used = rest.size();
        return answer;
    }
    if (rest.size() < *length)
        return answer;
    const auto frame = rest.first(*length);
    // Set before the checks, so that a frame rejected below still tells the caller how many bytes
    // it took.
    answer.used = *length;
    answer.from = frame[0];
    // The CRC comes before the address, because in a damaged frame the address byte may itself be
    // wrong.
    if (!crcHolds(frame)) {
        answer.status = Answer::Status::BadCrc;
        return answer;
    }
    if (frame[0] != request[0]) {
        answer.status = Answer::Status::OtherAddress;
        return answer;
    }
    // A refused function 05 comes back as 85, with the reason in the third byte.
    if (frame[1] == (function | kExceptionBit)) {
        answer.status = Answer::Status::Exception;
        answer.exception = frame[2];
        return answer;
    }
    // Malformed stands unless one of the branches below finds the frame matching the request.
    answer.status = Answer::Status::Malformed;
    if (frame[1] != function)
        return answer;
    if (function == kWriteCoil) {
        // The answer repeats the request exactly.
        if (std::equal(frame.begin(), frame.end(), request.begin(), request.end()))
            answer.status = Answer::Status::Ok;
    } else if (function == kWriteCoils) {
        // Address, function, first coil and count as asked.
        if (request.size() >= 6 && std::equal(frame.begin(), frame.begin() + 6, request.begin()))
            answer.status = Answer::Status::Ok;
    } else if (function == kReadCoils && request.size() >= 6) {
        const std::size_t count = std::size_t(request[4]) << 8 | request[5];
        // This match also bounds the loop: coil / 8 stays within the data bytes. A data byte of 05
        // for eight coils reads as coils 0 and 2 on.
        if (frame[2] == (count + 7) / 8) {
            for (std::size_t coil = 0; coil < count; ++coil)
                answer.coils.push_back((frame[3 + coil / 8] >> (coil % 8)) & 1);
            answer.status = Answer::Status::Ok;
        }
    }
    return answer;
}

} // namespace

Answer parseAnswer(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                   bool expectEcho)
{
    // Covers the reads of request[1] here and in frameAnswer; the result is an Incomplete answer.
    if (request.size() < 4)
        return {};
    const std::uint8_t function = request[1];
    // An adapter that hears its own transmission hands the request back first. A write of one
    // coil is answered with its own bytes: only an adapter known to echo sends them twice.
    if (function != kWriteCoil || expectEcho) {
        // Compares only what has arrived, so an empty or partial input counts as a possible echo.
        const std::size_t have = std::min(received.size(), request.size());
        if (std::equal(request.begin(), request.begin() + std::ptrdiff_t(have), received.begin())) {
            if (have == request.size()) {
                Answer answer = frameAnswer(request, received.subspan(have));
                answer.echoed = true;
                // While Incomplete, `used` stays 0, so the echo remains in the buffer and is
                // matched again on the next call.
                if (answer.status != Answer::Status::Incomplete)
                    answer.used += have;
                return answer;
            }
            // A part of the request: its echo coming in, or an answer that begins as it does
            // (a write of several coils), taken once it is whole and its CRC holds.
            Answer answer = frameAnswer(request, received);
            // These three may only mean that an echo is cut short. A ten-byte request to write
            // eight coils has, after eight bytes, the length of an answer, and its seventh and
            // eighth bytes are tested as a CRC.
            if (answer.status != Answer::Status::Incomplete &&
                answer.status != Answer::Status::BadCrc &&
                answer.status != Answer::Status::Malformed)
                return answer;
            return {};
        }
    }
    // Reached when the input departs from the request, or for a write of one coil with no echo
    // expected.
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
    // Any product of this vendor will do; the CH340 above needs both numbers to match.
    if (vendor == 0x0403)
        return Kind::Ff;
    return std::nullopt;
}

} // namespace tervalo::board
