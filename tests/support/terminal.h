// SPDX-License-Identifier: MIT
#pragma once
// A pseudo-terminal as a person's terminal has it: the settings a new one gets (canonical
// input, echo, signals), its master and slave held by the test. And a new one under a name that
// was freed: the kernel hands out the lowest free number, so a terminal made right after one
// went away usually gets its /dev/pts/N. Tests that use that run alone (RUN_SERIAL).

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

struct Terminal
{
    int master = -1;
    int slave = -1;
    QString path;

    Terminal()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            master = slave = -1;
            return;
        }
        path = QString::fromLocal8Bit(name);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        // A program the test starts must not hold either side.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() { close(); }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool isValid() const { return master >= 0; }
    void close()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
        master = slave = -1;
    }
    // What the other side wrote so far, without waiting.
    QByteArray pending() const
    {
        QByteArray all;
        char buffer[256];
        for (ssize_t got; master >= 0 && (got = ::read(master, buffer, sizeof buffer)) > 0;)
            all.append(buffer, got);
        return all;
    }
    // At least `count` bytes, or what came within the wait.
    QByteArray read(int count, int timeoutMs) const
    {
        QByteArray all;
        const QDeadlineTimer deadline(timeoutMs);
        while (all.size() < count && !deadline.hasExpired()) {
            all += pending();
            if (all.size() < count)
                QThread::msleep(5);
        }
        return all;
    }
    tcflag_t localFlags() const
    {
        termios settings{};
        ::tcgetattr(slave, &settings);
        return settings.c_lflag;
    }
    // Every descriptor of the slave hangs up, as an unplugged adapter's does; the node stays.
    // Needs root.
    bool hangUp() const
    {
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return false;
        const bool done = ::ioctl(fd, TIOCVHANGUP) == 0;
        ::close(fd);
        return done;
    }

    // A new terminal under `freed`'s name, once the kernel hands that number out again; empty
    // when another program keeps taking it.
    static std::unique_ptr<Terminal> named(const QString &freed)
    {
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            std::vector<std::unique_ptr<Terminal>> others;
            for (int tries = 0; tries < 16; ++tries) {
                auto terminal = std::make_unique<Terminal>();
                if (terminal->path == freed)
                    return terminal;
                others.push_back(std::move(terminal));
            }
            others.clear();
            QThread::msleep(20);
        }
        return nullptr;
    }
};
