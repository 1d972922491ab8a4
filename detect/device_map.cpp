// SPDX-License-Identifier: MIT
#include "device_map.h"

#include "startup.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace tervalo {

using namespace reg;

namespace {

// Turns the serial ttys found in sysfs into registry-style entries and answers open, query and
// close calls on them. A walk over class/tty sorts each device into a kind by its driver, orders
// the devices, asks the port map for their numbers and numbers the entries within each kind.
// Nothing of the map is cached: a query repeats the walk, and only the set of open handles and the
// next handle to try are kept, under a mutex. A value can be read only through a handle that
// openKey gave and closeKey has not yet released. The enumerators' order is the order of the
// groups in the map, and KindCount must stay last because it sizes the array of groups.
enum Kind
{
    Vcp,
    Acm,
    UsbSerial,
    BuiltIn,
    KindCount
};

// Prefix and number are kept apart so that sorting compares numbers as numbers; as plain text,
// ttyUSB10 would come before ttyUSB2.
struct Tty
{
    std::string name;
    std::string prefix;       // "ttyUSB"
    unsigned long number = 0; // 10 for ttyUSB10
    Kind kind = BuiltIn;
};

// The entry name of the i-th device of a kind.
std::string entryName(Kind kind, int index)
{
    switch (kind) {
    case Vcp:
        return Startup::kVcpEntryPrefix + std::to_string(index);
    case Acm: {
        std::string digits = std::to_string(index);
        // Index 7 gives USBSER007. The test also keeps the unsigned subtraction from wrapping once
        // an index has more than three digits.
        if (digits.size() < 3)
            digits.insert(0, 3 - digits.size(), '0');
        return "\\Device\\USBSER" + digits;
    }
    case UsbSerial:
        return "\\Device\\USBSERIAL" + std::to_string(index);
    default:
        return "\\Device\\Serial" + std::to_string(index);
    }
}

// A file that cannot be read gives an empty text, which the callers' number parsing then refuses.
std::string firstLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Serial core lists every UART slot it knows; a slot where no UART answered has type 0.
bool isRealUart(const fs::path &ttyDir)
{
    std::string type = firstLine(ttyDir / "type");
    type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' '; }),
               type.end());
    int value = 0;
    const auto [end, ec] = std::from_chars(type.data(), type.data() + type.size(), value);
    // The whole text must be a number: "4" passes, while "0", "4x" and an empty text do not.
    return ec == std::errc() && end == type.data() + type.size() && value != 0;
}

// The kind of a tty from the driver behind its device; nothing for ttys without a device
// (consoles, pseudo-terminals) and for UART slots without hardware.
std::optional<Kind> kindOf(const fs::path &ttyDir, const std::string &name)
{
    std::error_code ec;
    const fs::path driverPath = fs::read_symlink(ttyDir / "device" / "driver", ec);
    if (ec)
        return std::nullopt;
    const std::string driver = driverPath.filename().string();
    // This must come before the ttyUSB test below, since FTDI adapters also get ttyUSB names and
    // would otherwise be listed as USBSERIAL, where port detection does not look.
    if (driver == "ftdi_sio")
        return Vcp;
    if (driver == "cdc_acm")
        return Acm;
    // USB serial drivers sit under bus/usb-serial/drivers, and their ttys are the ttyUSB ones.
    if (name.starts_with("ttyUSB") ||
        driverPath.parent_path().parent_path().filename() == "usb-serial")
        return UsbSerial;
    if (isRealUart(ttyDir))
        return BuiltIn;
    return std::nullopt;
}

