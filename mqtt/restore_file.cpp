// SPDX-License-Identifier: MIT
#include "restore_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tervalo::mqtt {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString restoreFilePath(const QString &folder, int port)
{
    return QDir(folder).filePath(QStringLiteral("port%1.state").arg(port));
}

QByteArray formatRestoreText(const endpoint::RelayStates &states)
{
    return endpoint::formatState(states) + "written " +
           QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() + '\n';
}

std::variant<endpoint::RelayStates, QString> parseRestoreText(const QByteArray &text)
{
    if (text.size() > kMostRestoreText)
        return QStringLiteral("it is longer than %1 bytes").arg(kMostRestoreText);
    const qsizetype end = text.indexOf('\n');
    if (end < 0)
        return QStringLiteral("its first line is not whole");
    const endpoint::Reply reply = endpoint::parseReply(QByteArrayView(text).first(end));
    const auto *state = std::get_if<endpoint::StateNotice>(&reply);
    if (!state)
        return QStringLiteral("its first line is not \"state\" and a word a relay (on, off, "
                              "unknown)");
    // Only the words after "state" count: the rest is for the one who reads the file.
    return state->states;
}

RestoreRead readRestoreFile(const QString &path)
{
    RestoreRead read;
    // Not through a link, not stalled by a FIFO, and only this user's own file.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            read.problem = QStringLiteral("%1 is a link, not a file of the bridge's own").arg(path);
        else if (errno != ENOENT)
            read.problem = QStringLiteral("%1 cannot be read: %2").arg(path, systemError(errno));
        return read;
    }
    struct stat info
    {
    };
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        read.problem = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (info.st_uid != ::geteuid()) {
        read.problem = QStringLiteral("%1 belongs to user %2, not to the bridge's (%3)")
                           .arg(path)
                           .arg(info.st_uid)
                           .arg(::geteuid());
    } else if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        read.problem = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
    } else {
        const auto parsed = parseRestoreText(file.read(kMostRestoreText + 1));
        if (const auto *why = std::get_if<QString>(&parsed))
            read.problem = QStringLiteral("%1 cannot be used: %2").arg(path, *why);
        else
            read.states = std::get<endpoint::RelayStates>(parsed);
        return read;
    }
    ::close(fd);
    return read;
}

bool writeRestoreFile(const QString &path, const endpoint::RelayStates &states, QString *fault)
{
    const auto failed = [&](int error, const QString &what) {
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(what, systemError(error));
        return false;
    };
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        // Made for this user alone; what it holds is nobody else's business.
        const QByteArray name = QFile::encodeName(folder);
        if (!QDir().mkpath(folder))
            return failed(errno ? errno : EACCES, folder);
        ::chmod(name.constData(), 0700);
    }
    const QByteArray text = formatRestoreText(states);
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(errno, path);
    bool written = ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; written && done < text.size();) {
        const ssize_t count = ::write(fd, text.constData() + done, std::size_t(text.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        done += count;
    }
    // On the disk before it takes the old file's place: a power cut leaves one or the other.
    if (written)
        written = ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    // The rename replaces whatever is at the name (a link left there), following nothing.
    if (written && ::rename(temp.constData(), target.constData()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temp.constData());
        return failed(error, path);
    }
    return true;
}

} // namespace tervalo::mqtt
