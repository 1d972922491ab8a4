// SPDX-License-Identifier: MIT
// Writing to the open port: a byte or a frame handed to the system before the call returns.
#include "mscomm.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tervalo {

namespace {

// How long one byte may take to be accepted by the system before the port counts as stuck.
constexpr int kWriteTimeoutMs = 2000;

#ifndef _WIN32
// Errors of a write that mean the device itself is gone, not that it refused the byte.
bool isLossError(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}
#endif

} // namespace

void MSComm::setWhileWaiting(std::function<void()> serve, int stepMs)
{
    m_whileWaiting = std::move(serve);
    m_waitStepMs = std::max(1, stepMs);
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

} // namespace tervalo
