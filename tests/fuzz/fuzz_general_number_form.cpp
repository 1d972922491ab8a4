// SPDX-License-Identifier: MIT
// The general number form, the text "PortS" is stored in: read back with the leading-number
// parse it must give the value rounded to 15 significant digits, and writing that again must
// give the same text.
#include "numbers.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition, const char *what, double value, const std::string &form)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n  value %.17g, form \"%s\"\n", what, value,
                     form.c_str());
        std::abort();
    }
}

// The value rounded to 15 significant digits, by the C library.
double roundedTo15(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.14e", value);
    return std::strtod(text, nullptr);
}

void check(double value)
{
    if (std::isnan(value))
        return; // no field text gives one; the form writes 0 for it
    const std::string form = tervalo::generalNumberForm(value);

    int significant = 0;
    bool inExponent = false;
    bool leadingZeros = true;
    for (const char c : form) {
        require(std::strchr("0123456789.E+-", c) != nullptr, "only digits, point, E and signs",
                value, form);
        if (c == 'E')
            inExponent = true;
        if (!inExponent && c >= '1' && c <= '9')
            leadingZeros = false;
        if (!inExponent && c >= '0' && c <= '9' && !leadingZeros)
            ++significant;
    }
    require(significant <= 15, "at most 15 significant digits", value, form);
    const std::size_t point = form.find('.');
    if (point != std::string::npos) {
        const std::size_t end = inExponent ? form.find('E') : form.size();
        require(form[end - 1] != '0' && form[end - 1] != '.', "no trailing zeros", value, form);
    }
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        require(form.find_first_of(".E") == std::string::npos,
                "a whole number below 1E+15 has no fraction and no exponent", value, form);

    // An infinity is written as the largest finite value, which reads back as the infinity.
    const double written = std::isinf(value) ? std::copysign(DBL_MAX, value) : value;
    const double back = tervalo::leadingNumber(form);
    const double expected = roundedTo15(written);
    if (back != expected)
        std::fprintf(stderr, "read back %.17g, expected %.17g\n", back, expected);
    require(back == expected, "the form reads back as the value to 15 digits", value, form);
    require(tervalo::generalNumberForm(back) == form, "writing what was read back gives the form",
            value, form);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The input as a field text, and its first eight bytes as any double at all.
    check(tervalo::leadingNumber(std::string_view(reinterpret_cast<const char *>(data), size)));
    if (size >= sizeof(double)) {
        double raw = 0;
        std::memcpy(&raw, data, sizeof raw);
        check(raw);
    }
    return 0;
}
