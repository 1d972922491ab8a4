// SPDX-License-Identifier: MIT
#include "board.h"

namespace relaysim {

// Keeps eight on/off states and turns them into text: relay 0 sets them all, 1 to 8 map to index 0
// to 7, and other numbers change nothing.
void Board::apply(const CommandLine &line)
{
    if (line.relay == 0)
        m_on.fill(line.on);
    else if (line.relay >= 1 && line.relay <= kRelayCount)
        m_on[line.relay - 1] = line.on;
}

void Board::set(int relay, bool on)
{
    if (relay >= 1 && relay <= kRelayCount)
        m_on[relay - 1] = on;
}

std::string Board::digits() const
{
    std::string text;
    for (const bool on : m_on) {
        if (!text.empty())
            text += ' ';
        text += on ? '1' : '0';
    }
    return text;
}

std::string Board::statusLine(bool utf8) const
{
    std::string text = "relays 1 2 3 4 5 6 7 8:";
    // The UTF-8 marks bring their own leading blank, while the bracket pairs stand close together
    // and need one blank before the first.
    if (!utf8)
        text += ' ';
    for (const bool on : m_on) {
        if (utf8)
            text += on ? " \u25cf" : " \u25cb";
        else
            text += on ? "[X]" : "[ ]";
    }
    return text;
}

} // namespace relaysim
