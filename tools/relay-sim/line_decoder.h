// SPDX-License-Identifier: MIT
#pragma once
// Turns the byte stream that reaches the board into command lines of three bytes:
// 255 (header), relay number 0 to 8 (0 = all relays), state 1 (on) or 0 (off).
//
// Resynchronisation, so that one lost or stray byte costs at most the line it hit:
//  - a byte other than 255 where a header is expected is discarded, and so is every byte after
//    it up to the next 255;
//  - a relay number above 8 (other than 255) or a state other than 0, 1 (other than 255) drops
//    the line read so far together with that byte; decoding then waits for the next 255;
//  - a 255 as relay number or as state drops the line read so far (it was cut short) and starts
//    a new line with that 255 as its header.
// 255 is never a valid relay number or state, so a 255 always starts a line. Every byte that
// does not end up in a valid line counts as a bad byte.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relaysim {

inline constexpr std::uint8_t kHeader = 255;
inline constexpr int kRelayCount = 8;

struct CommandLine
{
    int relay = 0; // 1 to 8, or 0 for all relays
    bool on = false;
};

// "relay 3 on", "all relays off".
std::string describe(const CommandLine &line);

// What one byte did to the stream.
struct ByteOutcome
{
    std::optional<CommandLine> line; // the line this byte completed
    std::string fault;               // why the byte or its line was refused; empty when fine
    std::vector<std::string> resync; // how decoding goes on after a fault
    int badBytes = 0;                // bytes given up because of this byte
};

class LineDecoder
{
public:
    ByteOutcome feed(std::uint8_t byte);

    // The bytes of the line begun but not finished.
    const std::vector<std::uint8_t> &pending() const { return m_pending; }

private:
    ByteOutcome atHeader(std::uint8_t byte);
    // Drops the pending bytes (and the offending byte when it is not a header) for `fault`.
    ByteOutcome dropLine(std::uint8_t byte, std::string fault);

    std::vector<std::uint8_t> m_pending;
    int m_skipped = 0; // bytes discarded since the last header
};

// Two-digit lower-case hex, bytes separated by blanks.
std::string hex(std::uint8_t byte);
std::string hex(const std::vector<std::uint8_t> &bytes);

} // namespace relaysim
