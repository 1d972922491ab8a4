// SPDX-License-Identifier: MIT
#pragma once
// The board's end of the line: a pseudo-terminal whose slave side stands in for the serial
// device, and the port map entry COM<n> that points a port number at it.

#include <filesystem>
#include <string>

namespace relaysim {

class SimulatedPort
{
public:
    SimulatedPort();
    ~SimulatedPort();
    SimulatedPort(const SimulatedPort &) = delete;
    SimulatedPort &operator=(const SimulatedPort &) = delete;

    bool isOpen() const { return m_master >= 0; }
    const std::string &error() const { return m_error; }
    // Non-blocking; what the client writes to the device arrives here.
    int master() const { return m_master; }
    // Bytes written to the master that no client has read yet (0 when that cannot be told).
    int unreadByClient() const;
    // The slave device, e.g. /dev/pts/5.
    const std::filesystem::path &device() const { return m_device; }

private:
    int m_master = -1;
    // Held open for the whole run: a client that closes and reopens the device never leaves
    // the pseudo-terminal without a slave, so it never hangs up in between.
    int m_slave = -1;
    std::filesystem::path m_device;
    std::string m_error;
};

class PortLink
{
public:
    PortLink() = default;
    ~PortLink() { remove(); }
    PortLink(const PortLink &) = delete;
    PortLink &operator=(const PortLink &) = delete;

    // Makes `dir`/COM<port> a link to `device`, creating `dir` when needed. An existing link is
    // replaced (its old target goes to `replaced`); any other file of that name is left alone
    // and the call fails with a message in `error`.
    bool create(const std::filesystem::path &dir, int port, const std::filesystem::path &device,
                std::string &error, std::string &replaced);
    // Removes the link, unless someone has since pointed it elsewhere.
    void remove();

    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_device;
};

} // namespace relaysim
