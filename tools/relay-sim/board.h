// SPDX-License-Identifier: MIT
#pragma once
// The eight relays of the simulated board and how they are shown.

#include "line_decoder.h"

#include <array>
#include <string>

namespace relaysim {

class Board
{
public:
    void apply(const CommandLine &line);
    // `relay` 1 to 8; others are ignored.
    void set(int relay, bool on);
    bool isOn(int relay) const { return m_on[relay - 1]; }

    // "0 0 1 0 0 0 0 0", relay 1 first.
    std::string digits() const;
    // "relays 1 2 3 4 5 6 7 8: ○ ○ ● ○ ○ ○ ○ ○", or with "[ ]" and "[X]" when `utf8` is false.
    std::string statusLine(bool utf8) const;

private:
    std::array<bool, kRelayCount> m_on{};
};

} // namespace relaysim
