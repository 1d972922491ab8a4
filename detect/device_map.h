// SPDX-License-Identifier: MIT
#pragma once
// The serial device map where there is no Windows registry: built from the kernel's device tree
// (sysfs) and offered through the three registry operations, so that port detection reads it as
// it reads "HARDWARE\DEVICEMAP\SERIALCOMM" on Windows.
//
// Every serial tty with a driver becomes one entry whose data is the text "COM<n>", n being the
// port number the port map gives its device (a per-user COMn entry pointing at it wins over the
// fixed scheme). Entry names follow the driver:
//   ftdi_sio                 \Device\VCP<i>        (what port detection reads)
//   cdc_acm                  \Device\USBSER<iii>   (three digits, as Windows names them)
//   any other USB serial     \Device\USBSERIAL<i>
//   built-in UARTs           \Device\Serial<i>     (only those with real hardware behind them)
// i counts from 0 for each kind, in order of the kernel's tty numbers (ttyUSB2 before ttyUSB10).
// A device that no port number names gets no entry and no index.

#include "port_map.h"
#include "registry_api.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tervalo {

struct DeviceMapEntry
{
    std::string name; // "\Device\VCP0"
    std::string data; // "COM33"
    std::string tty;  // the kernel's name of the device, "ttyUSB0"

    friend bool operator==(const DeviceMapEntry &, const DeviceMapEntry &) = default;
};

// The entries of the map, ordered by kind (VCP, USBSER, USBSERIAL, Serial) and index.
std::vector<DeviceMapEntry> serialDeviceMap(const std::filesystem::path &sysRoot,
                                            const PortMap &ports);

// The USB adapter behind a tty.
struct UsbId
{
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};
// Read from the device tree: the nearest device above the tty ("ttyUSB0") that has idVendor and
// idProduct, as the USB device above a serial interface has. Empty for a tty not on USB or one
// whose ids cannot be read. Only files are read; the device itself is never touched.
std::optional<UsbId> usbIdOf(const std::filesystem::path &sysRoot, const std::string &tty);

// RegOpenKeyExA, RegQueryValueExA and RegCloseKey over the device map. Only
// "HARDWARE\DEVICEMAP\SERIALCOMM" under HKEY_LOCAL_MACHINE (any letter case) exists, it holds
// REG_SZ values only and it is read-only: asking for write access is refused. The map is read
// afresh at every query, as the registry shows devices that come and go.
class DeviceMapRegistry
{
public:
    // The real device tree, the user's port map and /dev.
    DeviceMapRegistry();
    DeviceMapRegistry(std::filesystem::path sysRoot, std::filesystem::path configDir,
                      std::filesystem::path devDir);
    DeviceMapRegistry(const DeviceMapRegistry &) = delete;
    DeviceMapRegistry &operator=(const DeviceMapRegistry &) = delete;

    reg::Status openKey(reg::Key root, const char *subKey, std::uint32_t options,
                        std::uint32_t samDesired, reg::Key *result);
    reg::Status queryValue(reg::Key key, const char *valueName, std::uint32_t *reserved,
                           std::uint32_t *type, std::uint8_t *data, std::uint32_t *dataSize);
    reg::Status closeKey(reg::Key key);

    // The three operations bound to this object, which must outlive them.
    reg::Api api();

private:
    bool isOpen(reg::Key key) const;

    std::filesystem::path m_sysRoot;
    PortMap m_ports;
    mutable std::mutex m_mutex;
    std::set<reg::Key> m_open;
    reg::Key m_next = 1;
};

} // namespace tervalo
