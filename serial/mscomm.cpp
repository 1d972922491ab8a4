// SPDX-License-Identifier: MIT
#include "mscomm.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tervalo {

namespace {

// How long one byte may take to be accepted by the system before the port counts as stuck.
constexpr int kWriteTimeoutMs = 2000;
// The serial port control's input buffer: what a board sends beyond it waits in the system, or
// is dropped.
constexpr qint64 kInputBufferSize = 1024;

std::string toStd(const QString &text)
{
    return text.toStdString();
}

#ifndef _WIN32
// Errors of a write that mean the device itself is gone, not that it refused the byte.
bool isLossError(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

// Whether the descriptor reports a hang-up or an error: a device that went away.
bool isHungUp(int fd)
{
    pollfd watched{fd, 0, 0}; // hang-up and error are reported whatever is asked for
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL));
}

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

std::optional<PortSettings> PortSettings::parse(const QString &text, QString *why)
{
    auto refuse = [why](const QString &reason) -> std::optional<PortSettings> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return refuse(QStringLiteral("it needs four parts: speed, parity, data bits, stop bits"));

    PortSettings s;
    bool ok = false;
    const QString speed = parts[0].trimmed();
    const qlonglong baud = speed.toLongLong(&ok);
    if (!ok || speed.startsWith(QLatin1Char('+')) || baud < 50 || baud > 4'000'000)
        return refuse(QStringLiteral("the speed must be a whole number from 50 to 4000000"));
    s.baudRate = static_cast<qint32>(baud);

    const QString parity = parts[1].trimmed().toUpper();
    if (parity == QLatin1String("N"))
        s.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("E"))
        s.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("O"))
        s.parity = QSerialPort::OddParity;
    else if (parity == QLatin1String("M"))
        s.parity = QSerialPort::MarkParity;
    else if (parity == QLatin1String("S"))
        s.parity = QSerialPort::SpaceParity;
    else
        return refuse(QStringLiteral("the parity must be one of N, E, O, M, S"));

    const QString bits = parts[2].trimmed();
    if (bits.size() != 1 || bits[0] < QLatin1Char('5') || bits[0] > QLatin1Char('8'))
        return refuse(QStringLiteral("the data bits must be 5, 6, 7 or 8"));
    s.dataBits = static_cast<QSerialPort::DataBits>(bits[0].unicode() - '0');

    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        s.stopBits = QSerialPort::OneStop;
    else if (stop == QLatin1String("2"))
        s.stopBits = QSerialPort::TwoStop;
    else if (stop == QLatin1String("1.5")) {
#ifdef _WIN32
        s.stopBits = QSerialPort::OneAndHalfStop;
#else
        return refuse(QStringLiteral("1.5 stop bits are not available on this system"));
#endif
    } else
        return refuse(QStringLiteral("the stop bits must be 1, 1.5 or 2"));
    return s;
}

MSComm::MSComm(PortMap map) : m_map(std::move(map))
{
#ifndef _WIN32
    // Only a port opened for reading (a board that answers) reads on its own; see watchForLoss.
    // What it reads outside a request is no answer to anything.
    QObject::connect(&m_port, &QSerialPort::readyRead, &m_port, [this] {
        if (m_port.isReadable())
            (void)m_port.readAll();
    });
    // Queued: the port is not closed inside its own signal.
    QObject::connect(
        &m_port, &QSerialPort::errorOccurred, &m_port,
        [this](QSerialPort::SerialPortError error) {
            if (error != QSerialPort::NoError && m_port.isOpen() && m_port.isReadable())
                checkWatchedPort();
        },
        Qt::QueuedConnection);
#endif
}

MSComm::~MSComm()
{
    closePort();
}

void MSComm::closePort()
{
    // The watch goes first: a descriptor must not be watched once it is closed. It is deleted at
    // the next opening, as this may run inside its own signal.
    if (m_watch)
        m_watch->setEnabled(false);
#ifndef _WIN32
    // The trace's descriptor is a copy of its own: whoever takes it out closes it, so that the
    // last switch-off never writes to a number this control has closed (and maybe reused).
    if (m_trace) {
        if (const int traced = m_trace->descriptor.exchange(-1); traced >= 0)
            ::close(traced);
    }
#endif
    m_port.close();
}

