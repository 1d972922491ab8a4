// SPDX-License-Identifier: MIT
#include "port_list.h"

#include "startup.h"

#include <algorithm>

// The listing of Windows reads the registry: port_list_win.cpp.
#ifndef _WIN32
#include "board_kind.h"
#include "device_map.h"
#include "port_map.h"

#include <cstdlib>
#include <map>
#include <system_error>
#endif

namespace fs = std::filesystem;

namespace tervalo::cli {

// The kind of adapter from the name the serial device map gives its entry.
std::string kindOf(const std::string &entryName)
{
    const auto startsWith = [&entryName](const char *prefix) {
        return entryName.rfind(prefix, 0) == 0;
    };
    if (startsWith(Startup::kVcpEntryPrefix))
        return "FTDI";
    if (startsWith("\\Device\\USBSERIAL"))
        return "other USB serial";
    if (startsWith("\\Device\\USBSER"))
        return "ACM";
    return "built-in";
}

#ifndef _WIN32
namespace {

fs::path fromEnvironment(const char *name, const fs::path &fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? fs::path(value) : fallback;
}

fs::path realPath(const fs::path &path)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? fs::path() : real;
}

struct Present
{
    std::string kind;
    std::string board;
};

// The board kind a USB adapter is usually sold with, from its ids alone: no byte is sent to
// the device to find out.
std::string proposedBoard(const SystemRoots &roots, const std::string &tty)
{
    const auto id = usbIdOf(roots.sysRoot, tty);
    if (!id)
        return {};
    const auto kind = board::proposedKind(id->vendor, id->product);
    return kind ? board::boardName({*kind, board::kDefaultAddress}) : std::string();
}

// The devices the kernel lists with hardware behind them, by their real path. The entry's own
// port number is not the way to them: a port-map entry may have taken that number over.
std::map<fs::path, Present> presentDevices(const SystemRoots &roots, const PortMap &ports)
{
    std::map<fs::path, Present> devices;
    for (const DeviceMapEntry &entry : serialDeviceMap(roots.sysRoot, ports)) {
        if (const fs::path real = realPath(roots.devRoot / entry.tty); !real.empty())
            devices.emplace(real, Present{kindOf(entry.name), proposedBoard(roots, entry.tty)});
    }
    return devices;
}

// The by-id name of each device that has one; the first in name order wins.
std::map<fs::path, std::string> byIdNames(const fs::path &byIdDir)
{
    std::vector<fs::path> links;
    std::error_code ec;
    for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec))
        links.push_back(it->path());
    std::sort(links.begin(), links.end());
    std::map<fs::path, std::string> names;
    for (const fs::path &link : links) {
        if (const fs::path real = realPath(link); !real.empty())
            names.emplace(real, link.filename().string());
    }
    return names;
}

} // namespace

SystemRoots SystemRoots::fromEnvironment()
{
    SystemRoots roots;
    roots.sysRoot = cli::fromEnvironment("TERVALO_SYSFS_ROOT", roots.sysRoot);
    roots.devRoot = cli::fromEnvironment("TERVALO_DEV_ROOT", roots.devRoot);
    roots.byIdDir = cli::fromEnvironment("TERVALO_BY_ID_DIR", roots.devRoot / "serial" / "by-id");
    roots.configDir = userConfigDir();
    return roots;
}

int proposedPort(const SystemRoots &roots)
{
    DeviceMapRegistry registry(roots.sysRoot, roots.configDir, roots.devRoot);
    try {
        return Startup::FindVcpPort(registry.api());
    } catch (...) {
        return 0; // detection that fails proposes nothing, as at the window's start
    }
}

std::vector<ListedPort> listPorts(const SystemRoots &roots)
{
    const PortMap ports(roots.configDir, roots.devRoot);
    const auto devices = presentDevices(roots, ports);
    const auto names = byIdNames(roots.byIdDir);
    const int proposed = proposedPort(roots);

    std::vector<ListedPort> list;
    for (int port = kLowestPort; port <= kHighestPort; ++port) {
        const auto device = ports.deviceFor(port);
        if (!device)
            continue;
        const fs::path real = realPath(*device);
        if (real.empty())
            continue;
        std::string kind;
        std::string boardKind;
        if (const auto known = devices.find(real); known != devices.end()) {
            kind = known->second.kind;
            boardKind = known->second.board;
        } else {
            // A port-map entry may lead to a device the kernel lists under no serial driver,
            // such as a pseudo-terminal; the fixed scheme only counts with hardware behind it.
            std::error_code ec;
            if (device->parent_path() != ports.mapDir() || !fs::is_character_file(real, ec))
                continue;
            kind = "other device";
        }
        const auto name = names.find(real);
        list.push_back({port,
                        real.string(),
                        name != names.end() ? name->second : std::string(),
                        kind,
                        boardKind,
                        port == proposed,
                        {}});
    }
    return list;
}
#endif

std::string formatList(const std::vector<ListedPort> &ports)
{
    if (ports.empty())
        return "no port names a serial device on this machine\n";
    std::size_t deviceWidth = 0;
    std::size_t byIdWidth = 1;
    std::size_t kindWidth = 0;
    std::size_t boardWidth = 0;
    for (const auto &port : ports) {
        deviceWidth = std::max(deviceWidth, port.device.size());
        byIdWidth = std::max(byIdWidth, port.byId.size());
        kindWidth = std::max(kindWidth, port.kind.size());
        if (!port.board.empty())
            boardWidth = std::max(boardWidth, port.board.size() + 6);
    }
    const auto padded = [](std::string text, std::size_t width) {
        text.resize(std::max(width, text.size()), ' ');
        return text;
    };
    std::string text;
    for (const auto &port : ports) {
        std::string number = std::to_string(port.port);
        number.insert(0, 3 - number.size(), ' ');
        std::string line = number + "  " + padded(port.device, deviceWidth) + "  " +
                           padded(port.byId.empty() ? "-" : port.byId, byIdWidth) + "  " +
                           padded(port.kind, kindWidth);
        // Only when some adapter proposes a board kind: "board a0", or blanks.
        if (boardWidth > 0)
            line += "  " + padded(port.board.empty() ? "" : "board " + port.board, boardWidth);
        if (port.proposed)
            line += "  proposed";
        if (!port.servedAt.empty())
            line += "  served at " + port.servedAt;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        text += line + '\n';
    }
    return text;
}

} // namespace tervalo::cli
