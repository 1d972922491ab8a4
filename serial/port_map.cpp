// SPDX-License-Identifier: MIT
#include "port_map.h"

#include <array>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace tervalo {

namespace {

// A run of consecutive port numbers laid over numbered device names: port firstPort + n is the
// prefix followed by n. Port 35 is ttyUSB2 (35 - 33), port 96 is ttyACM31, and ports from 97 up
// have no fixed name.
struct FixedRange
{
    int firstPort;
    const char *prefix;
};

// 32 device numbers per kind of device.
constexpr std::array<FixedRange, 3> kFixedScheme{{{1, "ttyS"}, {33, "ttyUSB"}, {65, "ttyACM"}}};
constexpr int kRangeSize = 32;

#ifndef _WIN32
// Looks at the entry itself, not through it, so a link whose target is missing still counts. A
// regular file or a directory does not.
bool isPortEntry(const fs::path &entry)
{
    std::error_code ec;
    const auto status = fs::symlink_status(entry, ec);
    return !ec && (fs::is_symlink(status) || fs::is_character_file(status));
}

// Two names of the same file, when both exist. (std::filesystem::equivalent refuses device
// files, which are exactly what is compared here.)
bool sameFile(const fs::path &a, const fs::path &b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    // stat follows links, so a link and the device it leads to compare equal; if either cannot be
    // reached, the answer is false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
#endif

} // namespace

std::string comName(int port)
{
    return "COM" + std::to_string(port);
}

fs::path userConfigDir()
{
#ifdef _WIN32
    return {};
#else
    // A relative or empty value is passed over in favour of HOME. With neither usable the path
    // stays empty, which turns off the per-user entries in deviceFor and portFor.
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return xdg;
    if (const char *home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config";
    return {};
#endif
}

PortMap::PortMap(fs::path configDir, fs::path devDir)
    : m_configDir(std::move(configDir)), m_devDir(std::move(devDir))
{
}

PortMap PortMap::forUser()
{
    return PortMap(userConfigDir(), "/dev");
}

std::optional<fs::path> PortMap::deviceFor(int port) const
{
    if (port < kLowestPort || port > kHighestPort)
        return std::nullopt;
#ifdef _WIN32
    return fs::path(comName(port));
#else
    if (!m_configDir.empty()) {
        const fs::path entry = mapDir() / comName(port);
        // A per-user entry wins over the fixed scheme even when its link is dangling, so the
        // returned path need not exist; MSComm::open reports that case.
        if (isPortEntry(entry))
            return entry;
    }
    for (const auto &range : kFixedScheme) {
        const int offset = port - range.firstPort;
        if (offset >= 0 && offset < kRangeSize)
            return m_devDir / (range.prefix + std::to_string(offset));
    }
    return std::nullopt;
#endif
}

// The reverse of deviceFor, with 0 for no number. If several per-user entries lead to the device,
// the lowest number wins.
int PortMap::portFor(const fs::path &device) const
{
#ifndef _WIN32
    if (!m_configDir.empty()) {
        for (int port = kLowestPort; port <= kHighestPort; ++port) {
            const fs::path entry = mapDir() / comName(port);
            if (isPortEntry(entry) && sameFile(entry, device))
                return port;
        }
    }
    for (const auto &range : kFixedScheme) {
        for (int offset = 0; offset < kRangeSize; ++offset) {
            const fs::path fixed = m_devDir / (range.prefix + std::to_string(offset));
            // Comparing the paths first lets an unplugged device still find its number, as
            // sameFile needs both files to exist.
            if (fixed != device && !sameFile(fixed, device))
                continue;
            // A per-user entry may have taken this number over for another device: the number
            // then names that one, and no number names this device.
            const int port = range.firstPort + offset;
            if (!m_configDir.empty() && isPortEntry(mapDir() / comName(port)))
                return 0;
            return port;
        }
    }
    return 0;
#else
    const std::string name = device.filename().string();
    // At most three characters may follow "COM", so the sum below cannot overflow.
    if (name.rfind("COM", 0) == 0 && name.size() > 3 && name.size() <= 6) {
        int port = 0;
        for (char c : name.substr(3)) {
            if (c < '0' || c > '9')
                return 0;
            port = port * 10 + (c - '0');
        }
        // Building the name again rejects leading zeros: "COM007" gives 7, whose name is "COM7".
        if (port >= kLowestPort && port <= kHighestPort && comName(port) == name)
            return port;
    }
    return 0;
#endif
}

} // namespace tervalo
