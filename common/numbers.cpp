// SPDX-License-Identifier: MIT
#include "numbers.h"
#include "runtime_error.h"

#include <charconv>
#include <cstdio>

namespace tervalo {

namespace {

// Reads the number at the start of a text and writes numbers back as text, in both directions
// without regard to the locale. leadingNumber looks at the prefix and hands a shared Reader to
// readRadix or readDecimal, which go on from where it stands. The Reader drops ignored characters
// everywhere, so "1 2" reads as 12. The error makers at the end only build the RuntimeError;
// throwing or returning it is left to the caller.
bool isIgnored(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// 99 is above both radixes in use, so the one test against the radix stops at a foreign character
// as well as at an 8 in an octal number.
int digitValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Walks a text while skipping the ignored characters.
class Reader
{
public:
    // From here on m_pos is either at the end or on a character that counts; next() restores this
    // after each step. The Reader only views the text, which must outlive it.
    explicit Reader(std::string_view text) : m_text(text) { skip(); }
    bool atEnd() const { return m_pos >= m_text.size(); }
    // The '\0' at the end is no digit, sign or marker, so callers can compare it without asking
    // atEnd() first.
    char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }
    void next()
    {
        ++m_pos;
        skip();
    }

private:
    void skip()
    {
        while (m_pos < m_text.size() && isIgnored(m_text[m_pos]))
            ++m_pos;
    }
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// "&HFF" gives 15 * 16 + 15 = 255. The sum is a double, so a long number loses its low digits
// instead of wrapping round, and no digits give 0.
double readRadix(Reader &in, int radix)
{
    double value = 0.0;
    while (!in.atEnd() && digitValue(in.peek()) < radix) {
        value = value * radix + digitValue(in.peek());
        in.next();
    }
    return value;
}

double readDecimal(Reader &in)
{
    // Gather the number's characters without the ignored ones, then convert with from_chars,
    // which neither depends on the locale nor loses precision.
    std::string digits;
    // The sign is kept apart because from_chars does not accept a '+'.
    bool negative = false;
    if (in.peek() == '+' || in.peek() == '-') {
        negative = in.peek() == '-';
        in.next();
    }
    bool anyDigit = false;
    // "123.4" gives 3, "0.5" gives 0 and "0.005" gives -2.
    long long leadPosition = 0; // position of the first significant digit relative to the point
    bool seenSignificant = false;
    bool seenPoint = false;
    while (!in.atEnd()) {
        const char c = in.peek();
        if (isDigit(c)) {
            anyDigit = true;
            if (c != '0' && !seenSignificant) {
                seenSignificant = true;
            }
            if (!seenPoint && seenSignificant)
                ++leadPosition;
            if (seenPoint && !seenSignificant)
                --leadPosition;
            digits += c;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
            digits += c;
        } else {
            break;
        }
        in.next();
    }
    if (!anyDigit)
        return 0.0;

    long long exponent = 0;
    const char e = in.peek();
    if (e == 'E' || e == 'e') {
        in.next();
        bool expNegative = false;
        if (in.peek() == '+' || in.peek() == '-') {
            expNegative = in.peek() == '-';
            in.next();
        }
        while (isDigit(in.peek())) {
            // Further digits are read but no longer counted, so the exponent stays below 10^10,
            // far beyond the double range yet without overflowing.
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (in.peek() - '0');
            in.next();
        }
        if (expNegative)
            exponent = -exponent;
    }
    // For "12E" no exponent is added, and the number reads as 12.
    if (exponent != 0) {
        digits += 'e';
        digits += std::to_string(exponent);
    }

    double value = 0.0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                        std::chars_format::general);
    // from_chars reports too large and too small alike and leaves value unset. The power of ten
    // tells them apart: "1e400" has 1 + 400 and gives infinity, "0.001e-400" has -2 - 400 and
    // gives 0.
    if (result.ec == std::errc::result_out_of_range)
        value = (leadPosition + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

} // namespace

double leadingNumber(std::string_view text)
{
    Reader in(text);
    if (in.peek() == '&') {
        in.next();
        const char kind = in.peek();
        if (kind == 'H' || kind == 'h') {
            in.next();
            return readRadix(in, 16);
        }
        if (kind == 'O' || kind == 'o') {
            in.next();
            return readRadix(in, 8);
        }
        // An '&' without H or O after it is no number.
        return 0.0;
    }
    return readDecimal(in);
}

std::string generalNumberForm(double value)
{
    // Negative zero ends here too, and so is never written as "-0".
    if (value == 0.0 || std::isnan(value))
        return "0";
    // An infinity is written as the largest double of its sign, so the text is always a number.
    if (std::isinf(value))
        value = std::copysign(std::numeric_limits<double>::max(), value);
    // 15 digits with sign, point, leading zeros or exponent take fewer than 30 characters, so
    // to_chars cannot run out of room.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    std::string text(buffer, result.ptr);
    // to_chars writes "1e+15"; the exponent marker is written in capitals as the parse reads it.
    for (char &c : text) {
        if (c == 'e')
            c = 'E';
    }
    return text;
}

RuntimeError overflowError()
{
    return {errc::Overflow, "Overflow: the number is too large for its use"};
}

RuntimeError invalidArgumentError(double value)
{
    return {errc::InvalidArgument,
            "Invalid argument: " + generalNumberForm(value) + " is not a byte value (0 to 255)"};
}

} // namespace tervalo
