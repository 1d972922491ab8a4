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
#include <fstream>
#include <grp.h>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tervalo::cli {

// The kind of adapter from the name the serial device map gives its entry.
std::string kindOf(const std::string &entryName)
{
    // rfind with start position 0 can match only at the very beginning, so this tests a prefix
    // without searching the whole name.
    const auto startsWith = [&entryName](const char *prefix) {
        return entryName.rfind(prefix, 0) == 0;
    };
    if (startsWith(Startup::kVcpEntryPrefix))
        return "FTDI";
    // Has to come before the USBSER test: that prefix is also the start of USBSERIAL, so in the
    // other order \Device\USBSERIAL0 would be listed as ACM.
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
    // A variable that is set but empty counts as not set, so it cannot turn a root into an empty
    // path.
    const char *value = std::getenv(name);
    return value && *value ? fs::path(value) : fallback;
}

// Compared with the ids usbIdOf reads for a listed device. listNotes compares the same ids as
// text, so the two places must change together.
constexpr struct
{
    std::uint16_t vendor;
    std::uint16_t product;
} kCh340{0x1a86, 0x7523};
const std::string kBrlttyStop = "stop it with \"sudo systemctl mask --now brltty-udev.service "
                                "brltty.service\" (or remove the package brltty if no braille "
                                "display is used), then plug the adapter in again";
// Built from kBrlttyStop and therefore defined after it: objects of one source file are
// initialized in the order they are written.
const std::string kBrlttyWarning = "brltty may take this CH340 adapter away; " + kBrlttyStop;

// A file that is absent or unreadable gives an empty string, which matches none of the values the
// callers compare with. getline drops the newline that ends sysfs and proc files, so a plain ==
// works.
std::string firstLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether brltty runs or its udev rule is installed: it claims every 1a86:7523 adapter on many
// distributions, taking its serial device away.
bool brlttyPresent(const SystemRoots &roots)
{
    std::error_code ec;
    // A folder that cannot be read ends only its own loop; the next folder and the process list
    // are still looked at.
    for (const fs::path &dir : roots.udevRulesDirs) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().find("brltty") != std::string::npos)
                return true;
        }
        ec.clear();
    }
    for (fs::directory_iterator it(roots.procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        // Only entries named with digits alone are processes; the others, such as "self" or "sys",
        // are passed over before their comm file is opened.
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            firstLine(it->path() / "comm") == "brltty")
            return true;
    }
    return false;
}

// Gives an empty path when the file does not exist or a link leads nowhere, and callers skip such
// entries. Comparing real paths is what brings a tty, its by-id link and a port-map entry together
// as one device.
fs::path realPath(const fs::path &path)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? fs::path() : real;
}

// What listPorts shows for a device the kernel lists; board is empty when its USB ids propose no
// kind.
struct Present
{
    std::string kind;
    std::string board;
};

// The board kind a USB adapter is usually sold with, from its ids alone: no byte is sent to
// the device to find out.
std::string proposedBoard(const SystemRoots &roots, const std::string &tty)
{
    // A port without USB ids, such as a built-in one, gets no proposal. The address is only there
    // to complete the board for boardName.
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
        // emplace keeps the first entry when two lead to the same real path; an entry without a
        // device node is left out.
        if (const fs::path real = realPath(roots.devRoot / entry.tty); !real.empty())
            devices.emplace(real, Present{kindOf(entry.name), proposedBoard(roots, entry.tty)});
    }
    return devices;
}

// The name of each device that has one in a folder of links (by-id, by-path); the first in name
// order wins.
std::map<fs::path, std::string> linkNames(const fs::path &byIdDir)
{
    std::vector<fs::path> links;
    std::error_code ec;
    for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec))
        links.push_back(it->path());
    // A folder is read in no fixed order, so without the sort a device with two links could change
    // its name from one run to the next. emplace below then keeps the first.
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
    // The cli:: is needed: inside this member the plain name would find the member itself, which
    // takes no arguments.
    roots.sysRoot = cli::fromEnvironment("TERVALO_SYSFS_ROOT", roots.sysRoot);
    roots.devRoot = cli::fromEnvironment("TERVALO_DEV_ROOT", roots.devRoot);
    // The default hangs below devRoot, so devRoot must be settled first; moving that root alone
    // moves both link folders with it.
    roots.byIdDir = cli::fromEnvironment("TERVALO_BY_ID_DIR", roots.devRoot / "serial" / "by-id");
    roots.byPathDir =
        cli::fromEnvironment("TERVALO_BY_PATH_DIR", roots.devRoot / "serial" / "by-path");
    roots.procRoot = cli::fromEnvironment("TERVALO_PROC_ROOT", roots.procRoot);
    // When set, this one folder replaces the whole default list and is not added to it.
    if (const char *rules = std::getenv("TERVALO_UDEV_RULES_DIR"); rules && *rules)
        roots.udevRulesDirs = {fs::path(rules)};
    roots.configDir = userConfigDir();
    return roots;
}

