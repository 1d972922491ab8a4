// SPDX-License-Identifier: MIT
#pragma once
// A device node whose change time moves on while its inode stays, for the tests of what a program
// takes for the same device (POSIX only).

#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QThread>

#include <sys/stat.h>
#include <time.h>

// Gives the node at `path` another mode and so a later change time, as udev does to a new
// adapter's node just after the kernel made it; the inode stays.
inline bool changeMode(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before
    {
    };
    if (::stat(name.constData(), &before) != 0)
        return false;
    const auto later = [&before](const timespec &when) {
        return when.tv_sec > before.st_ctim.tv_sec ||
               (when.tv_sec == before.st_ctim.tv_sec && when.tv_nsec > before.st_ctim.tv_nsec);
    };
    mode_t mode = before.st_mode & 07777;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Until the file system's clock has moved past the node's change time.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (!later(now)) {
            QThread::usleep(500);
            continue;
        }
        mode ^= S_IWGRP;
        struct stat after
        {
        };
        if (::chmod(name.constData(), mode) != 0 || ::stat(name.constData(), &after) != 0)
            return false;
        if (later(after.st_ctim))
            return true;
    }
    return false;
}
