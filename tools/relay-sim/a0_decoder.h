// SPDX-License-Identifier: MIT
#pragma once
// Turns the byte stream that reaches a CH340 checksum board into frames of four bytes:
// a0 (start), relay number 1 to 8, state 1 (on) or 0 (off), checksum (a0 + relay + state) mod 256.
//
// Resynchronisation works as for the 255 lines: a byte other than a0 where a frame should start
// is discarded with every byte after it up to the next a0; a wrong relay number, state or
// checksum drops the frame read so far together with that byte; an a0 inside a frame (never a
// valid relay number, state or checksum) drops the frame read so far and starts a new one.

#include "line_decoder.h"

#include <cstdint>
#include <vector>

namespace relaysim {

inline constexpr std::uint8_t kA0Start = 0xa0;

class A0Decoder
{
public:
    ByteOutcome feed(std::uint8_t byte);

    // The bytes of the frame begun but not finished.
    const std::vector<std::uint8_t> &pending() const { return m_pending; }

private:
    ByteOutcome atStart(std::uint8_t byte);
    ByteOutcome dropFrame(std::uint8_t byte, std::string fault);

    std::vector<std::uint8_t> m_pending;
    int m_skipped = 0; // bytes discarded since the last frame start
};

} // namespace relaysim
