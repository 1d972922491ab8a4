// SPDX-License-Identifier: MIT
#pragma once
// The board's end of a pseudo-terminal for the in-process benchmarks: raw, and read without
// blocking so that a measuring loop polls it.

#include <QString>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

struct Device
{
    int master = -1;
    int slave = -1;
    QString path;
};

inline Device openDevice()
{
    Device device;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&device.master, &device.slave, name, &raw, nullptr) != 0)
        return {};
    device.path = QString::fromLocal8Bit(name);
    ::fcntl(device.master, F_SETFL, ::fcntl(device.master, F_GETFL) | O_NONBLOCK);
    return device;
}
