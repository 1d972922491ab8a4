// SPDX-License-Identifier: MIT
#include "line_decoder.h"

namespace relaysim {

namespace {

// Decodes a stream one byte at a time into three-byte commands and holds the text helpers that
// other code uses for commands and hex. The size of m_pending is the decoder's state: 0 awaits the
// header, 1 the relay number, 2 the state. A refused byte goes through dropLine, and m_skipped
// carries the discarded count over to atHeader, which reports it when the next 255 comes.
std::string bytesWord(int count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

} // namespace

std::string describe(const CommandLine &line)
{
    const char *state = line.on ? " on" : " off";
    if (line.relay == 0)
        return std::string("all relays") + state;
    return "relay " + std::to_string(line.relay) + state;
}

std::string hex(std::uint8_t byte)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half comes first: 164 is 10 * 16 + 4 and gives "a4".
    return {kDigits[byte >> 4], kDigits[byte & 0x0f]};
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
    std::string text;
    for (const auto byte : bytes) {
        if (!text.empty())
            text += ' ';
        text += hex(byte);
    }
    return text;
}

ByteOutcome LineDecoder::feed(std::uint8_t byte)
{
    switch (m_pending.size()) {
    case 0:
        return atHeader(byte);
    case 1:
        if (byte == kHeader)
            return dropLine(byte, "255 where the relay number belongs, line " + hex(m_pending) +
                                      " cut short");
        // Only the upper end is tested, since 0 is valid and means all relays. The 255 was handled
        // before, so that it starts a new line instead of being dropped.
        if (byte > kRelayCount)
            return dropLine(byte, "relay number " + std::to_string(byte) + " is above 8");
        m_pending.push_back(byte);
        return {};
    default:
        if (byte == kHeader)
            return dropLine(byte,
                            "255 where the state belongs, line " + hex(m_pending) + " cut short");
        if (byte > 1)
            return dropLine(byte,
                            "state " + std::to_string(byte) + " is neither 1 (on) nor 0 (off)");
        ByteOutcome outcome;
        // m_pending[1] is the relay number; the header at index 0 is no longer needed. Clearing
        // afterwards makes the next byte a header again.
        outcome.line = CommandLine{m_pending[1], byte == 1};
        m_pending.clear();
        return outcome;
    }
}

ByteOutcome LineDecoder::atHeader(std::uint8_t byte)
{
    ByteOutcome outcome;
    if (byte == kHeader) {
        if (m_skipped > 0)
            outcome.resync.push_back("255 starts a new line after " + bytesWord(m_skipped) +
                                     " discarded");
        m_skipped = 0;
        m_pending.assign(1, byte);
        return outcome;
    }
    outcome.fault = "not a header, 255 expected";
    outcome.badBytes = 1;
    // The notice is given for the first stray byte of a run; later ones are merely counted.
    if (m_skipped == 0)
        outcome.resync.push_back("discarding bytes up to the next 255");
    ++m_skipped;
    return outcome;
}

ByteOutcome LineDecoder::dropLine(std::uint8_t byte, std::string fault)
{
    ByteOutcome outcome;
    outcome.fault = std::move(fault);
    // Must be read before the clear. For ff 03 followed by 07 it is 2 here and becomes 3 below,
    // while for ff 03 followed by ff it stays 2.
    outcome.badBytes = static_cast<int>(m_pending.size());
    std::vector<std::uint8_t> dropped = m_pending;
    m_pending.clear();
    if (byte == kHeader) {
        outcome.resync.push_back("dropped " + hex(dropped) + ", this 255 starts a new line");
        m_pending.assign(1, byte);
        return outcome;
    }
    dropped.push_back(byte);
    ++outcome.badBytes;
    outcome.resync.push_back("dropped " + hex(dropped) + ", discarding bytes up to the next 255");
    // Starts the run of discarded bytes with those just dropped, so the next 255 reports them too
    // and atHeader does not repeat the notice.
    m_skipped = outcome.badBytes;
    return outcome;
}

} // namespace relaysim
