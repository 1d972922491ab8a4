// SPDX-License-Identifier: MIT
#include "sim_commands.h"

#include "line_decoder.h"
#include "modbus.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace relaysim {

namespace {

// Says something to the person at the terminal without mangling the live status line.
void complain(Display &display, const std::string &message)
{
    // The status line is on standard output, so it is in the way only when standard error is a
    // terminal too.
    if (display.isLive() && ::isatty(STDERR_FILENO))
        display.clear();
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::fflush(stderr);
}

// Splits at runs of blanks, so "set 3  on\r" gives "set", "3" and "on"; counting the carriage
// return as a blank lets lines ending in CR LF work.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r", at);
        if (start == std::string::npos)
            break;
        // The last word may have no blank after it; the npos found then is cut down to the line's
        // size, which also ends the loop.
        const auto end = std::min(line.find_first_of(" \t\r", start), line.size());
        result.push_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

} // namespace

// Carries out one command line; false for quit.
bool runCommand(const std::optional<std::string> &line, const Options &options, Session &session,
                Display &display, Log &log)
{
    if (!line) {
        complain(display, "command too long, ignored");
        return true;
    }
    const auto args = words(*line);
    if (args.empty())
        return true;
    // The word count is part of the match, so "quit now" ends up as an unknown command and the run
    // goes on.
    if (args[0] == "quit" && args.size() == 1)
        return false;
    if (args[0] == "fault" && args.size() == 2) {
        const auto fault = parseFault(args[1]);
        if (!fault) {
            complain(display, "fault takes " + faultNames() + ", not '" + args[1] + "'");
        } else if (options.board != BoardKind::Modbus) {
            complain(display, "fault " + args[1] + ": only a Modbus board answers, so --board " +
                                  boardName(options) + " has no faults");
        } else {
            // Counts from the next byte or frame the session handles; an answer already held back
            // in the outbox still goes out as it was.
            session.setFault(*fault);
            log.event("command", "fault " + faultName(*fault));
        }
        return true;
    }
    if (args[0] == "set" && args.size() == 3) {
        int relay = 0;
        if (parseNumber(std::string_view(args[1]), relay) && relay >= 1 && relay <= kRelayCount &&
            (args[2] == "on" || args[2] == "off")) {
            // Logged before the relay is switched, so the log has the command ahead of the "by
            // hand" event it causes.
            log.event("command", "set " + args[1] + " " + args[2]);
            session.setRelay(relay, args[2] == "on");
        } else {
            complain(display, "set takes a relay number from 1 to 8 and on or off, not '" +
                                  args[1] + " " + args[2] + "'");
        }
        return true;
    }
    complain(display,
             "unknown command '" + *line + "'; the commands are fault KIND, set N on|off and quit");
    return true;
}

} // namespace relaysim
