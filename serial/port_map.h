// SPDX-License-Identifier: MIT
#pragma once
// Port numbers to devices and back. Plain standard C++, shared by the serial port control and by
// port detection (which names the ports it finds with it).
//
// On Windows port n is COMn. On Linux port n is, in this order:
//  1. the entry COMn (a link to a device, or a device node) in the per-user folder
//     <configuration directory>/Tervalo/ports;
//  2. the fixed scheme 1-32 -> ttyS0-31, 33-64 -> ttyUSB0-31, 65-96 -> ttyACM0-31 in /dev;
//  3. no port at all.
// Only a number ever becomes a device path: no text of the operator's reaches the file system.

#include <filesystem>
#include <optional>
#include <string>

namespace tervalo {

inline constexpr int kLowestPort = 1;
inline constexpr int kHighestPort = 255;

// "COM" followed by the number in decimal: the port's name on Windows and in the port map.
std::string comName(int port);

// The user's configuration directory: $XDG_CONFIG_HOME, or ~/.config (on Windows: empty).
std::filesystem::path userConfigDir();

class PortMap
{
public:
    PortMap(std::filesystem::path configDir, std::filesystem::path devDir);
    // The map of the user who runs the program, over the real /dev.
    static PortMap forUser();

    // The folder that holds the per-user COMn entries.
    std::filesystem::path mapDir() const { return m_configDir / "Tervalo" / "ports"; }
    const std::filesystem::path &devDir() const { return m_devDir; }

    // The device that port n names, or nothing for a number that names no port.
    // On Windows this is the COM name itself.
    std::optional<std::filesystem::path> deviceFor(int port) const;

    // The port number of a device (a per-user entry that points at it wins over the fixed
    // scheme), or 0 when no port number names it. It always agrees with deviceFor: a fixed
    // number that a per-user entry has taken over for another device is not this device's.
    int portFor(const std::filesystem::path &device) const;

private:
    std::filesystem::path m_configDir;
    std::filesystem::path m_devDir;
};

} // namespace tervalo
