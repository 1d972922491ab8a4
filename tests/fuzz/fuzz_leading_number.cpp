// SPDX-License-Identifier: MIT
// The leading-number parse of field texts, and the rounding that turns its result into a port
// number or a byte. Checked against the C library's own conversions.
#include "fuzz_require.h"
#include "numbers.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The longest prefix of `text` (blanks already gone) in the plain decimal form:
// sign, digits with at most one period, then E or e, a sign and digits.
std::string decimalPrefix(const std::string &text)
{
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    std::size_t digits = 0;
    while (at < text.size() && isDigit(text[at]))
        ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && isDigit(text[at]))
            ++at, ++digits;
    }
    if (digits == 0)
        return {};
    std::size_t end = at;
    if (at < text.size() && (text[at] == 'E' || text[at] == 'e')) {
        std::size_t exp = at + 1;
        if (exp < text.size() && (text[exp] == '+' || text[exp] == '-'))
            ++exp;
        if (exp < text.size() && isDigit(text[exp])) {
            while (exp < text.size() && isDigit(text[exp]))
                ++exp;
            end = exp;
        }
    }
    return text.substr(0, end);
}

// "&H"/"&O" with few enough digits that every step is exact.
bool exactRadix(const std::string &text, double *value)
{
    if (text.size() < 2 || text[0] != '&')
        return false;
    const char kind = text[1];
    const int radix = (kind == 'H' || kind == 'h') ? 16 : (kind == 'O' || kind == 'o') ? 8 : 0;
    if (radix == 0)
        return false;
    std::uint64_t exact = 0;
    int count = 0;
    for (std::size_t at = 2; at < text.size(); ++at) {
        const char c = text[at];
        int digit = isDigit(c)               ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : 99;
        if (digit >= radix)
            break;
        if (++count > 13) // 52 bits at most
            return false;
        exact = exact * radix + digit;
    }
    *value = double(exact);
    return true;
}

template <typename T> void checkRounding(double value)
{
    const auto rounded = tervalo::roundHalfEven<T>(value);
    if (!std::isfinite(value)) {
        require(!rounded, "a value that is not finite rounds to nothing");
        return;
    }
    // The default rounding mode of the C library rounds halves to even.
    const long double reference = std::nearbyintl(static_cast<long double>(value));
    const bool fits = reference >= static_cast<long double>(std::numeric_limits<T>::min()) &&
                      reference <= static_cast<long double>(std::numeric_limits<T>::max());
    require(rounded.has_value() == fits, "rounding fails exactly when the result does not fit");
    if (fits)
        require(static_cast<long double>(*rounded) == reference, "rounding gives the reference");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const double value = tervalo::leadingNumber(text);
    require(!std::isnan(value), "the parse never gives NaN");

    std::string packed;
    for (const char c : text) {
        if (!isBlank(c))
            packed += c;
    }
    const double withoutBlanks = tervalo::leadingNumber(packed);
    require(value == withoutBlanks && std::signbit(value) == std::signbit(withoutBlanks),
            "blanks, tabs and line feeds count for nothing wherever they stand");

    double radixValue = 0;
    if (exactRadix(packed, &radixValue)) {
        require(value == radixValue, "&H and &O read whole numbers in their radix");
    } else if (!packed.empty() && packed[0] != '&') {
        const std::string prefix = decimalPrefix(packed);
        const double reference = prefix.empty() ? 0.0 : std::strtod(prefix.c_str(), nullptr);
        if (value != reference) {
            std::fprintf(stderr, "prefix \"%s\": parse %.17g, strtod %.17g\n", prefix.c_str(),
                         value, reference);
        }
        require(value == reference, "a decimal number reads as the nearest double");
    }

    checkRounding<std::int16_t>(value);
    checkRounding<std::int32_t>(value);
    checkRounding<std::uint8_t>(value);
    checkRounding<std::int64_t>(value); // port detection reads registry entries with it
    return 0;
}
