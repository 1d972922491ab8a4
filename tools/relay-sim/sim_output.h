// SPDX-License-Identifier: MIT
#pragma once
// What the simulator shows and logs: the relays on standard output, the log of every byte, and
// the clocks they go by.

#include "board.h"
#include "line_decoder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace relaysim {

void writeOut(std::FILE *stream, const std::string &text);
long long monotonicMs();
std::string timeNow();

// The relays on standard output: one line redrawn in place on a terminal, a line per command
// line elsewhere.
class Display
{
public:
    Display(bool live, bool utf8) : m_live(live), m_utf8(utf8) {}
    bool isLive() const { return m_live; }

    void show(const Board &board, long lines, long badBytes, const std::string &last)
    {
        if (m_live) {
            std::string text = "\r" + board.statusLine(m_utf8) + "  lines " +
                               std::to_string(lines) + ", bad bytes " + std::to_string(badBytes);
            if (!last.empty())
                text += ", last: " + last;
            if (m_drawn && text == m_shown)
                return;
            writeOut(stdout, text + "\033[K");
            m_shown = text;
            m_drawn = true;
        } else {
            writeOut(stdout, board.statusLine(m_utf8) + "  line " + std::to_string(lines) + ": " +
                                 last + "\n");
        }
    }
    // A change that came from elsewhere than the line, such as a relay set by hand.
    void showEvent(const Board &board, long lines, long badBytes, const std::string &what)
    {
        if (m_live)
            show(board, lines, badBytes, what);
        else
            writeOut(stdout, board.statusLine(m_utf8) + "  " + what + "\n");
    }
    // Takes the status line away so that other text can be written to the terminal.
    void clear()
    {
        if (m_live && m_drawn)
            writeOut(stdout, "\r\033[K");
        m_drawn = false;
    }
    // Leaves the status line where it is and moves below it.
    void end()
    {
        if (m_live && m_drawn)
            writeOut(stdout, "\n");
        m_drawn = false;
    }

private:
    bool m_live;
    bool m_utf8;
    bool m_drawn = false;
    std::string m_shown;
};

class Log
{
public:
    ~Log()
    {
        if (m_file)
            std::fclose(m_file);
    }

    bool open(const fs::path &file, std::string &error)
    {
        m_file = std::fopen(file.c_str(), "we");
        if (!m_file)
            error = "cannot write the log " + file.string() + ": " + std::strerror(errno);
        return m_file != nullptr;
    }
    // Log lines on standard error; `display` is cleared around them when both share a terminal.
    void alsoToStderr(Display *display)
    {
        m_stderr = true;
        m_display = display;
    }

    void byte(std::uint8_t value, const std::string &note)
    {
        write(hex(value) + (note.empty() ? "" : "  " + note));
    }
    void event(const std::string &kind, const std::string &text) { write(kind + ": " + text); }

private:
    void write(const std::string &text)
    {
        const std::string line = timeNow() + " " + text + "\n";
        if (m_file)
            writeOut(m_file, line);
        if (m_stderr) {
            const bool shared = m_display && m_display->isLive() && ::isatty(STDERR_FILENO);
            if (shared)
                m_display->clear();
            writeOut(stderr, line);
        }
    }

    std::FILE *m_file = nullptr;
    bool m_stderr = false;
    Display *m_display = nullptr;
};

} // namespace relaysim
