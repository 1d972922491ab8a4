// SPDX-License-Identifier: MIT
#pragma once
// The ports that name a device present on this machine, for --list: each with its device, its
// /dev/serial/by-id name where there is one, the kind of adapter, the board kind that adapter is
// usually sold with, and whether port detection proposes it.

#include <filesystem>
#include <string>
#include <vector>

namespace tervalo::cli {

// Where the system is looked at: the real one, or fixture trees in tests.
struct SystemRoots
{
    std::filesystem::path sysRoot = "/sys";
    std::filesystem::path devRoot = "/dev";
    std::filesystem::path byIdDir = "/dev/serial/by-id";
    std::filesystem::path byPathDir = "/dev/serial/by-path";
    std::filesystem::path procRoot = "/proc";
    // Where udev's rules are: a brltty rule there takes CH340 adapters.
    std::vector<std::filesystem::path> udevRulesDirs = {
        "/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    std::filesystem::path configDir; // holds Tervalo/ports, the per-user port map

    // TERVALO_SYSFS_ROOT, TERVALO_DEV_ROOT, TERVALO_BY_ID_DIR, TERVALO_BY_PATH_DIR,
    // TERVALO_PROC_ROOT and TERVALO_UDEV_RULES_DIR (one folder) replace them: the tests run on
    // trees of their own with them, never on the machine's devices.
    static SystemRoots fromEnvironment();
};

struct ListedPort
{
    int port = 0;
    std::string device; // the device itself, not a link to it
    std::string byId;   // empty when /dev/serial/by-id names none
    std::string kind;   // "FTDI", "other USB serial", "ACM", "built-in", "other device"
    std::string board;  // the board kind its USB adapter proposes ("ff", "a0"); empty: no guess
    bool proposed = false;
    std::string servedAt; // the endpoint of the Tervalo program that serves the device; empty: none
    std::string byPath;   // the /dev/serial/by-path name: the USB socket it is in
    std::vector<std::string> warnings; // what keeps it from working ("brltty ...", "dialout ...")
};

// What the listing says besides the ports: adapters that have no serial device because
// something else took them (brltty and a CH340).
struct ListNotes
{
    std::vector<std::string> lines;
};

// The notes for this machine; nothing is opened.
ListNotes listNotes(const SystemRoots &roots);

// Whether a user with `uid` and `groups` may read and write a node with this owner, group and
// mode (root may).
bool mayOpenDevice(unsigned owner, unsigned group, unsigned mode, unsigned uid,
                   const std::vector<unsigned> &groups);

// The kind of adapter from the name of its entry in the serial device map: "FTDI" for
// \Device\VCPn, and so on.
std::string kindOf(const std::string &entryName);

// The port number that port detection proposes (0: none), read as the window reads it.
int proposedPort(const SystemRoots &roots);

// In port order; a device that several port numbers name appears once for each.
std::vector<ListedPort> listPorts(const SystemRoots &roots);

// A header, then one line per port in aligned columns, ending with "served at ENDPOINT" for a
// device that a Tervalo program serves and the port's warnings; a line that says so when no port
// is proposed, then the notes. A line that says so when there is no port.
std::string formatList(const std::vector<ListedPort> &ports, const ListNotes &notes = {});

} // namespace tervalo::cli
