// SPDX-License-Identifier: MIT
#pragma once
// What a device is, told before a byte goes to it. Plain standard C++ over the file system: the
// device's node, the kernel's device tree (sysfs) and the process table (/proc). Nothing here
// opens the device.
//
// A USB adapter is known by its vendor and product ids, its interface, its serial number and
// the USB path of the socket it is plugged into: the same adapter in another socket is the same
// board when it has a serial number, and only in the same socket when it has none (most CH340s).
// Anything else (a built-in UART, a pseudo-terminal) is known by its device number and the time
// its node was made: a pseudo-terminal made anew under the same /dev/pts/N differs in that time
// alone. On Windows nothing is known, and nothing is refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tervalo {

struct DeviceIdentity
{
    // The node: its device number as the system packs it, and its change time (when it was made,
    // or last had its owner or mode changed, which the system does only when it makes one).
    std::uint64_t rdev = 0;
    std::int64_t ctimeSec = 0;
    std::int64_t ctimeNsec = 0;

    struct Usb
    {
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        std::string serial;    // empty: the adapter has none
        std::string path;      // the socket: bus and ports, "1-1.2"
        std::string interface; // configuration and interface, "1.0"

        friend bool operator==(const Usb &, const Usb &) = default;
    };
    std::optional<Usb> usb;

    friend bool operator==(const DeviceIdentity &, const DeviceIdentity &) = default;
};

// A device as some program last opened it on a port, and when that was recorded (nanoseconds
// since the epoch, as file times go).
struct RecordedDevice
{
    DeviceIdentity identity;
    std::int64_t recordedAt = 0;
};

// What `device` (a path in /dev, links followed) is now; empty when it has no node. The USB
// part comes from the device tree under `sysRoot`: the tty of the node's name in class/tty, or
// else the node's number in dev/char.
std::optional<DeviceIdentity> identifyDevice(const std::filesystem::path &device,
                                             const std::filesystem::path &sysRoot = "/sys");

// Whether `now` is the board that `before` was: a USB adapter by its ids, interface and serial
// number (by its socket when it has no serial number), anything else by its node. A record
// without a USB part (written before USB adapters were told apart) matches by the node.
bool sameBoard(const DeviceIdentity &before, const DeviceIdentity &now);

// In words, for messages: "USB 0403:6001 serial A50285BI in socket 1-1.2" or "device 136:3,
// its node made 2026-12-18 14:31:05.123456789".
std::string describeDevice(const DeviceIdentity &identity);

// One line of text without its end, for a file that records the device:
// "device RDEV SECONDS.NANOSECONDS" and, for a USB adapter, " usb VVVV:PPPP PATH INTERFACE"
// with " serial=TEXT" (percent-encoded) when it has one. parseDeviceRecord reads it back, and
// nothing else.
std::string deviceRecord(const DeviceIdentity &identity);
std::optional<DeviceIdentity> parseDeviceRecord(const std::string &line);

// Whether the device numbered `rdev` is the controlling terminal of some session, as far as the
// process table under `procRoot` shows it (a process whose table entry cannot be read is not
// counted). Best effort: a second line behind the identity, never a guarantee.
bool isControllingTerminal(std::uint64_t rdev, const std::filesystem::path &procRoot = "/proc");

// The device number's major and minor parts, as the system packs them.
unsigned deviceMajor(std::uint64_t rdev);
unsigned deviceMinor(std::uint64_t rdev);

} // namespace tervalo
