// SPDX-License-Identifier: MIT
// The serial port control's watch on the open port for a device that went away.
#include "mscomm.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <memory>

#ifndef _WIN32
#include <poll.h>
#include <termios.h>
#endif

namespace tervalo {

namespace {

#ifndef _WIN32
// Whether the descriptor reports a hang-up or an error: a device that went away.
bool isHungUp(int fd)
{
    pollfd watched{fd, 0, 0}; // hang-up and error are reported whatever is asked for
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL));
}
#endif

} // namespace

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

} // namespace tervalo
