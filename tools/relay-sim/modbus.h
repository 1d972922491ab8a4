// SPDX-License-Identifier: MIT
#pragma once
// A Modbus RTU slave with eight coils (or fewer), relay N being coil N-1: the CRC-16, the framing
// of what arrives, the three functions a relay board has (01 read coils, 05 write single coil,
// 0f write multiple coils) and the faults that can be put into its answers on purpose; or a
// register board, relay N being holding register N (03 read, 06 write).
//
// The CRC is written here rather than taken from Tervalo's own code: the simulator is the
// independent check of the frames Tervalo sends.

#include "board.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relaysim {

using Bytes = std::vector<std::uint8_t>;

// Modbus CRC-16: polynomial 0xa001 (reflected 0x8005), initial value 0xffff.
std::uint16_t modbusCrc(const std::uint8_t *data, std::size_t size);
// Appends the CRC, low byte first as it goes on the wire.
void appendCrc(Bytes &frame);
// True when the last two bytes are the CRC of the ones before.
bool crcMatches(const Bytes &frame);

// Quiet on the line for this long ends whatever frame was begun.
inline constexpr int kSilenceMs = 100;
// How much later than at once the "late" fault sends an answer: twice the time Tervalo waits for
// an answer unless told otherwise.
inline constexpr int kLateMs = 1000;
// The longest frame Modbus RTU allows.
inline constexpr std::size_t kMaxFrame = 256;

enum class Fault
{
    None,
    Crc,
    Exception,
    Silence,
    WrongAddress,
    Short,
    Late,
    Echo
};

std::optional<Fault> parseFault(std::string_view name);
std::string faultName(Fault fault);
// "none, crc, ..., late or echo".
std::string faultNames();

// What one byte (or a silence) did to the frame being read.
struct FrameOutcome
{
    std::optional<Bytes> frame; // a complete frame with a correct CRC
    std::string fault;          // why bytes were dropped; empty when none were
    int badBytes = 0;
};

// Cuts the stream into frames. The length of a frame follows from its function code (01 to 06:
// 8 bytes, 0f and 10: 9 + the byte count); a frame of any other function ends with a silence.
class ModbusFramer
{
public:
    FrameOutcome feed(std::uint8_t byte);
    // The line has been quiet for kSilenceMs: a frame begun and not finished is dropped, unless
    // it is one whose length only a silence tells.
    FrameOutcome silence();

    const Bytes &pending() const { return m_pending; }

private:
    std::optional<std::size_t> expectedLength() const;
    FrameOutcome take(const std::string &why);

    Bytes m_pending;
};

struct Reply
{
    std::string meaning; // "relay 3 on", "read coils 1-8", ...
    Bytes answer;        // with its CRC; empty when none is due
};

class ModbusSlave
{
public:
    // `relays` coils (1 to 8), or with `registers` a register board (R4D3B16 style): relay N is
    // holding register N, 06 writes 0x0100 on and 0x0200 off (register 0 0x0700/0x0800: all),
    // 03 reads 1 for on. A read or write past the last relay is refused (exception 02).
    ModbusSlave(int address, Board &board, int relays = kRelayCount, bool registers = false)
        : m_address(address), m_board(board), m_relays(relays), m_registers(registers)
    {
    }
    int address() const { return m_address; }

    // Acts on a frame whose CRC is right, as `fault` allows, and gives the true answer (the
    // faults that spoil an answer on its way out are spoil()'s part).
    Reply handle(const Bytes &frame, Fault fault);

private:
    Reply exception(const std::string &what, std::uint8_t function, std::uint8_t code,
                    bool broadcast) const;

    Reply handleRegisters(const Bytes &frame, const std::string &what, bool broadcast);

    int m_address;
    Board &m_board;
    unsigned m_relays;
    bool m_registers;
};

// The answer as `fault` sends it: a wrong CRC, another address or its last byte missing.
Bytes spoil(Bytes answer, Fault fault);

} // namespace relaysim
