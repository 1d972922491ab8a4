// SPDX-License-Identifier: MIT
#include "bridge_lock.h"

#include "endpoint_location.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tervalo::mqtt {

namespace {

// Who holds the flock() on the file `info` describes, as the kernel lists it in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"); 0 when it does not say.
qint64 lockHolder(const struct stat &info)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray file =
        QByteArray::number(qulonglong(major(info.st_dev)), 16).rightJustified(2, '0') + ':' +
        QByteArray::number(qulonglong(minor(info.st_dev)), 16).rightJustified(2, '0') + ':' +
        QByteArray::number(qulonglong(info.st_ino));
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A waiter's line has "->" after the number.
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[5] == file)
            return fields[4].toLongLong();
    }
    return 0;
}

} // namespace

BridgeLock::~BridgeLock()
{
    for (const int fd : m_fds)
        ::close(fd); // the lock goes with it; the file stays for the next bridge
}

BridgeLock::Outcome BridgeLock::take(const QString &device, const QString &sharedFolder)
{
    // The user's runtime folder, and the shared folder the service's instances have in common
    // (each has a /tmp of its own).
    QStringList folders;
    if (const endpoint::RuntimeFolder own = endpoint::runtimeFolder(); !own.path.isEmpty())
        folders << own.path;
    else
        m_fault = own.fault;
    if (!sharedFolder.isEmpty() && endpoint::inspectSharedFolder(sharedFolder).fault.isEmpty())
        folders << sharedFolder;
    Outcome outcome = folders.isEmpty() ? Outcome::NoPlace : Outcome::Taken;
    for (const QString &folder : folders) {
        const Outcome here = takeIn(folder + QLatin1Char('/') + endpoint::endpointName(device) +
                                    QStringLiteral(".bridge"));
        if (here == Outcome::HeldByAnother)
            return here;
        if (here == Outcome::NoPlace)
            outcome = Outcome::NoPlace;
    }
    return outcome;
}

BridgeLock::Outcome BridgeLock::takeIn(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Never through a link, and never a file someone else made.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        m_fault = QStringLiteral("%1: %2").arg(
            path, fd < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                         : QStringLiteral("not a file of this user's"));
        if (fd >= 0)
            ::close(fd);
        return Outcome::NoPlace;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_otherPid = lockHolder(info);
        if (m_otherPid == 0) {
            // The holder writes its process id once it has the lock; it may not have yet.
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            m_otherPid = n > 0 ? std::atoll(text) : 0;
        }
        ::close(fd);
        return Outcome::HeldByAnother;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    m_fds.push_back(fd);
    return Outcome::Taken;
}

} // namespace tervalo::mqtt
