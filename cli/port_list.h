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
    std::filesystem::path configDir; // holds Tervalo/ports, the per-user port map

    // TERVALO_SYSFS_ROOT, TERVALO_DEV_ROOT and TERVALO_BY_ID_DIR replace the first three: the
    // tests run on trees of their own with them, never on the machine's devices.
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
};

// The kind of adapter from the name of its entry in the serial device map: "FTDI" for
// \Device\VCPn, and so on.
std::string kindOf(const std::string &entryName);

// The port number that port detection proposes (0: none), read as the window reads it.
int proposedPort(const SystemRoots &roots);

// In port order; a device that several port numbers name appears once for each.
std::vector<ListedPort> listPorts(const SystemRoots &roots);

// One line per port, in aligned columns, ending with "served at ENDPOINT" for a device that a
// Tervalo program serves; a line that says so when there is none.
std::string formatList(const std::vector<ListedPort> &ports);

} // namespace tervalo::cli
