// SPDX-License-Identifier: MIT
#pragma once
// The kinds of relay board Tervalo speaks to, and the bytes that switch each: bytes in, bytes
// out, no I/O. Every program frames its lines here; the port layer writes and reads them.
//
//   ff      three bytes 255 N S, S 1 on or 0 off, N 0 for all relays (FTDI boards)
//   a0      four bytes A0 N S C, C = (A0 + N + S) mod 256, N 1 to 8 (CH340 boards); "all" is
//           the eight relays' frames in turn
//   modbus  Modbus RTU, relay N is coil N-1: function 05 writes one coil, 0F writes several,
//           01 reads them; every frame ends with the CRC-16, and every write is answered
//   modbus-reg  Modbus RTU register boards (R4D3B16, R413D08): relay N is holding register N,
//           06 writes 0x0100 on and 0x0200 off, 03 reads (1 on); "all" is a write per relay,
//           never register 0, which would switch relays 9 and up of a bigger board too
//
// Every board has 1 to 8 relays (8 unless said): "all" is the board's relays, and a relay past
// them is absent. A bigger board (16, 32 relays) is driven as an eight-relay board: nothing here
// ever frames a write to relay 9 or up.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervalo::board {

enum class Kind
{
    Ff,
    A0,
    Modbus,
    Registers // a Modbus register board ("modbus-reg")
};

inline constexpr int kRelays = 8; // the most relays a board is driven with
inline constexpr std::uint8_t kDefaultAddress = 1;
inline constexpr std::uint8_t kHighestAddress = 247; // above are reserved by Modbus
// The least time between two a0 frames: CH340 boards are reported to drop a frame that follows
// the one before within a few milliseconds, and to take them 10 ms apart.
inline constexpr std::uint16_t kDefaultFrameGapMs = 10;
inline constexpr std::uint16_t kLongestFrameGapMs = 1000;
// How long a Modbus board has to answer a request unless told otherwise: libmodbus's own
// response timeout (500 ms), which the boards sold as "Modbus RTU relay" are made to meet.
// RS485 gateways and USB adapters with a 16 ms latency timer may need more.
inline constexpr int kDefaultAnswerTimeMs = 500;
inline constexpr int kLeastAnswerTimeMs = 10;
inline constexpr int kLongestAnswerTimeMs = 10000;

struct Board
{
    Kind kind = Kind::Ff;
    std::uint8_t address = kDefaultAddress; // the Modbus slave address; 1 for the other kinds
    std::uint8_t relays = kRelays;          // 1 to kRelays
    std::uint16_t frameGapMs = kDefaultFrameGapMs; // a0: the least time between two frames

    friend bool operator==(const Board &, const Board &) = default;
};

// Whether the board answers every request and can be read (Modbus, coils or registers).
constexpr bool isModbus(Kind kind)
{
    return kind == Kind::Modbus || kind == Kind::Registers;
}

// "ff[:RELAYS]", "a0[:RELAYS[:GAP]]", "modbus[:ADDRESS[:RELAYS]]" or
// "modbus-reg[:ADDRESS[:RELAYS]]", ADDRESS 1 to 247 (default 1), RELAYS 1 to 8 (default 8), GAP
// the a0 frame gap in ms, 0 to 1000 (default 10); case and surrounding blanks do not matter. Empty
// when the text names no board; `why` then says what is wrong.
std::optional<Board> parseBoard(std::string_view text, std::string *why = nullptr);
// The text parseBoard reads back, defaults left out: "ff", "a0:4", "a0:8:20", "modbus",
// "modbus:17", "modbus:1:4", "modbus-reg:2".
std::string boardName(const Board &board);
// The kind's name alone: "ff", "a0", "modbus", "modbus-reg".
std::string kindName(Kind kind);

