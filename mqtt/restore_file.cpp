// SPDX-License-Identifier: MIT
#include "restore_file.h"

#include "small_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tervalo::mqtt {

namespace {

// Keeps a port's relay states in a small text file. Writing turns the states into two lines in
// memory and has them replace the old file as a whole. Reading goes by what openRegularFile
// reports of kind and owner before it takes a byte, then lets parseRestoreText judge the first
// line. A refusal becomes a sentence in `problem` with `states` left empty, while a missing file
// leaves both empty.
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
    // The line end shows that the state line was written to its end: "state on off" with no
    // newline after it is refused, not taken for a shorter list.
    const qsizetype end = text.indexOf('\n');
    if (end < 0)
        return QStringLiteral("its first line is not whole");
    const endpoint::Reply reply = endpoint::parseReply(QByteArrayView(text).first(end));
    // parseReply also knows other kinds of reply; a line that reads as one of those is refused
    // here.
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
    const OpenedFile opened = openRegularFile(QFile::encodeName(path).toStdString());
    QFile file;
    if (opened.error == ELOOP) {
        read.problem = QStringLiteral("%1 is a link, not a file of the bridge's own").arg(path);
    } else if (opened.error != 0) {
        // No file is the ordinary case before the first write, so it leaves `problem` empty and
        // there is nothing to log.
        if (opened.error != ENOENT)
            read.problem =
                QStringLiteral("%1 cannot be read: %2").arg(path, systemError(opened.error));
    } else if (!opened.regular) {
        read.problem = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (opened.owner != ::geteuid()) {
        read.problem = QStringLiteral("%1 belongs to user %2, not to the bridge's (%3)")
                           .arg(path)
                           .arg(opened.owner)
                           .arg(::geteuid());
    } else if (!file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        read.problem = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
    } else {
        // One byte more than the limit is asked for: a longer file then yields 1025 bytes, which
        // parseRestoreText refuses, without being read whole.
        const auto parsed = parseRestoreText(file.read(kMostRestoreText + 1));
        if (const auto *why = std::get_if<QString>(&parsed))
            read.problem = QStringLiteral("%1 cannot be used: %2").arg(path, *why);
        else
            read.states = std::get<endpoint::RelayStates>(parsed);
        // `file` owns the descriptor now and closes it on leaving; going on to the close below
        // would close it twice.
        return read;
    }
    if (opened.fd >= 0)
        ::close(opened.fd);
    return read;
}

bool writeRestoreFile(const QString &path, const endpoint::RelayStates &states, QString *fault)
{
    const auto failed = [&](int error, const QString &what) {
        // `fault` may be null when the caller does not want the reason.
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(what, systemError(error));
        return false;
    };
    const QString folder = QFileInfo(path).absolutePath();
    // Only a folder made here gets mode 0700; one that is already there keeps its mode.
    if (!QFileInfo::exists(folder)) {
        // Made for this user alone; what it holds is nobody else's business.
        const QByteArray name = QFile::encodeName(folder);
        if (!QDir().mkpath(folder))
            return failed(errno ? errno : EACCES, folder);
        ::chmod(name.constData(), 0700);
    }
    const QByteArray text = formatRestoreText(states);
    // On the disk before it takes the old file's place: a power cut leaves one or the other.
    FileMaking making;
    making.sync = true;
    // The view points into `text`, which has to outlive the call. Anything but 0 is an error
    // number for systemError.
    if (const int error =
            replaceFile(QFile::encodeName(path).toStdString(),
                        std::string_view(text.constData(), std::size_t(text.size())), making))
        return failed(error, path);
    return true;
}

} // namespace tervalo::mqtt
