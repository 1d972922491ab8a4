// SPDX-License-Identifier: MIT
#include "pseudo_terminal.h"

#include <QElapsedTimer>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

Pty::Pty()
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    closeMaster();
}

void Pty::closeMaster()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_master = m_slave = -1;
}

bool Pty::hangUp()
{
    if (m_slavePath.isEmpty())
        return false;
    // A descriptor of its own: the held one is hung up with the others.
    const int fd =
        ::open(m_slavePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::ioctl(fd, TIOCVHANGUP) == 0;
    ::close(fd);
    return done;
}

bool Pty::fillUp()
{
    if (m_slave < 0)
        return false;
    const int flags = ::fcntl(m_slave, F_GETFL);
    ::fcntl(m_slave, F_SETFL, flags | O_NONBLOCK);
    // The system moves what was written on in its own time, and takes a single byte where a block
    // no longer fits: fill until a pause frees no more room.
    const QByteArray block(4096, '\x55');
    bool full = true;
    for (bool more = true; more && full;) {
        more = false;
        for (const qsizetype size : {block.size(), qsizetype(1)}) {
            while (::write(m_slave, block.constData(), size_t(size)) > 0)
                more = true;
            full = full && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        ::usleep(50'000);
    }
    ::fcntl(m_slave, F_SETFL, flags);
    return full;
}

namespace {

// Writes single filler bytes to `fd` (non-blocking) until `limit` are written or, with no
// limit, until a pause frees no more room; gives how many went.
int writeFiller(int fd, int limit)
{
    const char filler = '\x55';
    int written = 0;
    for (bool more = true; more && (limit < 0 || written < limit);) {
        more = false;
        while ((limit < 0 || written < limit) && ::write(fd, &filler, 1) == 1) {
            ++written;
            more = true;
        }
        if (limit < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (limit < 0)
            ::usleep(50'000);
    }
    return written;
}

} // namespace

int Pty::fillLeaving(int room)
{
    if (m_slave < 0 || room < 0)
        return -1;
    const int flags = ::fcntl(m_slave, F_GETFL);
    ::fcntl(m_slave, F_SETFL, flags | O_NONBLOCK);
    // What went before leaves the system's buffers in a state of its own: fill and empty until
    // the room measured twice in a row is the same.
    int capacity = -1;
    for (int tries = 0; tries < 5; ++tries) {
        const int measured = writeFiller(m_slave, -1);
        drain();
        if (measured == capacity)
            break;
        capacity = measured;
    }
    int written = -1;
    if (capacity > room) {
        written = writeFiller(m_slave, capacity - room);
        // The system moves bytes towards the master in its own time, later on a busy machine:
        // wait until what the master can read has stopped growing.
        int before = -1;
        int steady = 0;
        for (int waited = 0; waited < 3000 && steady < 4; waited += 25) {
            ::usleep(25'000);
            int readable = 0;
            if (::ioctl(m_master, FIONREAD, &readable) != 0)
                break;
            steady = readable == before ? steady + 1 : 0;
            before = readable;
        }
    }
    ::fcntl(m_slave, F_SETFL, flags);
    return written == capacity - room ? written : -1;
}

void Pty::drain()
{
    while (!read(1 << 20, 100).isEmpty()) {
    }
}

QByteArray Pty::read(int count, int timeoutMs)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (m_master >= 0 && data.size() < count) {
        const int left = timeoutMs - int(timer.elapsed());
        if (left <= 0)
            break;
        pollfd pfd{m_master, POLLIN, 0};
        if (::poll(&pfd, 1, left) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return data;
}

QByteArray Pty::readAvailable()
{
    QByteArray data;
    char buffer[4096];
    while (m_master >= 0) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        data.append(buffer, n);
    }
    return data;
}