void MSComm::watchForLoss()
{
#ifndef _WIN32
    m_watch.reset();
    // Without an event loop nobody would ever hear of the watch; the failed write still finds
    // a lost device.
    if (!QCoreApplication::instance())
        return;
    // A port opened for reading has the serial port's own read watch, and a descriptor takes
    // one read watch only: what it reads is dropped (a request drains the rest before it), and
    // a hang-up shows there as an error.
    if (m_port.isReadable())
        return;
    // A hang-up or an error is reported to a read watch, and only to one.
    m_watch = std::make_unique<QSocketNotifier>(m_port.handle(), QSocketNotifier::Read);
    QObject::connect(m_watch.get(), &QSocketNotifier::activated, m_watch.get(),
                     [this] { checkWatchedPort(); });
#endif
}

void MSComm::checkWatchedPort()
{
#ifndef _WIN32
    if (!m_port.isOpen())
        return;
    const int fd = m_port.handle();
    if (isHungUp(fd)) {
        m_lost = true;
        setCutLine(std::nullopt);
        closePort();
        return;
    }
    // The board sent something. Nothing here reads the port, so it is dropped, or the watch
    // would be woken for it again and again.
    if (::tcflush(fd, TCIFLUSH) != 0 && m_watch)
        m_watch->setEnabled(false);
#endif
}

QString MSComm::devicePath() const
{
    const auto device = m_map.deviceFor(m_commPort);
    if (!device)
        return {};
    // Name the device itself where a port-map link leads to one: that is what the operator
    // finds in /dev and in other programs' messages.
    std::error_code ec;
    const fs::path real = fs::canonical(*device, ec);
    return QString::fromStdString(ec ? device->string() : real.string());
}

RuntimeError MSComm::outOfStepError() const
{
    return portError(errc::OutOfStep,
                     QStringLiteral("out of step: the board got only part of a line, and the bytes "
                                    "that complete it could not be written either; no line is "
                                    "sent until the port is closed and opened again (switch the "
                                    "board off and on first)"));
}

void MSComm::setCutLine(std::optional<CutLine> cut)
{
    m_cut = std::move(cut);
    if (m_trace)
        traceCut();
}

void MSComm::setTrace(PortTrace *trace)
{
    m_trace = trace;
    if (m_trace)
        traceCut();
}

void MSComm::beginLine(std::size_t size, std::span<const std::uint8_t> towardOff)
{
    m_tracingLine = m_trace != nullptr;
    if (!m_trace)
        return;
    const bool completable = towardOff.size() == size && size <= PortTrace::kMostLineBytes;
    for (std::size_t i = 0; completable && i < size; ++i)
        m_trace->lineCompletion[i].store(towardOff[i]);
    m_trace->lineOut.store(0);
    m_trace->line.store(PortTrace::kLineWriting | (completable ? PortTrace::kLineCompletable : 0) |
                        std::uint32_t(std::min<std::size_t>(size, 0xff)));
}

void MSComm::endLine()
{
    if (m_trace)
        m_trace->line.store(0);
    m_tracingLine = false;
}

#ifndef _WIN32
void PortTrace::setDevice(const QByteArray &path, const termios &told, const Node &node)
{
    if (path.size() >= qsizetype(kDeviceRoom))
        return;
    deviceSequence.fetch_add(1); // odd: being written
    for (std::size_t i = 0; i < kDeviceRoom; ++i)
        device[i].store(qsizetype(i) < path.size() ? path[qsizetype(i)] : '\0',
                        std::memory_order_relaxed);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&told);
    for (std::size_t i = 0; i < sizeof told; ++i)
        settings[i].store(bytes[i], std::memory_order_relaxed);
    rdev.store(node.rdev, std::memory_order_relaxed);
    ino.store(node.ino, std::memory_order_relaxed);
    dev.store(node.dev, std::memory_order_relaxed);
    ctimeSec.store(node.ctimeSec, std::memory_order_relaxed);
    ctimeNsec.store(node.ctimeNsec, std::memory_order_relaxed);
    usb.store(node.usb, std::memory_order_relaxed);
    deviceSequence.fetch_add(1);
}

bool PortTrace::lastDevice(std::array<char, kDeviceRoom> &path, termios &told, Node &node) const
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned before = deviceSequence.load();
        if (before == 0)
            return false; // never recorded
        for (std::size_t i = 0; i < kDeviceRoom; ++i)
            path[i] = device[i].load(std::memory_order_relaxed);
        auto *bytes = reinterpret_cast<unsigned char *>(&told);
        for (std::size_t i = 0; i < sizeof told; ++i)
            bytes[i] = settings[i].load(std::memory_order_relaxed);
        node.rdev = rdev.load(std::memory_order_relaxed);
        node.ino = ino.load(std::memory_order_relaxed);
        node.dev = dev.load(std::memory_order_relaxed);
        node.ctimeSec = ctimeSec.load(std::memory_order_relaxed);
        node.ctimeNsec = ctimeNsec.load(std::memory_order_relaxed);
        node.usb = usb.load(std::memory_order_relaxed);
        if (!(before & 1) && deviceSequence.load() == before)
            return path[0] != '\0';
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}
#endif

