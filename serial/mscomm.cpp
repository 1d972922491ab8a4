// SPDX-License-Identifier: MIT
// The serial port control: making and ending it, closing the port, its number, settings text and
// input length, opening and closing on request, and the failures that name the port.
#include "mscomm.h"

#include <QSocketNotifier>

#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tervalo {

namespace {

std::string toStd(const QString &text)
{
    return text.toStdString();
}

} // namespace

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

} // namespace tervalo
