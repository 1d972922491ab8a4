// SPDX-License-Identifier: MIT
#pragma once
// The simulator's command line: the board kinds, the options, and reading them.

#include "modbus.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace relaysim {

// Holds the settings of one run and the number reader shared by the command line and the typed
// commands. Options starts with the defaults, parseOptions overwrites what was given, and the
// session and the commands then read from it.
constexpr const char *kProgram = "tervalo-relay-sim";

enum class BoardKind
{
    Ff,
    A0,
    Modbus
};

struct Options
{
    std::optional<fs::path> portMapDir;
    std::optional<int> port;
    BoardKind board = BoardKind::Ff;
    int modbusAddress = 1;
    int modbusRelays = 8;
    bool modbusRegisters = false;
    Fault fault = Fault::None;
    bool commands = false;
    bool printDevice = false;
    std::optional<fs::path> logFile;
    bool verbose = false;
    bool plain = false;
    long lines = 0; // 0: no limit
    bool background = false;
    bool help = false;
    bool version = false;
};

// Accepts only text that is a number to its last character: from_chars stops at the "x" of "12x",
// so the end check fails, though `value` is already 12 by then. Leading blanks and a plus sign are
// refused.
template <typename Number> bool parseNumber(std::string_view text, Number &value)
{
    const auto *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

std::string boardName(const Options &options);
std::optional<std::string> parseOptions(int argc, char **argv, Options &options);

} // namespace relaysim