// Splits off the trailing digits: ttyUSB10 becomes "ttyUSB" and 10. A name without them keeps the
// whole name as its prefix and the number 0.
Tty describe(const std::string &name, Kind kind)
{
    Tty tty{name, name, 0, kind};
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    if (digits < name.size()) {
        tty.prefix = name.substr(0, digits);
        std::from_chars(name.data() + digits, name.data() + name.size(), tty.number);
    }
    return tty;
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters of b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool isPredefined(Key key)
{
    return key >= kClassesRoot && key <= 0x80000006u;
}

// DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_WRITE and GENERIC_ALL besides the key's own write rights.
constexpr std::uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey | kKeyCreateLink |
                                       0x00010000u | 0x00040000u | 0x00080000u | 0x40000000u |
                                       0x10000000u;

// Handles given out stay below 0x80000000, so none can be mistaken for a predefined root.
constexpr Key kHighestHandle = 0x7FFFFFFFu;

} // namespace

std::optional<UsbId> usbIdOf(const fs::path &sysRoot, const std::string &tty)
{
    // Four hexadecimal digits, as the kernel writes them.
    const auto hexId = [](const fs::path &file) -> std::optional<std::uint16_t> {
        const std::string text = firstLine(file);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        // The fixed length also guarantees that the value fits 16 bits: "0403" gives 0x0403, "403"
        // is refused.
        if (ec != std::errc() || end != text.data() + text.size() || text.size() != 4)
            return std::nullopt;
        return std::uint16_t(value);
    };
    std::error_code ec;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec || tty.empty() || tty.find('/') != std::string::npos)
        return std::nullopt;
    // Resolving the links gives the device's real place in the tree, so that parent_path climbs
    // from device to device.
    fs::path at = fs::canonical(sysRoot / "class" / "tty" / tty / "device", ec);
    if (ec)
        return std::nullopt;
    // A serial interface sits a level or two below its USB device; the bound keeps a strange
    // tree from being walked far.
    for (int level = 0; level < 6; ++level) {
        if (at == root || !at.has_relative_path() || at.string().rfind(root.string(), 0) != 0)
            break;
        if (fs::is_regular_file(at / "idVendor", ec) && fs::is_regular_file(at / "idProduct", ec)) {
            const auto vendor = hexId(at / "idVendor");
            const auto product = hexId(at / "idProduct");
            // The search ends here even when the ids are unreadable; climbing on could report
            // those of a hub above.
            if (!vendor || !product)
                return std::nullopt;
            return UsbId{*vendor, *product};
        }
        at = at.parent_path();
    }
    return std::nullopt;
}

