// SPDX-License-Identifier: MIT
#include "pty_link.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace relaysim {

// Opens a pseudo-terminal for a simulated serial device and publishes such a device as a COM<n>
// symlink. The constructor does not throw when the terminal cannot be opened or named: it stores a
// message and leaves both descriptors at -1, so isOpen() must be checked before use. PortLink
// remembers the link it made and the target, and remove(), also run by its destructor, uses both.
SimulatedPort::SimulatedPort()
{
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    if (::openpty(&m_master, &m_slave, nullptr, &raw, nullptr) != 0) {
        m_error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        m_master = m_slave = -1;
        return;
    }
    const char *name = ::ptsname(m_master);
    if (name == nullptr) {
        // The message is built before the closes, which could change errno.
        m_error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        ::close(m_slave);
        ::close(m_master);
        m_master = m_slave = -1;
        return;
    }
    m_device = name;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
}

SimulatedPort::~SimulatedPort()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

int SimulatedPort::unreadByClient() const
{
    // Bytes written to the master wait as input on the slave side, so the count is asked there.
    int count = 0;
    if (m_slave < 0 || ::ioctl(m_slave, FIONREAD, &count) != 0)
        return 0;
    return count;
}

bool PortLink::create(const fs::path &dir, int port, const fs::path &device, std::string &error,
                      std::string &replaced)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    const fs::path entry = dir / ("COM" + std::to_string(port));
    // Does not follow the link, so one whose target is gone still counts as a link and is
    // replaced.
    const auto status = fs::symlink_status(entry, ec);
    if (fs::is_symlink(status)) {
        replaced = fs::read_symlink(entry, ec).string();
    } else if (fs::exists(status)) {
        error = entry.string() + " exists and is not a link; it is left alone";
        return false;
    }
    // Built aside and renamed into place, so the entry never goes missing while replaced.
    const fs::path temporary =
        dir / (".COM" + std::to_string(port) + ".relay-sim-" + std::to_string(::getpid()));
    // Clears a leftover of the same name, which would make create_symlink fail.
    fs::remove(temporary, ec);
    fs::create_symlink(device, temporary, ec);
    if (!ec)
        fs::rename(temporary, entry, ec);
    if (ec) {
        error = "cannot link " + entry.string() + " to " + device.string() + ": " + ec.message();
        // Reuses ec, so the message has to be complete by now.
        fs::remove(temporary, ec);
        return false;
    }
    // Set only on success, so after a failed first create() remove() has nothing to delete.
    m_path = entry;
    m_device = device;
    return true;
}

void PortLink::remove()
{
    if (m_path.empty())
        return;
    std::error_code ec;
    if (fs::read_symlink(m_path, ec) == m_device && !ec)
        fs::remove(m_path, ec);
    // Makes a second call, such as the destructor's, do nothing.
    m_path.clear();
}

} // namespace relaysim
