// SPDX-License-Identifier: MIT
#pragma once
// A failure as the operator sees it: a number and a description. Every routine that can fail
// hands one of these back instead of throwing, so that no failure can escape an event handler.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tervalo {

struct RuntimeError
{
    std::int32_t number = 0;
    std::string description;

    friend bool operator==(const RuntimeError &, const RuntimeError &) = default;
};

// The outcome of an operation that gives no value: empty on success.
using Fault = std::optional<RuntimeError>;

// The numbers an operator can meet. The README lists them with their meaning.
namespace errc {
inline constexpr std::int32_t InvalidArgument = 5; // a command byte outside 0 to 255
inline constexpr std::int32_t Overflow = 6;        // a number too large for its target
inline constexpr std::int32_t InternalError = 51;  // a fault of Tervalo itself
inline constexpr std::int32_t PortUnusable = 8002; // the port number names no usable port
inline constexpr std::int32_t DeviceBusy = 8010;   // held by another program
inline constexpr std::int32_t PermissionDenied = 8011;
inline constexpr std::int32_t PortNotOpen = 8012; // a byte written while the port is closed
inline constexpr std::int32_t SettingsRefused = 8015;
inline constexpr std::int32_t WriteFailed = 8018; // the device was lost or refused the byte
// A line was cut and the bytes that complete it could not be written either: no line is sent.
inline constexpr std::int32_t OutOfStep = 8019;
inline constexpr std::int32_t OpenFailed = 8020;       // any other failure to open
inline constexpr std::int32_t StoreNotWritable = 8030; // the settings store cannot be saved
// The program that holds the device did not take the line before its deadline: not sent.
inline constexpr std::int32_t NotTaken = 8040;
// The holder took the line but its answer never came: whether it went out is not known.
inline constexpr std::int32_t OutcomeUnknown = 8041;
// The holder's connections are all taken by programs it may not drop (watchers, lines on their
// way), or this program holds too many of them: the line was not sent.
inline constexpr std::int32_t TooManyPeers = 8042;
inline constexpr std::int32_t TooManyConnections = 8043;
// A Modbus board's answers: none within the time allowed, one that is no answer to the request
// (cut, wrong length or function, another address), one whose CRC is wrong, and a refusal.
inline constexpr std::int32_t NoAnswer = 8050;
inline constexpr std::int32_t BadAnswer = 8051;
inline constexpr std::int32_t AnswerCrc = 8052;
inline constexpr std::int32_t BoardException = 8053;
// Read back, a relay is not in the state it was last told.
inline constexpr std::int32_t ReadBackDiffers = 8054;
// A line with bytes of its own for a board that is not an ff board.
inline constexpr std::int32_t NotThisBoard = 8055;
// The port number names another device than the one it named when last opened: not opened.
inline constexpr std::int32_t AnotherDevice = 8060;
// The device is the controlling terminal of a session (someone's terminal): not opened.
inline constexpr std::int32_t ControllingTerminal = 8061;
// Read at opening, a Modbus board has fewer relays than its kind says: the rest are absent.
inline constexpr std::int32_t FewerRelays = 8065;
// A relay the board does not have: nothing is sent.
inline constexpr std::int32_t RelayAbsent = 8066;
// Timed lines and relay rules (keeper/): a pulse shorter than the board can take; a relay not
// switched on because another of its interlock group could not be switched off first; relay
// rules that cannot be read; a timed line for a holder that keeps no time.
inline constexpr std::int32_t PulseTooShort = 8070;
inline constexpr std::int32_t InterlockFailed = 8071;
inline constexpr std::int32_t RulesUnusable = 8072;
inline constexpr std::int32_t NotKept = 8073;
} // namespace errc

RuntimeError overflowError();
RuntimeError invalidArgumentError(double value);

// Runs `action`; whatever it throws comes back as an internal error (51) instead of going on up,
// so that the caller can show it and carry on.
template <typename Action> Fault catchInternalError(Action &&action)
{
    try {
        action();
        return std::nullopt;
    } catch (const std::exception &error) {
        return RuntimeError{errc::InternalError, std::string("Internal error: ") + error.what()};
    } catch (...) {
        return RuntimeError{errc::InternalError, "Internal error"};
    }
}

} // namespace tervalo
