// SPDX-License-Identifier: MIT
#include "holder_process.h"

#include <QFile>
#include <QLocalSocket>

#include <sys/socket.h>

namespace tervalo::mqtt {

namespace {

// A process that has ended, or whose entry may not be read, gives an empty array just as an empty
// file does; callers take empty as not known. What lies past 4096 bytes is left out.
QByteArray readProc(qint64 pid, const char *what)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(what)));
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

} // namespace

// Name and command line may each be empty, the pid is always given: with neither read, pid 12
// gives "a process (pid 12)".
QString HolderProcess::describe() const
{
    QString text = name.isEmpty() ? QStringLiteral("a process") : name;
    text += QStringLiteral(" (pid %1").arg(pid);
    if (!commandLine.isEmpty())
        text += QStringLiteral(": ") + commandLine;
    return text + QLatin1Char(')');
}

std::optional<HolderProcess> endpointHolderProcess(const QString &address, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(address);
    // The connection may stand as soon as connectToServer returns, and is then not waited for.
    if (socket.state() != QLocalSocket::ConnectedState && !socket.waitForConnected(timeoutMs))
        return std::nullopt;
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                                    &length) == 0 &&
                       peer.pid > 0;
    // Nothing is sent: the connection exists only to have a peer to ask the kernel about.
    socket.abort();
    if (!known)
        return std::nullopt;
    return processById(peer.pid);
}

HolderProcess processById(qint64 pid)
{
    HolderProcess holder;
    holder.pid = pid;
    holder.name = QString::fromLocal8Bit(readProc(pid, "comm")).trimmed();
    QByteArray arguments = readProc(pid, "cmdline");
    // The kernel ends each argument with a NUL, so the last ones go first: "a\0b\0" becomes "a b",
    // without a blank at the end.
    while (arguments.endsWith('\0'))
        arguments.chop(1);
    arguments.replace('\0', ' ');
    holder.commandLine = QString::fromLocal8Bit(arguments);
    if (holder.commandLine.size() > 200)
        holder.commandLine = holder.commandLine.left(200) + QStringLiteral("...");
    // What a peer put in its command line reaches the log: no control characters.
    for (QChar &c : holder.commandLine) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return holder;
}

} // namespace tervalo::mqtt
