// SPDX-License-Identifier: MIT
#pragma once
// Signals for the programs a test started, and the end of what they left behind (POSIX only).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Sends `signal` to the program while it runs. A QProcess that never started, or has ended,
// gives 0 as its number, and kill(0, ...) would reach the test's whole process group: ctest and
// every test running beside it.
inline bool signalProcess(const QProcess &process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

// The processes whose parent is this one (/proc/PID/stat: the parent follows the state, after
// the name in brackets, which may hold anything).
inline std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toLong(&number));
        if (!number || pid <= 0)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields =
            text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 1 && fields[1].toLong() == long(::getpid()))
            children.push_back(pid);
    }
    return children;
}

// Ends (SIGKILL) and waits for every child of this process; what they started that becomes
// this process's child meanwhile (as a subreaper) goes too. Only for when no QProcess of the
// test runs any more: it would take their children as well. How many were ended.
inline int endChildProcesses()
{
    int ended = 0;
    for (int round = 0; round < 10; ++round) {
        const std::vector<pid_t> children = childProcesses();
        if (children.empty())
            break;
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            // Bounded: a process stuck in the kernel does not hold the test up for ever.
            for (int waited = 0; waited < 10000 && ::waitpid(pid, nullptr, WNOHANG) == 0;
                 waited += 5)
                ::usleep(5000);
            ++ended;
        }
    }
    return ended;
}
