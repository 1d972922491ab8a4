// SPDX-License-Identifier: MIT
#pragma once
// What the keeper's files (keeper.cpp, keeper_queue.cpp, keeper_ending.cpp) share: no one else's.

#include "runtime_error.h"

#include <cstdint>

namespace tervalo::keeper::detail {

inline std::uint8_t bit(int relay)
{
    return std::uint8_t(1u << (relay - 1));
}

inline RuntimeError endingError()
{
    return RuntimeError{errc::NotTaken,
                        "The program that holds the device is ending: the line was not sent"};
}

} // namespace tervalo::keeper::detail