int proposedPort(const SystemRoots &roots)
{
    // Offers the device map through the registry interface that FindVcpPort expects, so the
    // command line and the window's start share one detection.
    DeviceMapRegistry registry(roots.sysRoot, roots.configDir, roots.devRoot);
    try {
        return Startup::FindVcpPort(registry.api());
    } catch (...) {
        return 0; // detection that fails proposes nothing, as at the window's start
    }
}

// Gathers the devices, link names, groups and proposal once, then walks the port numbers upward
// and joins them by real path. A port is listed only when its device exists. servedAt is left
// empty for the caller to fill.
std::vector<ListedPort> listPorts(const SystemRoots &roots)
{
    const PortMap ports(roots.configDir, roots.devRoot);
    const auto devices = presentDevices(roots, ports);
    const auto names = linkNames(roots.byIdDir);
    const auto paths = linkNames(roots.byPathDir);
    const bool brltty = brlttyPresent(roots);
    std::vector<unsigned> groups;
    // The first call only asks for the number of groups. If the second one fails or gives another
    // number, the list is not used, as part of it could be zeros.
    if (const int count = ::getgroups(0, nullptr); count > 0) {
        std::vector<gid_t> list(std::size_t(count), 0);
        if (::getgroups(count, list.data()) == count)
            groups.assign(list.begin(), list.end());
    }
    // getgroups need not include the effective group, so it is added; a duplicate does no harm in
    // a search.
    groups.push_back(unsigned(::getegid()));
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
            // Only entries of the port-map folder may name a device the kernel does not list, and
            // only a character device will do, so a link to a plain file is not shown as a port.
            if (device->parent_path() != ports.mapDir() || !fs::is_character_file(real, ec))
                continue;
            kind = "other device";
        }
        const auto name = names.find(real);
        const auto path = paths.find(real);
        // Filled by position, so the order must follow the fields of ListedPort: the first empty
        // pair of braces is servedAt, the last one the warnings.
        ListedPort listed{port,
                          real.string(),
                          name != names.end() ? name->second : std::string(),
                          kind,
                          boardKind,
                          port == proposed,
                          {},
                          path != paths.end() ? path->second : std::string(),
                          {}};
        const auto id = usbIdOf(roots.sysRoot, real.filename().string());
        if (brltty && id && id->vendor == kCh340.vendor && id->product == kCh340.product)
            listed.warnings.push_back(kBrlttyWarning);
        struct stat node
        {
        };
        // When stat fails there is no warning, since nothing is known about the permissions.
        if (::stat(real.c_str(), &node) == 0 &&
            !mayOpenDevice(node.st_uid, node.st_gid, node.st_mode, ::geteuid(), groups)) {
            // A group without an entry in the group database is shown by its number.
            const group *owner = ::getgrgid(node.st_gid);
            const std::string name = owner ? owner->gr_name : std::to_string(node.st_gid);
            listed.warnings.push_back("you may not open it: join the group " + name +
                                      " (sudo usermod -aG " + name + " $USER, then log in again)");
        }
        list.push_back(std::move(listed));
    }
    return list;
}

