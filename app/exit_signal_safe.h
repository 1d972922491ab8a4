// SPDX-License-Identifier: MIT
#pragma once
// What the parts of the last switch-off (exit_switch_off*.cpp) share: the mark of a usable off
// line, its time limits, and the clock, pauses and messages that a signal handler may call.
// Private to those files.

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tervalo::signal_safe {

constexpr std::uint32_t kUsable = 1u << 16;
// As long as one byte may take in the window's own writing.
constexpr int kWriteLimitMs = 2000;
// A holder is a local program: all of its part, from connecting to the last answer.
constexpr int kHolderLimitMs = 2000;

#ifndef _WIN32
long long nowMs();
void pauseMs(long ms);

// A line of text put together without the C library's formatting, which a signal handler may
// not call; what does not fit is cut.
class Text
{
public:
    Text &add(const char *text)
    {
        while (*text)
            put(*text++);
        return *this;
    }
    Text &add(const char *text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i)
            put(text[i]);
        return *this;
    }
    Text &number(long long value)
    {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        unsigned long long rest = negative ? 0ull - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
        do {
            digits[count++] = char('0' + rest % 10);
            rest /= 10;
        } while (rest);
        if (negative)
            put('-');
        while (count)
            put(digits[--count]);
        return *this;
    }
    // The system's error, in the words its own message gives for the ones met here.
    Text &error(int code)
    {
        switch (code) {
        case EIO:
            return add("Input/output error");
        case ENXIO:
            return add("No such device or address");
        case ENODEV:
            return add("No such device");
        case ENOENT:
            return add("No such file or directory");
        case EACCES:
            return add("Permission denied");
        case EPERM:
            return add("Operation not permitted");
        case EBUSY:
            return add("Device or resource busy");
        case ENOTTY:
            return add("Inappropriate ioctl for device");
        case ECONNREFUSED:
            return add("Connection refused");
        case ECONNRESET:
            return add("Connection reset by peer");
        case EPIPE:
            return add("Broken pipe");
        case ETIMEDOUT:
            return add("the device accepted nothing for ").number(kWriteLimitMs / 1000).add(" s");
        default:
            return add("error ").number(code);
        }
    }
    const char *text() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    void put(char ch)
    {
        if (m_size + 1 < sizeof m_data) {
            m_data[m_size++] = ch;
            m_data[m_size] = '\0';
        }
    }
    char m_data[768] = {};
    std::size_t m_size = 0;
};

void say(const Text &line);
void addDeviceOf(Text &line, int fd);
#endif

} // namespace tervalo::signal_safe
