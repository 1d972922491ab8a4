// SPDX-License-Identifier: MIT
// Reading what the board answers on the open port, and dropping what it sent unasked.
#include "mscomm.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tervalo {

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