void MSComm::traceCut()
{
    std::uint32_t traced = 0;
    if (m_cut && (m_cut->completionFailed || m_cut->completion.size() > 3)) {
        traced = PortTrace::kCutOutOfStep;
    } else if (m_cut) {
        traced = PortTrace::kCutPending | std::uint32_t(m_cut->completion.size()) << 24;
        for (std::size_t i = 0; i < m_cut->completion.size(); ++i)
            traced |= std::uint32_t(m_cut->completion[i]) << (8 * i);
    }
    m_trace->cut.store(traced);
}

void MSComm::setWhileWaiting(std::function<void()> serve, int stepMs)
{
    m_whileWaiting = std::move(serve);
    m_waitStepMs = std::max(1, stepMs);
}

RuntimeError MSComm::portError(std::int32_t number, const QString &what) const
{
    return portError(number, what, devicePath());
}

RuntimeError MSComm::portError(std::int32_t number, const QString &what,
                               [[maybe_unused]] const QString &device) const
{
    QString where = QStringLiteral("Port %1").arg(m_commPort);
#ifndef _WIN32
    if (!device.isEmpty())
        where += QStringLiteral(" (%1)").arg(device);
#endif
    return {number, toStd(where + QStringLiteral(": ") + what)};
}

Fault MSComm::setCommPort(std::int16_t port)
{
    if (port < kNoPort || port > kHighestPort) {
        return RuntimeError{errc::PortUnusable,
                            toStd(QStringLiteral("Port number %1 is not valid: ports are numbered "
                                                 "1 to 255")
                                      .arg(port))};
    }
    if (m_port.isOpen())
        return portError(errc::OpenFailed, QStringLiteral("the port number cannot change while the "
                                                          "port is open"));
    m_commPort = port;
    return std::nullopt;
}

Fault MSComm::setSettings(const QString &text)
{
    QString why;
    const auto parsed = PortSettings::parse(text, &why);
    if (!parsed) {
        return RuntimeError{
            errc::SettingsRefused,
            toStd(
                QStringLiteral("The settings \"%1\" cannot be used: %2").arg(text.left(64), why))};
    }
    m_settingsText = text;
    m_settings = *parsed;
    return std::nullopt;
}

Fault MSComm::setInputLen(std::int16_t length)
{
    if (length < 0) {
        return RuntimeError{errc::InvalidArgument,
                            toStd(QStringLiteral("Input length %1 is not valid").arg(length))};
    }
    m_inputLen = length;
    return std::nullopt;
}

Fault MSComm::setPortOpen(bool open)
{
    if (open)
        return this->open();
    // A close on purpose is how the operator says the board starts afresh: a line cut before it
    // is no longer completed, and an out-of-step port takes lines again.
    setCutLine(std::nullopt);
    if (!m_port.isOpen())
        return portError(errc::PortNotOpen, QStringLiteral("the port is not open"));
    closePort();
    m_lost = false;
    return std::nullopt;
}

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

Fault MSComm::setOutput(std::uint8_t byte)
{
    return writeFrame(std::span(&byte, 1));
}

