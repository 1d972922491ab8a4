// SPDX-License-Identifier: MIT
#pragma once
// Reading numbers out of field texts and writing them back. Plain standard C++: the port
// detection routines use it too, and they also build for Windows without Qt.

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tervalo {

// Reads the number a text starts with. Blanks, tabs and line feeds count for nothing wherever
// they stand; then an optional sign, decimal digits with at most one period and an optional
// exponent, or "&H"/"&O" with hexadecimal/octal digits. Reading stops at the first character
// that does not fit, and a text with no leading number gives 0. The period is the decimal
// separator whatever the locale. A magnitude beyond the double range gives an infinity.
double leadingNumber(std::string_view text);

// Rounds to the nearest integer, halves to the even neighbour. Empty when the result does not
// fit T (the caller reports the overflow error).
template <std::integral T> std::optional<T> roundHalfEven(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    double whole = std::floor(value);
    const double rest = value - whole;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    // The bounds as exact doubles: the lowest value is 0 or a power of two, and one past the
    // highest is 2^digits (the highest itself may not be representable, as for 64 bits).
    if (whole < static_cast<double>(std::numeric_limits<T>::min()) ||
        whole >= std::ldexp(1.0, std::numeric_limits<T>::digits))
        return std::nullopt;
    return static_cast<T>(whole);
}

// The general number form: at most 15 significant digits, no trailing zeros, no group
// separators, a leading minus for negative values, whole numbers below 1E+15 without a
// fraction, an exponent (1E+15, 1E-05) for very large or very small values. The decimal
// separator is always a period, so that leadingNumber reads the text back to the same value.
std::string generalNumberForm(double value);

} // namespace tervalo