ListNotes listNotes(const SystemRoots &roots)
{
    // A CH340 that brltty took has no tty at all: it is found among the USB devices.
    ListNotes notes;
    std::error_code ec;
    for (fs::directory_iterator it(roots.sysRoot / "bus" / "usb" / "devices", ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path device = fs::canonical(it->path(), ec);
        // USB interfaces appear in this folder beside the devices but have no idVendor file;
        // firstLine gives an empty string for them, so they drop out here.
        if (ec || firstLine(device / "idVendor") != "1a86" ||
            firstLine(device / "idProduct") != "7523")
            continue;
        bool hasTty = false;
        for (fs::recursive_directory_iterator below(device, ec), last; !ec && below != last;
             below.increment(ec)) {
            // Entries directly in the device folder have depth 0. Those at depth 4 are neither
            // looked at nor entered, which keeps the walk short and out of the devices behind a
            // deep tree.
            if (below.depth() > 3) {
                below.disable_recursion_pending();
                continue;
            }
            hasTty = hasTty || below->path().filename().string().rfind("ttyUSB", 0) == 0;
        }
        ec.clear();
        if (!hasTty)
            notes.lines.push_back("a CH340 adapter (1a86:7523) in USB socket " +
                                  device.filename().string() + " has no serial device" +
                                  (brlttyPresent(roots) ? ": brltty took it; " + kBrlttyStop
                                                        : std::string(" (is its driver ch341 "
                                                                      "loaded?)")));
    }
    return notes;
}
#endif

// Applies the Unix rule that the first matching class decides alone: an owner without rights is
// refused even if the group has them. With mode 0660 a group member gets 066 & 06 = 06 and may
// open the device; with 0640 it is 064 & 06 = 04, reading without writing, which is not enough.
// Plain numbers are taken because this part is compiled on Windows too.
bool mayOpenDevice(unsigned owner, unsigned group, unsigned mode, unsigned uid,
                   const std::vector<unsigned> &groups)
{
    if (uid == 0)
        return true;
    const unsigned wanted = 06; // read and write
    if (uid == owner)
        return ((mode >> 6) & wanted) == wanted;
    if (std::find(groups.begin(), groups.end(), group) != groups.end())
        return ((mode >> 3) & wanted) == wanted;
    return (mode & wanted) == wanted;
}

// Goes over the ports twice, first for the column widths and then for the text. The notes follow
// in either case, because an adapter without a serial device matters most when no port is listed.
std::string formatList(const std::vector<ListedPort> &ports, const ListNotes &notes)
{
    std::string text;
    if (ports.empty()) {
        text = "no port names a serial device on this machine\n";
    } else {
        // The starting widths are the lengths of the headings, so a heading never sticks out of
        // its column.
        std::size_t deviceWidth = 6;
        std::size_t byIdWidth = 5;
        std::size_t byPathWidth = 7;
        std::size_t kindWidth = 4;
        std::size_t boardWidth = 0;
        for (const auto &port : ports) {
            deviceWidth = std::max(deviceWidth, port.device.size());
            byIdWidth = std::max(byIdWidth, port.byId.size());
            byPathWidth = std::max(byPathWidth, port.byPath.size());
            kindWidth = std::max(kindWidth, port.kind.size());
            // The 6 is the length of "board ", which is put before the kind below: "a0" needs 8
            // columns.
            if (!port.board.empty())
                boardWidth = std::max(boardWidth, port.board.size() + 6);
        }
        const auto padded = [](std::string text, std::size_t width) {
            // The larger of the two sizes is used, so a text longer than its column is kept whole
            // and never cut.
            text.resize(std::max(width, text.size()), ' ');
            return text;
        };
        const auto row = [&](std::string number, const std::string &device, const std::string &byId,
                             const std::string &byPath, const std::string &kind,
                             const std::string &board, const std::vector<std::string> &after) {
            // Right-aligns the number in 4 columns: "5" gets three blanks, the heading "port"
            // none. The min keeps the unsigned subtraction from wrapping on a longer text.
            number.insert(0, 4 - std::min<std::size_t>(4, number.size()), ' ');
            std::string line = number + "  " + padded(device, deviceWidth) + "  " +
                               padded(byId, byIdWidth) + "  " + padded(byPath, byPathWidth) + "  " +
                               padded(kind, kindWidth);
            // Only when some adapter proposes a board kind: "board a0", or blanks.
            if (boardWidth > 0)
                line += "  " + padded(board, boardWidth);
            for (const std::string &note : after)
                line += "  " + note;
            // The padding of the last column would leave blanks at the end of rows without notes.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            return line + '\n';
        };
        text = row("port", "device", "by-id", "by-path", "kind", boardWidth > 0 ? "board" : "", {});
        bool proposed = false;
        for (const auto &port : ports) {
            std::vector<std::string> after;
            if (port.proposed)
                after.push_back("proposed");
            proposed = proposed || port.proposed;
            if (!port.servedAt.empty())
                after.push_back("served at " + port.servedAt);
            for (const std::string &warning : port.warnings)
                after.push_back("(" + warning + ")");
            text += row(std::to_string(port.port), port.device, port.byId.empty() ? "-" : port.byId,
                        port.byPath.empty() ? "-" : port.byPath, port.kind,
                        port.board.empty() ? "" : "board " + port.board, after);
        }
        // Also reached when detection did propose a port but that port is not among the listed
        // ones.
        if (!proposed)
            text += "no adapter is proposed: detection proposes an FTDI adapter only; choose a "
                    "port with --port N\n";
    }
    for (const std::string &line : notes.lines)
        text += line + '\n';
    return text;
}

} // namespace tervalo::cli
