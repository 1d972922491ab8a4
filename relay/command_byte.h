// SPDX-License-Identifier: MIT
#pragma once
// The byte that a command field's text stands for: read with the leading-number parse, rounded
// halves to even, and then it must lie in 0 to 255. The window's command lines and the
// command-line companion compute their bytes with it, so both send the same.

#include "runtime_error.h"

#include <QString>

#include <cstdint>
#include <variant>

namespace tervalo {

// The byte, or the failure that keeps it off the wire (6 beyond 32 bits, 5 outside 0 to 255).
std::variant<std::uint8_t, RuntimeError> byteValue(const QString &text);

} // namespace tervalo
