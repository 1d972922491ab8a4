// SPDX-License-Identifier: MIT
#include "device_record.h"

#include "endpoint_location.h"
#include "small_file.h"

#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervalo::endpoint {

namespace {

// Room for the states' line and the device's line with a long serial number.
constexpr qint64 kMostRecordText = 1024;

} // namespace

QByteArray deviceNode(const QString &devicePath)
{
    const auto identity = identifyDevice(QFile::encodeName(devicePath).toStdString());
    return identity ? QByteArray::fromStdString(deviceRecord(*identity)) : QByteArray();
}

std::optional<QByteArray> readStateFileText([[maybe_unused]] const QString &path,
                                            [[maybe_unused]] qint64 most,
                                            [[maybe_unused]] qint64 *modified)
{
#ifdef Q_OS_WIN
    return std::nullopt;
#else
    // Not through a link, not stalled by a FIFO, and only what this user, root or the folder's
    // owner (a service serving in a shared folder) wrote: in a shared folder others of its group
    // may leave files too.
    const OpenedFile opened = openRegularFile(QFile::encodeName(path).toStdString());
    if (opened.fd < 0)
        return std::nullopt;
    struct stat folder
    {
    };
    const bool trusted =
        opened.owner == ::geteuid() || opened.owner == 0 ||
        (::lstat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) == 0 &&
         opened.owner == folder.st_uid);
    QFile file;
    if (!trusted || !file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return std::nullopt;
    }
    if (modified)
        *modified = opened.modifiedNs;
    return file.read(most);
#endif
}

std::optional<RecordedDevice> recordedDevice(const QString &devicePath, const QString &shared)
{
    std::optional<RecordedDevice> newest;
    for (const QString &address : endpointAddresses(devicePath, shared)) {
        qint64 written = 0;
        const auto text = readStateFileText(stateFile(address), kMostRecordText, &written);
        if (!text || (newest && newest->recordedAt >= written))
            continue;
        const QList<QByteArray> lines = text->split('\n');
        if (lines.size() < 3)
            continue;
        if (const auto identity = parseDeviceRecord(lines[1].toStdString()))
            newest = RecordedDevice{*identity, written};
    }
    return newest;
}

} // namespace tervalo::endpoint
