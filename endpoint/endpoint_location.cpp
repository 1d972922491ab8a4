// SPDX-License-Identifier: MIT
#include "endpoint_location.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <atomic>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include "pipe_identity.h"
#endif

namespace tervalo::endpoint {

namespace {

// A Unix socket's path has room for 107 bytes; a name beyond this is shortened to a digest.
constexpr qsizetype kLongestReadableName = 64;

#ifdef Q_OS_UNIX
// On false the reason is in `why`, which must not be null. No permission bit may be set for group
// or others: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and does not. lstat() looks at a link
// itself, not at where it leads.
bool isPrivateFolder(const QByteArray &path, QString *why)
{
    struct stat info
    {
    };
    if (::lstat(path.constData(), &info) != 0) {
        *why = QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(path),
                                            QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (S_ISLNK(info.st_mode))
        *why = QStringLiteral("%1 is a symbolic link").arg(QString::fromLocal8Bit(path));
    else if (!S_ISDIR(info.st_mode))
        *why = QStringLiteral("%1 is not a folder").arg(QString::fromLocal8Bit(path));
    else if (info.st_uid != ::geteuid())
        *why = QStringLiteral("%1 belongs to another user").arg(QString::fromLocal8Bit(path));
    else if ((info.st_mode & 077) != 0)
        *why = QStringLiteral("%1 is open to other users").arg(QString::fromLocal8Bit(path));
    else
        return true;
    return false;
}

// Where the endpoints go when XDG_RUNTIME_DIR is not set (or cannot be trusted): /run/user/<uid>
// when it is this user's private folder, else <temp>/tervalo-<uid>, made with mode 0700 and
// refused when it is a link, belongs to someone else or is open to others.
RuntimeFolder privateFallback()
{
    const uid_t uid = ::geteuid();
    const QByteArray run = "/run/user/" + QByteArray::number(uid);
    QString ignored;
    if (isPrivateFolder(run, &ignored))
        return {QString::fromLocal8Bit(run), {}, {}};
    const QByteArray own =
        QFile::encodeName(QDir::tempPath()) + "/tervalo-" + QByteArray::number(uid);
    // Made with the mode it must have; an existing one is checked, never changed or followed.
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST) {
        return {{},
                QStringLiteral("%1 cannot be made: %2")
                    .arg(QString::fromLocal8Bit(own), QString::fromLocal8Bit(std::strerror(errno))),
                {}};
    }
    QString why;
    // mkdir() has either just made the folder or found something at its name; the same test judges
    // both.
    if (!isPrivateFolder(own, &why))
        return {{}, why, {}};
    return {QString::fromLocal8Bit(own), {}, {}};
}
#endif

} // namespace

RuntimeFolder runtimeFolder()
{
#ifdef Q_OS_UNIX
    // A runtime folder that another user may write in, or a link to one, could hold another
    // user's socket at the endpoint's name: it is passed over as if it were not set, and said
    // once.
    QString passedOver;
    if (const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR"); !xdg.isEmpty()) {
        QString why;
        if (isPrivateFolder(xdg, &why))
            return {QString::fromLocal8Bit(xdg), {}, {}};
        passedOver =
            QStringLiteral("XDG_RUNTIME_DIR is not used for Tervalo's endpoints: %1").arg(why);
    }
    RuntimeFolder fallback = privateFallback();
    if (!passedOver.isEmpty()) {
        fallback.notice =
            fallback.path.isEmpty()
                ? passedOver
                : passedOver + QStringLiteral("; %1 is used instead").arg(fallback.path);
        // The notice is in every result that passes the variable over, but exchange() gives false
        // only to the first caller, from whatever thread, so the warning comes once.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            qWarning("%s", qPrintable(fallback.notice));
    }
    return fallback;
#else
    return {QDir::tempPath(), {}, {}};
#endif
}

QString sharedFolder()
{
#ifdef Q_OS_UNIX
    // qgetenv() gives the same empty bytes for a variable not set and one set empty; only the
    // first may fall through to the default.
    if (qEnvironmentVariableIsSet("TERVALO_SHARED_DIR"))
        return QFile::decodeName(qgetenv("TERVALO_SHARED_DIR"));
    return QStringLiteral("/run/tervalo");
#else
    return {};
#endif
}

// `owner` and `group` are filled in only when `fault` is empty. Otherwise they stay 0, which reads
// as root, so a caller must look at `fault` first.
SharedFolder inspectSharedFolder(const QString &folder)
{
    SharedFolder result;
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(folder);
    struct stat info
    {
    };
    if (path.isEmpty() || ::lstat(path.constData(), &info) != 0) {
        // No call was made for an empty path, so errno would be an old one. ENOTDIR means a parent
        // is no folder, so this one is as missing as with ENOENT; with EACCES `absent` stays
        // false, as it may be there.
        const int error = path.isEmpty() ? ENOENT : errno;
        result.absent = error == ENOENT || error == ENOTDIR;
        result.fault =
            QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(error)));
    } else if (S_ISLNK(info.st_mode)) {
        result.fault = QStringLiteral("%1 is a symbolic link").arg(folder);
    } else if (!S_ISDIR(info.st_mode)) {
        result.fault = QStringLiteral("%1 is not a folder").arg(folder);
    } else if ((info.st_mode & S_IWOTH) != 0) {
        // Group write is allowed: 0775 passes, 0777 and 1777 do not, since the sticky bit makes no
        // difference here.
        result.fault = QStringLiteral("%1 is open to every user").arg(folder);
    } else {
        result.owner = info.st_uid;
        result.group = info.st_gid;
    }
