// SPDX-License-Identifier: MIT
#pragma once
// The Startup module: finds the COM number of the USB virtual COM port in the serial device map
// ("HARDWARE\DEVICEMAP\SERIALCOMM" under HKEY_LOCAL_MACHINE), whose entries \Device\VCP0,
// \Device\VCP1, ... name the ports of FTDI adapters. Plain standard C++; nothing here throws.

#include "registry_api.h"

#include <cstdint>
#include <string>
#include <variant>

namespace Startup {

// A value read from the registry: nothing, a text (REG_SZ, with its terminating NUL) or a
// 32-bit integer (REG_DWORD).
using RegistryValue = std::variant<std::monostate, std::string, std::int32_t>;

inline constexpr const char *kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr const char *kVcpEntryPrefix = "\\Device\\VCP";

// The port number of the last entry of the unbroken run \Device\VCP0, \Device\VCP1, ... of the
// platform's serial device map; 0 when there is none. Called once at every start.
std::uint8_t FindVcpPort();
std::uint8_t FindVcpPort(const tervalo::reg::Api &api);

// The same scan over any key: the key is opened, read and closed for each entry; entries are
// read from 0 to at most 254 and the scan ends at the first one that is missing or does not
// give a port number from 1 to 255 in its characters 4 to 6.
std::uint8_t scanVcpPorts(tervalo::reg::Key root, const std::string &keyPath,
                          const tervalo::reg::Api &api = tervalo::reg::platformApi());

// Opens keyPath under root for reading, reads valueName and closes the key again. Empty when
// the key or the value cannot be read.
RegistryValue ReadRegistryValue(tervalo::reg::Key root, const std::string &keyPath,
                                const std::string &valueName,
                                const tervalo::reg::Api &api = tervalo::reg::platformApi());

// Reads valueName of the open key into value. Gives the status of the last query made: 0 on
// success, -1 for a value of a type other than REG_SZ and REG_DWORD. value changes only when
// the value's data was queried (a failing query of a text empties it).
tervalo::reg::Status QueryRegistryValue(tervalo::reg::Key key, const std::string &valueName,
                                        RegistryValue &value,
                                        const tervalo::reg::Api &api = tervalo::reg::platformApi());

} // namespace Startup
