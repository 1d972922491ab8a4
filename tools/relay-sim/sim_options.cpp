// SPDX-License-Identifier: MIT
#include "sim_options.h"

#include <utility>

namespace relaysim {

namespace {

// Turns the command line into an Options and a board choice back into text. parseOptions walks the
// arguments once, storing each value as it is checked, and hands board names to parseBoard; both
// return nullopt for success or a message for the first problem. Rules that join several options
// wait until the walk is over. On failure the options keep whatever was stored before the problem,
// so they are not to be used then.
std::optional<std::string> parseBoard(std::string_view value, Options &options)
{
    if (value == "ff" || value == "a0") {
        options.board = value == "ff" ? BoardKind::Ff : BoardKind::A0;
        return std::nullopt;
    }
    // The colon belongs to the prefix, so a name that merely begins alike, such as "modbus-regs",
    // matches neither kind and gets the general message at the end.
    const bool registers = value == "modbus-reg" || value.starts_with("modbus-reg:");
    if (registers || value == "modbus" || value.starts_with("modbus:")) {
        options.board = BoardKind::Modbus;
        options.modbusRegisters = registers;
        const std::string_view kind = registers ? "modbus-reg" : "modbus";
        if (value == kind)
            return std::nullopt;
        auto rest = value.substr(kind.size() + 1);
        // For "modbus:5:4" the rest is "5:4" and the address "5". Without a second colon find
        // gives npos, and substr then takes the whole rest.
        const auto address = rest.substr(0, rest.find(':'));
        if (!parseNumber(address, options.modbusAddress) || options.modbusAddress < 1 ||
            options.modbusAddress > 247)
            return "--board " + std::string(kind) +
                   ":ADDRESS takes an address from 1 to 247, not '" + std::string(address) + "'";
        // Equal sizes mean no colon followed the address, so the relay count stays as it was. With
        // "modbus:5:" the sizes differ, and the empty count is refused by parseNumber.
        if (address.size() == rest.size())
            return std::nullopt;
        rest = rest.substr(address.size() + 1);
        if (!parseNumber(rest, options.modbusRelays) || options.modbusRelays < 1 ||
            options.modbusRelays > 8)
            return "--board " + std::string(kind) + ":ADDRESS:RELAYS takes 1 to 8 relays, not '" +
                   std::string(rest) + "'";
        return std::nullopt;
    }
    return "--board takes ff, a0, modbus[:ADDRESS[:RELAYS]] or modbus-reg[:ADDRESS[:RELAYS]], "
           "not '" +
           std::string(value) + "'";
}

} // namespace

std::string boardName(const Options &options)
{
    switch (options.board) {
    case BoardKind::Ff:
        return "ff";
    case BoardKind::A0:
        return "a0";
    case BoardKind::Modbus:
        // Written the way parseBoard reads it: address 5 with 4 relays gives "modbus:5:4", with
        // the usual 8 just "modbus:5".
        return (options.modbusRegisters ? "modbus-reg:" : "modbus:") +
               std::to_string(options.modbusAddress) +
               (options.modbusRelays == 8 ? "" : ":" + std::to_string(options.modbusRelays));
    }
    // Reached only if the value is none of the enumerators; the switch has no default case, and
    // the function must return something.
    return "ff";
}

// Fills `options`, or gives the reason the command line is wrong.
std::optional<std::string> parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        // Only the first equals sign splits, so "--log=a=b" names the file "a=b". Short options
        // are not split: "-h=1" stays whole and is unknown.
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
            inlineValue = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        const auto takesValue = arg == "--port-map" || arg == "--port" || arg == "--log" ||
                                arg == "--lines" || arg == "--board" || arg == "--fault";
        std::string_view value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < argc) {
                // Takes the next argument whatever it looks like and steps over it: "--log
                // --plain" logs to a file named "--plain" and does not turn on plain output.
                value = argv[++i];
            } else {
                return std::string(arg) + " needs a value";
            }
        } else if (inlineValue) {
            // Comes before the names are compared, so an unknown option with a value, such as
            // "--foo=1", gets this message too.
            return std::string(arg) + " takes no value";
        }

        if (arg == "--port-map") {
            if (value.empty())
                return std::string("--port-map needs a folder");
            options.portMapDir = fs::path(value);
        } else if (arg == "--port") {
            int port = 0;
            if (!parseNumber(value, port) || port < 1 || port > 255)
                return "--port takes a number from 1 to 255, not '" + std::string(value) + "'";
            options.port = port;
        } else if (arg == "--log") {
            if (value.empty())
                return std::string("--log needs a file name");
            options.logFile = fs::path(value);
        } else if (arg == "--lines") {
            long lines = 0;
            if (!parseNumber(value, lines) || lines < 1)
                return "--lines takes a number of 1 or more, not '" + std::string(value) + "'";
            options.lines = lines;
        } else if (arg == "--board") {
            if (const auto problem = parseBoard(value, options))
                return problem;
        } else if (arg == "--fault") {
            const auto fault = parseFault(value);
            if (!fault)
                return "--fault takes " + faultNames() + ", not '" + std::string(value) + "'";
            options.fault = *fault;
        } else if (arg == "--commands") {
            options.commands = true;
        } else if (arg == "--print-device") {
            options.printDevice = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--background") {
            options.background = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            return "unknown option '" + std::string(arg) + "'";
        }
    }
    // Checked after the loop so that the order of the options does not matter: "--fault crc
    // --board modbus" is as good as the other way round.
    if (options.port && !options.portMapDir)
        return std::string("--port needs --port-map");
    if (options.fault != Fault::None && options.board != BoardKind::Modbus)
        return "--fault " + faultName(options.fault) + " needs --board modbus";
    // A run in the background has no standard input or output of its own.
    if (options.background) {
        // The first conflict in this order is the one reported, whatever order the options were
        // given in.
        for (const auto &[given, name] : {std::pair{options.commands, "--commands"},
                                          std::pair{options.printDevice, "--print-device"},
                                          std::pair{options.verbose, "--verbose"}}) {
            if (given)
                return std::string("--background cannot be given with ") + name;
        }
    }
    return std::nullopt;
}

} // namespace relaysim