Fault MSComm::writeFrame(std::span<const std::uint8_t> frame)
{
    if (!m_port.isOpen())
        return RuntimeError{errc::PortNotOpen, "The port is not open"};
    if (frame.empty())
        return std::nullopt;

    QString detail;
    bool lost = false;
#ifdef _WIN32
    bool handedOver = m_port.write(reinterpret_cast<const char *>(frame.data()),
                                   qint64(frame.size())) == qint64(frame.size());
    // Push the byte to the system now, not when the event loop next runs.
    while (handedOver && m_port.bytesToWrite() > 0)
        handedOver = m_port.waitForBytesWritten(kWriteTimeoutMs);
    if (handedOver)
        return std::nullopt;
    const auto error = m_port.error();
    lost = error == QSerialPort::ResourceError || error == QSerialPort::DeviceNotFoundError;
    detail =
        error == QSerialPort::NoError || error == QSerialPort::TimeoutError
            ? QStringLiteral("the device accepted nothing for %1 s").arg(kWriteTimeoutMs / 1000)
            : m_port.errorString();
    m_port.clearError();
#else
    // Straight to the descriptor: the byte is with the system when this returns, and the
    // system's own error tells a device that went away from one that refuses the byte.
    const int fd = m_port.handle();
    const QDeadlineTimer deadline(kWriteTimeoutMs);
    bool roomReported = false;
    std::size_t done = 0;
    for (;;) {
        ssize_t written = 0;
        if (m_tracingLine && m_trace) {
            // The byte and its count together: a fatal signal's handler that runs on this
            // thread finds the count exact (see PortTrace::line).
            sigset_t fatal;
            sigset_t before;
            sigemptyset(&fatal);
            for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
                sigaddset(&fatal, signal);
            ::pthread_sigmask(SIG_BLOCK, &fatal, &before);
            written = ::write(fd, frame.data() + done, frame.size() - done);
            const int error = errno;
            if (written > 0)
                m_trace->lineOut.fetch_add(std::uint32_t(written));
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            errno = error;
        } else {
            written = ::write(fd, frame.data() + done, frame.size() - done);
        }
        if (written > 0) {
            done += std::size_t(written);
            if (done == frame.size())
                return std::nullopt;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lost = isLossError(errno);
            detail = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        // The output queue is full: wait for room, for a while, however often the descriptor
        // answers "try again".
        if (deadline.hasExpired()) {
            detail =
                QStringLiteral("the device accepted nothing for %1 s").arg(kWriteTimeoutMs / 1000);
            break;
        }
        if (roomReported) {
            // Room was reported, yet the write was refused: do not ask again at once.
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
        // In steps when a program has other traffic to serve meanwhile (never from inside it).
        const bool serve = m_whileWaiting && !m_serving;
        const qint64 left = deadline.remainingTime();
        pollfd room{fd, POLLOUT, 0};
        const int ready =
            ::poll(&room, 1, int(serve ? std::min<qint64>(left, m_waitStepMs) : left));
        roomReported = ready > 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            detail = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        if (ready > 0 && (room.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            lost = true;
            detail = QStringLiteral("hang-up");
            break;
        }
        if (ready == 0 && serve && !deadline.hasExpired()) {
            m_serving = true;
            m_whileWaiting();
            m_serving = false;
            if (!m_port.isOpen() || m_port.handle() != fd)
                return RuntimeError{errc::PortNotOpen, "The port is not open"};
            continue;
        }
        if (ready == 0) {
            detail =
                QStringLiteral("the device accepted nothing for %1 s").arg(kWriteTimeoutMs / 1000);
            break;
        }
    }
#endif

    // Closing drops what is still queued: no stale byte can reach the board later. The message
    // names the device that was open, not the one the port number leads to by now.
    const QString device = m_openDevice;
    closePort();
    m_lost = lost;
    if (lost)
        setCutLine(std::nullopt);
    const QString what =
        lost ? QStringLiteral("the device was lost (%1); the port is closed").arg(detail)
             : QStringLiteral("the device refused a byte (%1); the port is closed").arg(detail);
    return portError(errc::WriteFailed, what, device);
}

void MSComm::setReadsAnswers(bool reads)
{
    m_readsAnswers = reads;
}

void MSComm::discardInput()
{
    if (!m_port.isOpen())
        return;
    if (m_port.isReadable())
        (void)m_port.readAll(); // what the serial port read on its own
#ifdef _WIN32
    m_port.clear(QSerialPort::Input);
#else
    const int fd = m_port.handle();
    (void)::tcflush(fd, TCIFLUSH);
    // What arrived between the flush and now, as far as the descriptor hands it out at once.
    std::uint8_t buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
#endif
}

Fault MSComm::readInput(std::vector<std::uint8_t> &into, std::size_t most,
                        const QDeadlineTimer &deadline)
{
    if (!m_port.isOpen())
        return RuntimeError{errc::PortNotOpen, "The port is not open"};
#ifdef _WIN32
    if (m_port.bytesAvailable() == 0 && !m_port.waitForReadyRead(int(deadline.remainingTime())))
        return std::nullopt;
    const QByteArray got = m_port.read(qint64(most));
    into.insert(into.end(), got.begin(), got.end());
    return std::nullopt;
#else
    const int fd = m_port.handle();
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            return std::nullopt; // nothing before the deadline
        if (polled > 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
            !(ready.revents & POLLIN))
            break;
        std::uint8_t buffer[256];
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, most));
        if (got > 0) {
            into.insert(into.end(), buffer, buffer + got);
            return std::nullopt;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        break;
    }
    // The device hung up or failed while an answer was awaited: as a failed write does.
    const QString device = m_openDevice;
    closePort();
    m_lost = true;
    setCutLine(std::nullopt);
    return portError(errc::WriteFailed, QStringLiteral("the device was lost; the port is closed"),
                     device);
#endif
}

} // namespace tervalo
