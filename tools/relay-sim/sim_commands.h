// SPDX-License-Identifier: MIT
#pragma once
// --commands: the commands on standard input, read and carried out.

#include "session.h"
#include "sim_options.h"
#include "sim_output.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <unistd.h>

namespace relaysim {

// Commands on standard input, one per line. A line that never ends cannot grow without bound.
class CommandReader
{
public:
    // Reads what is there; false at the end of input. `run` gets each line, or nullopt for one
    // that was too long.
    template <typename Run> bool readSome(Run run)
    {
        char buffer[256];
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0)
            return errno == EINTR || errno == EAGAIN;
        if (count == 0)
            return false;
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                if (m_tooLong)
                    run(std::nullopt);
                else
                    run(std::optional<std::string>(m_line));
                m_line.clear();
                m_tooLong = false;
            } else if (m_line.size() >= kMaxLine) {
                m_tooLong = true;
                m_line.clear();
            } else if (!m_tooLong) {
                m_line += buffer[i];
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kMaxLine = 200;
    std::string m_line;
    bool m_tooLong = false;
};

bool runCommand(const std::optional<std::string> &line, const Options &options, Session &session,
                Display &display, Log &log);

} // namespace relaysim