#else
    result.absent = true;
    result.fault = QStringLiteral("%1: no shared folder on this system").arg(folder);
#endif
    return result;
}

namespace {

constexpr char kServingPrefix[] = "tervalo-serving.";

#ifdef Q_OS_UNIX
// The entries of `shared` that are serving folders of `owner` (or root, when `orRoot`).
QStringList servingFoldersOf(const QString &shared, uid_t owner, bool orRoot)
{
    QStringList found;
    const QDir folder(shared);
    const QStringList names =
        folder.entryList({QLatin1String(kServingPrefix) + QLatin1Char('*')},
                         QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QString path = folder.filePath(name);
        struct stat info
        {
        };
        // A group member may make a folder with this prefix as well, so the name proves nothing:
        // the owner and the mode decide. 0750 passes, 0770 does not.
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
            (info.st_uid == owner || (orRoot && info.st_uid == 0)) &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            found << path;
    }
    return found;
}
#endif

} // namespace

QStringList servingFolders([[maybe_unused]] const QString &shared)
{
#ifdef Q_OS_UNIX
    const SharedFolder folder = inspectSharedFolder(shared);
    if (!folder.fault.isEmpty())
        return {};
    return servingFoldersOf(shared, uid_t(folder.owner), true);
#else
    return {};
#endif
}

