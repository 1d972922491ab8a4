// SPDX-License-Identifier: MIT
// Opening the port, and the check before it that the device is the one the port number named
// before.
#include "mscomm.h"

#include <QFile>

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tervalo {

namespace {

// The serial port control's input buffer: what a board sends beyond it waits in the system, or
// is dropped.
constexpr qint64 kInputBufferSize = 1024;

#ifndef _WIN32
// False only when the device opens and turns out to have no terminal settings at all (a
// character device that is not a serial device); anything else is left to the opening's own
// message.
bool isTerminalDevice(const fs::path &device)
{
    const int fd = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    termios settings{};
    const bool terminal = ::tcgetattr(fd, &settings) == 0 || errno != ENOTTY;
    ::close(fd);
    return terminal;
}

std::int64_t nanoseconds(const timespec &at)
{
    return std::int64_t(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// Now, as the file system stamps a file it changes (its coarse clock): an entry made after this
// has a later time.
std::int64_t fileClockNow()
{
    timespec now{};
#ifdef CLOCK_REALTIME_COARSE
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return nanoseconds(now);
}
#endif

} // namespace

Fault MSComm::open()
{
    if (m_port.isOpen())
        return portError(errc::OpenFailed, QStringLiteral("the port is already open"));
    m_lost = false;
    if (m_commPort == kNoPort) {
        return RuntimeError{errc::PortUnusable,
                            "Port 0: no port is chosen; enter a port number from 1 to 255"};
    }
    const auto device = m_map.deviceFor(m_commPort);
    if (!device)
        return portError(errc::PortUnusable, QStringLiteral("this port number names no device"));

    QString location;
#ifdef _WIN32
    location = QString::fromStdString(device->string());
#else
    // Open the device itself, not a link to it, so that its lock is the one other programs see.
    std::error_code ec;
    const fs::path real = fs::canonical(*device, ec);
    if (ec)
        return portError(errc::PortUnusable, QStringLiteral("the device does not exist"));
    if (!fs::is_character_file(real, ec))
        return portError(errc::PortUnusable, QStringLiteral("this is not a serial device"));
    location = QString::fromStdString(real.string());
    if (::access(real.c_str(), W_OK) != 0 && errno == EACCES) {
        return portError(errc::PermissionDenied,
                         QStringLiteral("permission denied (on Linux, join the group that owns "
                                        "the device, usually dialout)"));
    }
    // Known before a byte goes to it, and before the opening sets its terminal settings.
    struct stat named
    {
    };
    auto identity =
        ::stat(real.c_str(), &named) == 0 ? identifyDevice(real, m_sysRoot) : std::nullopt;
    if (!identity)
        return portError(errc::PortUnusable, QStringLiteral("the device does not exist"));
    if (Fault refused = checkDevice(*device, *identity))
        return refused;
    if (m_beforeOpen)
        m_beforeOpen();
#endif

    m_port.setPortName(location);
    m_port.setBaudRate(m_settings.baudRate);
    m_port.setParity(m_settings.parity);
    m_port.setDataBits(m_settings.dataBits);
    m_port.setStopBits(m_settings.stopBits);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
#ifdef _WIN32
    // Read and write: Wine's serial calls need read access on the handle, and Windows does not
    // mind. The board is never read; what it sends stops at the input buffer's size.
    m_port.setReadBufferSize(kInputBufferSize);
    const auto mode = QIODevice::ReadWrite;
#else
    // Write only, unless the board answers: what else it sends the watch drops. What the serial
    // port reads on its own meanwhile stays bounded, and the next request drains it.
    m_port.setReadBufferSize(kInputBufferSize);
    const auto mode = m_readsAnswers ? QIODevice::ReadWrite : QIODevice::WriteOnly;
#endif
    if (m_port.open(mode)) {
        m_openDevice = location;
#ifndef _WIN32
        // The node opened must be the one identified: one made anew in between is not. Its
        // inode tells a node made anew; a change time that moved alone (udev setting a new
        // adapter's mode and group, just after it was plugged in) has the device identified
        // once more, and checked as before.
        struct stat opened
        {
        };
        const bool sameNode = ::fstat(m_port.handle(), &opened) == 0 &&
                              opened.st_rdev == named.st_rdev && opened.st_ino == named.st_ino &&
                              opened.st_dev == named.st_dev;
        const auto changed = [&](const DeviceIdentity &known) {
            return opened.st_ctim.tv_sec != known.ctimeSec ||
                   opened.st_ctim.tv_nsec != known.ctimeNsec;
        };
        Fault refused;
        if (sameNode && changed(*identity)) {
            identity = identifyDevice(real, m_sysRoot);
            if (identity && !changed(*identity) && identity->rdev == std::uint64_t(opened.st_rdev))
                refused = checkDevice(*device, *identity);
            else
                identity.reset();
        }
        if (!sameNode || !identity || refused) {
            m_port.close();
            if (refused)
                return refused;
            return portError(errc::AnotherDevice,
                             QStringLiteral("the device was replaced while it was being opened; "
                                            "not used"));
        }
        m_openIdentity = identity;
        m_known[m_commPort] = Known{RecordedDevice{*identity, fileClockNow()}, entryMark(*device)};
        m_refused.reset();
        m_acceptNext = false;
        if (m_trace) {
            const QByteArray name = QFile::encodeName(location);
            if (termios settings{}; ::tcgetattr(m_port.handle(), &settings) == 0)
                m_trace->setDevice(name, settings,
                                   {identity->rdev, std::uint64_t(opened.st_ino),
                                    std::uint64_t(opened.st_dev), identity->ctimeSec,
                                    identity->ctimeNsec, identity->usb.has_value()});
            if (const int traced = ::fcntl(m_port.handle(), F_DUPFD_CLOEXEC, 0); traced >= 0) {
                if (const int before = m_trace->descriptor.exchange(traced); before >= 0)
                    ::close(before);
            }
        }
#endif
        watchForLoss();
        return std::nullopt;
    }

    const auto error = m_port.error();
    const QString detail = m_port.errorString();
    m_port.clearError();
#ifndef _WIN32
    // A character device without terminal settings (a null device, a printer) is no serial
    // device, however the opening put it.
    if (!isTerminalDevice(real))
        return portError(errc::PortUnusable, QStringLiteral("this is not a serial device"));
#endif
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return portError(errc::PortUnusable, QStringLiteral("the device does not exist"));
    case QSerialPort::PermissionError:
        // Access was checked above, so what is left is the lock of another program.
        return portError(errc::DeviceBusy,
                         QStringLiteral("the device is in use by another program"));
    case QSerialPort::UnsupportedOperationError:
        return portError(errc::SettingsRefused,
                         QStringLiteral("the device cannot use the settings \"%1\" (%2)")
                             .arg(m_settingsText, detail));
    default:
        return portError(errc::OpenFailed,
                         QStringLiteral("the port cannot be opened (%1)").arg(detail));
    }
}

Fault MSComm::checkDevice([[maybe_unused]] const fs::path &entry,
                          [[maybe_unused]] const DeviceIdentity &now)
{
#ifdef _WIN32
    return std::nullopt;
#else
    // A terminal someone works in is never the board, whatever was accepted.
    const auto terminal = [&]() -> Fault {
        if (!isControllingTerminal(now.rdev))
            return std::nullopt;
        return portError(errc::ControllingTerminal,
                         QStringLiteral("this device is the controlling terminal of a session "
                                        "(someone's terminal), not a board; not opened"));
    };
    if (m_acceptNext)
        return terminal();
    std::optional<RecordedDevice> before;
    bool earlierRun = false;
    bool entryRemade = false;
    if (const auto known = m_known.find(m_commPort); known != m_known.end()) {
        before = known->second.device;
        entryRemade = known->second.entry && known->second.entry != entryMark(entry);
    } else if (m_records) {
        std::error_code ec;
        before = m_records(fs::canonical(entry, ec).string());
        earlierRun = true;
    }
    if (!before || sameBoard(before->identity, now))
        return terminal();
    // The user's own port-map entry made anew since names this device for the port: in this run
    // another entry than the one the opening found, since an earlier run one changed after the
    // record.
    if (entryRemade)
        return terminal();
    if (const auto mark = entryMark(entry); earlierRun && mark && mark->second > before->recordedAt)
        return terminal();
    m_refused.emplace(m_commPort, now);
    const QString what = QString::fromStdString(describeDevice(now));
    const QString was = QString::fromStdString(describeDevice(before->identity));
    const QString text =
        earlierRun
            ? QStringLiteral("this port names another device than the one Tervalo last used on "
                             "it (%1 instead of %2); not opened")
            : QStringLiteral("this port now names another device (%1 instead of %2); not opened");
    return portError(errc::AnotherDevice,
                     text.arg(what, was) + (m_acceptHint.isEmpty()
                                                ? QString()
                                                : QStringLiteral(". ") + m_acceptHint));
#endif
}

bool MSComm::acceptRefusedDevice()
{
#ifdef _WIN32
    return false;
#else
    if (!deviceRefused())
        return false;
    const auto device = m_map.deviceFor(m_commPort);
    m_known[m_commPort] = Known{RecordedDevice{m_refused->second, fileClockNow()},
                                device ? entryMark(*device) : std::nullopt};
    m_refused.reset();
    return true;
#endif
}

std::optional<std::pair<std::uint64_t, std::int64_t>>
MSComm::entryMark([[maybe_unused]] const fs::path &entry) const
{
#ifdef _WIN32
    return std::nullopt;
#else
    struct stat link
    {
    };
    if (entry.parent_path() != m_map.mapDir() || ::lstat(entry.c_str(), &link) != 0)
        return std::nullopt;
    return std::pair{std::uint64_t(link.st_ino), nanoseconds(link.st_ctim)};
#endif
}

std::optional<DeviceIdentity> MSComm::openIdentity() const
{
    return m_port.isOpen() ? m_openIdentity : std::nullopt;
}

} // namespace tervalo
