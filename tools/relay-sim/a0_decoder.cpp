// SPDX-License-Identifier: MIT
#include "a0_decoder.h"

namespace relaysim {

namespace {

// Decodes a stream one byte at a time into relay commands, with m_pending holding the frame so far
// and its size telling which field comes next. feed hands the first byte of a frame to atStart and
// any refused byte to dropFrame. Both keep m_skipped, the count of bytes discarded since the last
// frame start, so that the notice of discarding is given once and the next a0 can report the
// total.
std::string bytesWord(int count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

} // namespace

ByteOutcome A0Decoder::feed(std::uint8_t byte)
{
    if (m_pending.empty())
        return atStart(byte);
    // Indexed by the number of bytes already held, 1 to 3; the empty case has returned above.
    static constexpr const char *kPlaces[] = {"", "relay number", "state", "checksum"};
    if (byte == kA0Start)
        return dropFrame(byte, std::string("a0 where the ") + kPlaces[m_pending.size()] +
                                   " belongs, frame " + hex(m_pending) + " cut short");
    switch (m_pending.size()) {
    case 1:
        if (byte == 0 || byte > kRelayCount)
            return dropFrame(byte,
                             "relay number " + std::to_string(byte) + " is not one of 1 to 8");
        m_pending.push_back(byte);
        return {};
    case 2:
        if (byte > 1)
            return dropFrame(byte,
                             "state " + std::to_string(byte) + " is neither 1 (on) nor 0 (off)");
        m_pending.push_back(byte);
        return {};
    default: {
        // For relay 3 on this is a0 + 3 + 1 = a4. Valid sums run from a1 to a9, so a checksum
        // never equals a0 and the test for a0 above cannot refuse a good one.
        const auto expected = static_cast<std::uint8_t>(kA0Start + m_pending[1] + m_pending[2]);
        if (byte != expected)
            return dropFrame(byte,
                             "checksum " + hex(byte) + " is wrong, " + hex(expected) + " expected");
        ByteOutcome outcome;
        outcome.line = CommandLine{m_pending[1], m_pending[2] == 1};
        m_pending.clear();
        return outcome;
    }
    }
}

ByteOutcome A0Decoder::atStart(std::uint8_t byte)
{
    ByteOutcome outcome;
    if (byte == kA0Start) {
        if (m_skipped > 0)
            outcome.resync.push_back("a0 starts a new frame after " + bytesWord(m_skipped) +
                                     " discarded");
        m_skipped = 0;
        m_pending.assign(1, byte);
        return outcome;
    }
    outcome.fault = "not a frame start, a0 expected";
    outcome.badBytes = 1;
    if (m_skipped == 0)
        outcome.resync.push_back("discarding bytes up to the next a0");
    ++m_skipped;
    return outcome;
}

ByteOutcome A0Decoder::dropFrame(std::uint8_t byte, std::string fault)
{
    ByteOutcome outcome;
    outcome.fault = std::move(fault);
    // Counted before m_pending is cleared. An a0 that cuts a frame short is not counted, because
    // it begins the next one.
    outcome.badBytes = static_cast<int>(m_pending.size());
    std::vector<std::uint8_t> dropped = m_pending;
    m_pending.clear();
    if (byte == kA0Start) {
        outcome.resync.push_back("dropped " + hex(dropped) + ", this a0 starts a new frame");
        m_pending.assign(1, byte);
        return outcome;
    }
    dropped.push_back(byte);
    ++outcome.badBytes;
    outcome.resync.push_back("dropped " + hex(dropped) + ", discarding bytes up to the next a0");
    // Not zero, so atStart does not announce the discarding again: after a0 03 02 it is 3, and one
    // more stray byte makes it 4.
    m_skipped = outcome.badBytes;
    return outcome;
}

} // namespace relaysim