// A Modbus answer time: "500" or "500ms" (milliseconds), "1.5s" or "2s" (seconds, to the
// millisecond), from kLeastAnswerTimeMs to kLongestAnswerTimeMs; case and surrounding blanks do
// not matter. Empty when the text is none; `why` then says what is wrong.
std::optional<int> parseAnswerTime(std::string_view text, std::string *why = nullptr);

// A board kind or an answer time as read from the store ("Placa", "Raspuns"), where a text that
// names none is no reason to stop: the default (an ff board, kDefaultAnswerTimeMs), and
// `warning` then says what was stored and what is used instead ("stored board kind "modbus:300"
// is not known (…); an ff board is used"), for each program to put in a sentence of its own.
Board storedBoard(std::string_view text, std::string *warning);
int storedAnswerTime(std::string_view text, std::string *warning);

using Frame = std::vector<std::uint8_t>;

// The Modbus CRC-16 (polynomial A001 reflected, starting at FFFF); on the wire low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// The CH340 board's frame for relay 1 to 8.
std::array<std::uint8_t, 4> a0Frame(std::uint8_t relay, bool on);

// Modbus requests, each with its CRC.
Frame writeCoil(std::uint8_t address, std::uint16_t coil, bool on);                    // 05
Frame writeCoils(std::uint8_t address, std::uint16_t first, std::span<const bool> on); // 0F
Frame readCoils(std::uint8_t address, std::uint16_t first, std::uint16_t count);       // 01
Frame readRegisters(std::uint8_t address, std::uint16_t first, std::uint16_t count);   // 03
Frame writeRegister(std::uint8_t address, std::uint16_t reg, std::uint16_t value);     // 06

// A register board's words for 06: relay on, relay off.
inline constexpr std::uint16_t kRegisterOn = 0x0100;
inline constexpr std::uint16_t kRegisterOff = 0x0200;

// The request that reads relays 1 to `count` of a Modbus board (coils 0.., or registers 1..).
Frame readRelaysRequest(const Board &board, std::uint8_t count);

// The frames that switch relay 1 to board.relays (0: all the board's relays) on `board`, in the
// order they go out; none for a relay the board does not have. For ff that is the one line
// `ffLine`, the operator's own bytes; "all" on a Modbus coil board is one 0F of its coils, on an
// a0 or register board a frame per relay.
std::vector<Frame> switchFrames(const Board &board, std::uint8_t relay, bool on,
                                const std::array<std::uint8_t, 3> &ffLine);

// What came back for a Modbus request so far.
struct Answer
{
    enum class Status
    {
        Incomplete,   // wait for more bytes
        Ok,           // the answer the request asks for
        Exception,    // the board refused: `exception` holds its code
        OtherAddress, // a whole frame from another address (`from`)
        BadCrc,       // a whole frame whose CRC is wrong
        Malformed     // a function or length no answer to this request has
    };
    Status status = Status::Incomplete;
    std::size_t used = 0;       // bytes of the input the answer (and any echo before it) took
    bool echoed = false;        // the request itself came back first (an RS485 adapter's echo)
    std::uint8_t exception = 0; // the exception code
    std::uint8_t from = 0;      // the address the frame came from
    std::vector<bool> coils;    // for a read: the relays' states, first first (a register: 1 on)
};

// Reads the answer to `request` at the start of `received`. The request's own bytes at the start
// are an echo and skipped when the answer cannot be the same bytes (a write of several coils, a
// read); for a write of one coil or register, whose answer repeats the request, they are
// skipped when `expectEcho` (the adapter has been seen to echo).
Answer parseAnswer(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                   bool expectEcho = false);

// The text of a Modbus exception code ("illegal data address").
std::string exceptionText(std::uint8_t code);

// The USB adapter a board kind is usually sold with: 1a86:7523 (CH340) proposes a0, an FTDI
// adapter (vendor 0403) ff; others no guess.
std::optional<Kind> proposedKind(std::uint16_t vendor, std::uint16_t product);

} // namespace tervalo::board
