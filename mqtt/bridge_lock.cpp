// SPDX-License-Identifier: MIT
#include "bridge_lock.h"

#include "endpoint_location.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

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

// The system's lock folder: $TERVALO_LOCK_DIR when set (tests), else /run/lock.
QString systemLockFolder()
{
    if (qEnvironmentVariableIsSet("TERVALO_LOCK_DIR"))
        return QFile::decodeName(qgetenv("TERVALO_LOCK_DIR"));
    return QStringLiteral("/run/lock");
}

// The device's node, when it is there.
std::optional<struct stat> deviceNode(const QString &device)
{
    struct stat node
    {
    };
    if (device.isEmpty() || ::stat(QFile::encodeName(device).constData(), &node) != 0)
        return std::nullopt;
    return node;
}

// Whether a lock file in the system's folder is one a bridge may have made: root's, this user's,
// the device owner's, or given the device's group, which only a member of it (or root) can give a
// file: someone who may not use the device cannot keep a bridge from it.
bool believedLockFile(const struct stat &file, const std::optional<struct stat> &device)
{
    if (file.st_uid == 0 || file.st_uid == ::geteuid())
        return true;
    return device && (file.st_uid == device->st_uid || file.st_gid == device->st_gid);
}

} // namespace

BridgeLock::~BridgeLock()
{
    for (const int fd : m_fds)
        ::close(fd); // the lock goes with it; the file stays for the next bridge
}

BridgeLock::Outcome BridgeLock::take(const QString &device, int port, const QString &sharedFolder)
{
    const QString name = device.isEmpty() ? QStringLiteral("tervalo-port%1").arg(port)
                                          : endpoint::endpointName(device);
    const QString file = name + QStringLiteral(".bridge");
    // The user's runtime folder, and the shared folder the service's instances have in common
    // (each has a /tmp of its own).
    QStringList folders;
    if (const endpoint::RuntimeFolder own = endpoint::runtimeFolder(); !own.path.isEmpty())
        folders << own.path;
    else
        m_fault = own.fault;
    if (!sharedFolder.isEmpty() && endpoint::inspectSharedFolder(sharedFolder).fault.isEmpty())
        folders << sharedFolder;
    bool missed = false;
    for (const QString &folder : folders) {
        const Outcome here = takeIn(folder + QLatin1Char('/') + file);
        if (here == Outcome::HeldByAnother)
            return here;
        missed = missed || here == Outcome::NoPlace;
    }
    // And where every user's bridge meets it: a system without that folder has none.
    if (const QString system = systemLockFolder(); !device.isEmpty() && QFileInfo(system).isDir()) {
        const Outcome here = takeInSystem(system + QLatin1Char('/') + file, device);
        if (here == Outcome::HeldByAnother)
            return here;
        missed = missed || here == Outcome::NoPlace;
    }
    if (m_fds.empty())
        return Outcome::NoPlace;
    return missed ? Outcome::NoPlace : Outcome::Taken;
}

BridgeLock::Outcome BridgeLock::takeInSystem(const QString &path, const QString &device)
{
    const QByteArray name = QFile::encodeName(path);
    // Made readable to everyone, since another user's bridge locks it too; one made by another
    // user is opened for reading, which is enough for the lock.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info
    {
    };
    const auto node = deviceNode(device);
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        // Readable to every user whatever the umask (a service's is 0077), and given the
        // device's group, which says that whoever made it may use the device.
        (void)::fchmod(fd, 0644);
        if (node && info.st_gid != node->st_gid && ::fchown(fd, uid_t(-1), node->st_gid) == 0)
            info.st_gid = node->st_gid;
    }
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !believedLockFile(info, node)) {
        m_fault = QStringLiteral("%1: %2").arg(
            path, fd < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                         : QStringLiteral("not a file of a user who may use %1").arg(device));
        if (fd >= 0)
            ::close(fd);
        return Outcome::NoPlace;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_otherPid = lockHolder(info);
        ::close(fd);
        return Outcome::HeldByAnother;
    }
    if (info.st_uid == ::geteuid()) {
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0) {
            // The lock holds all the same; only the name of its holder is missing.
        }
    }
    m_fds.push_back(fd);
    return Outcome::Taken;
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