std::vector<DeviceMapEntry> serialDeviceMap(const fs::path &sysRoot, const PortMap &ports)
{
    std::vector<Tty> ttys;
    std::error_code ec;
    // With the error code overloads a missing directory gives an empty map instead of an
    // exception.
    for (fs::directory_iterator it(sysRoot / "class" / "tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (const auto kind = kindOf(it->path(), name))
            ttys.push_back(describe(name, *kind));
    }
    std::sort(ttys.begin(), ttys.end(), [](const Tty &a, const Tty &b) {
        return std::tie(a.prefix, a.number, a.name) < std::tie(b.prefix, b.number, b.name);
    });

    std::array<std::vector<DeviceMapEntry>, KindCount> byKind;
    for (const Tty &tty : ttys) {
        const int port = ports.portFor(ports.devDir() / tty.name);
        // Skipped before an index is taken: if ttyUSB0 has no port, ttyUSB1 becomes VCP0. A gap
        // would end port detection's scan early.
        if (port == 0)
            continue;
        auto &list = byKind[tty.kind];
        list.push_back({entryName(tty.kind, int(list.size())), comName(port), tty.name});
    }
    std::vector<DeviceMapEntry> entries;
    for (auto &list : byKind)
        entries.insert(entries.end(), list.begin(), list.end());
    return entries;
}

DeviceMapRegistry::DeviceMapRegistry() : DeviceMapRegistry("/sys", userConfigDir(), "/dev") {}

DeviceMapRegistry::DeviceMapRegistry(fs::path sysRoot, fs::path configDir, fs::path devDir)
    : m_sysRoot(std::move(sysRoot)), m_ports(std::move(configDir), std::move(devDir))
{
}

// Takes no lock itself: the caller must hold m_mutex, which is not recursive.
bool DeviceMapRegistry::isOpen(Key key) const
{
    return m_open.count(key) != 0;
}

Status DeviceMapRegistry::openKey(Key root, const char *subKey, std::uint32_t /*options*/,
                                  std::uint32_t samDesired, Key *result)
{
    if (!result)
        return kInvalidParameter;
    *result = 0;
    const std::string_view path = subKey ? subKey : "";
    std::lock_guard lock(m_mutex);
    if (!isPredefined(root) && !isOpen(root))
        return kInvalidHandle;
    // The map is the only key; an open key's empty subkey is the key itself.
    const bool exists = isPredefined(root) ? root == kLocalMachine &&
                                                 equalsIgnoreCase(path, Startup::kSerialCommKey)
                                           : path.empty();
    if (!exists)
        return kFileNotFound;
    // kKeyRead (0x20019) shares no bit with the write rights, while kKeyReadWrite (0x2003F) does
    // and is refused.
    if (samDesired & kWriteRights)
        return kAccessDenied;
    Key key = m_next;
    // After the numbers wrap, old handles may still be open, so taken ones are passed over.
    // Wrapping to 1 keeps 0 free to mean no handle.
    while (isOpen(key))
        key = key >= kHighestHandle ? 1 : key + 1;
    // Moving on even after a close means that a stale handle is not soon valid again.
    m_next = key >= kHighestHandle ? 1 : key + 1;
    m_open.insert(key);
    *result = key;
    return kSuccess;
}

Status DeviceMapRegistry::queryValue(Key key, const char *valueName, std::uint32_t *reserved,
                                     std::uint32_t *type, std::uint8_t *data,
                                     std::uint32_t *dataSize)
{
    {
        // The lock covers only the handle check, so the slow walk through sysfs holds up no other
        // call.
        std::lock_guard lock(m_mutex);
        if (!isPredefined(key) && !isOpen(key))
            return kInvalidHandle;
    }
    if (reserved || (data && !dataSize))
        return kInvalidParameter;
    if (isPredefined(key))
        return kFileNotFound;

    const std::string_view name = valueName ? valueName : "";
    // Devices may come or go between a caller's size query and its data query, so the second can
    // still answer kMoreData or kFileNotFound.
    const auto entries = serialDeviceMap(m_sysRoot, m_ports);
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const DeviceMapEntry &e) {
        return equalsIgnoreCase(e.name, name);
    });
    if (found == entries.end())
        return kFileNotFound;

    // REG_SZ data is the text with its terminating NUL.
    const auto size = static_cast<std::uint32_t>(found->data.size() + 1);
    // Set before the size checks, so the type is reported with kMoreData too.
    if (type)
        *type = kTypeSz;
    if (!dataSize)
        return kSuccess;
    if (!data) {
        *dataSize = size;
        return kSuccess;
    }
    // "COM33" needs 6 bytes; a buffer of 5 is left untouched and the caller is told 6.
    if (*dataSize < size) {
        *dataSize = size;
        return kMoreData;
    }
    std::memcpy(data, found->data.c_str(), size);
    *dataSize = size;
    return kSuccess;
}

// Predefined roots are never in the open set, so closing one succeeds and changes nothing. Closing
// an opened handle a second time gives kInvalidHandle.
Status DeviceMapRegistry::closeKey(Key key)
{
    if (isPredefined(key))
        return kSuccess;
    std::lock_guard lock(m_mutex);
    return m_open.erase(key) != 0 ? kSuccess : kInvalidHandle;
}

Api DeviceMapRegistry::api()
{
    return {[this](auto... args) { return openKey(args...); },
            [this](auto... args) { return queryValue(args...); },
            [this](auto... args) { return closeKey(args...); }};
}

namespace reg {

const Api &platformApi()
{
    // The registry is built before the function objects that point to it and, as a static,
    // destroyed after them.
    static DeviceMapRegistry registry;
    static const Api api = registry.api();
    return api;
}

} // namespace reg

} // namespace tervalo