QString ownServingFolder([[maybe_unused]] const QString &shared, [[maybe_unused]] quint32 group,
                         QString *fault)
{
#ifdef Q_OS_UNIX
    // One left from before is used again as it is: `group` and mode 0750 apply only to a folder
    // made below.
    if (const QStringList own = servingFoldersOf(shared, ::geteuid(), false); !own.isEmpty())
        return own.first();
    QByteArray name = QFile::encodeName(shared) + '/' + kServingPrefix + "XXXXXX";
    // mkdtemp() writes the name it chose over the six X, so `name` is the real path from here on.
    // The folder starts with mode 0700; its group gets in only at the chmod(), after the right
    // group has been set.
    if (!::mkdtemp(name.data())) {
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(QFile::decodeName(name),
                                                  QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    // The group may look in and connect, and make nothing.
    if ((::getegid() != gid_t(group) && ::chown(name.constData(), uid_t(-1), gid_t(group)) != 0) ||
        ::chmod(name.constData(), 0750) != 0) {
        // errno is read before rmdir() can change it. The folder is removed because a later call
        // would otherwise find it, still this user's, and use it without its group.
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(QFile::decodeName(name),
                                                  QString::fromLocal8Bit(std::strerror(errno)));
        ::rmdir(name.constData());
        return {};
    }
    return QFile::decodeName(name);
#else
    if (fault)
        *fault = QStringLiteral("no shared folder on this system");
    return {};
#endif
}

QStringList endpointAddresses(const QString &devicePath, const QString &shared)
{
    QStringList addresses;
    if (const QString own = endpointAddress(devicePath); !own.isEmpty())
        addresses << own;
#ifdef Q_OS_UNIX
    if (!shared.isEmpty()) {
        const QString name = endpointName(devicePath);
        addresses << shared + QLatin1Char('/') + name;
        for (const QString &folder : servingFolders(shared)) {
            const QString address = folder + QLatin1Char('/') + name;
            struct stat info
            {
            };
            // The first two places are listed unseen, a serving folder only when something is in
            // it. The state file is enough, so a holder that stopped and left just that is still
            // found.
            if (::lstat(QFile::encodeName(address).constData(), &info) == 0 ||
                ::lstat(QFile::encodeName(stateFile(address)).constData(), &info) == 0)
                addresses << address;
        }
    }
#else
    Q_UNUSED(shared)
#endif
    return addresses;
}

QString canonicalDevice(const QString &devicePath)
{
#ifdef Q_OS_WIN
    return devicePath.toUpper(); // COM5
#else
    // Empty when the path leads nowhere, as for a device unplugged. A link's name is then kept,
    // and gives another endpoint name than it does while its target is there.
    const QString real = QFileInfo(devicePath).canonicalFilePath();
    return real.isEmpty() ? devicePath : real;
#endif
}

// Leading slashes go, the others become '_', and a byte outside letters, digits, '-' and '.' is
// written as '%' and two hex digits. '_' itself is such a byte, so /dev/a/b gives dev_a_b and
// /dev/a_b gives dev_a%5fb, and the two stay apart.
QString endpointName(const QString &devicePath)
{
    const QByteArray device = canonicalDevice(devicePath).toUtf8();
    QByteArray name;
    QByteArrayView rest(device);
    while (rest.startsWith('/'))
        rest = rest.sliced(1);
    for (const char c : rest) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/')
            name += '_';
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.')
            name += c;
        else
            name += '%' + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    // The digest is taken of the whole canonical path, not the escaped name. Its first 32 hex
    // digits and the prefix "tervalo-" make 40 characters; the longest name kept readable makes
    // 72, or 87 behind /run/user/1000/.
    if (name.size() > kLongestReadableName)
        name = QCryptographicHash::hash(device, QCryptographicHash::Sha256).toHex().left(32);
    QString prefix = QStringLiteral("tervalo-");
#ifdef Q_OS_WIN
    // Pipe names are one namespace for every user of the machine: the user's SID says whose it
    // is, as no one can change it for a program (a variable like USERNAME anyone can).
    prefix += currentUserSid() + QLatin1Char('-');
#endif
    return prefix + QString::fromLatin1(name);
}

// The returned address tells success, not `fault`: on success Windows clears it, and elsewhere it
// is left as it was.
QString endpointAddress(const QString &devicePath, QString *fault)
{
#ifdef Q_OS_WIN
    QString why;
    // Asked first, as endpointName() would build a name without complaint around an empty SID.
    if (currentUserSid(&why).isEmpty()) {
        if (fault)
            *fault = why;
        return {};
    }
    if (fault)
        fault->clear();
    return endpointName(devicePath);
#else
    const RuntimeFolder folder = runtimeFolder();
    if (folder.path.isEmpty()) {
        if (fault)
            *fault = folder.fault;
        return {};
    }
    return folder.path + QLatin1Char('/') + endpointName(devicePath);
#endif
}

QString stateFile(const QString &address)
{
#ifdef Q_OS_WIN
    Q_UNUSED(address)
    return {}; // a pipe has no folder beside it
#else
    // An empty address must stay empty: with the suffix added it would name a file .state in the
    // current folder.
    return address.isEmpty() ? QString() : address + QStringLiteral(".state");
#endif
}

} // namespace tervalo::endpoint
