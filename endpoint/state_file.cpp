// SPDX-License-Identifier: MIT
#include "state_file.h"

#include "endpoint_location.h"
#include "small_file.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cstring>

namespace tervalo::endpoint {

namespace {

// More than the lines known today: the file may grow lines of its own later.
constexpr qint64 kMostRead = 4096;

} // namespace

QByteArray formatStateFile(const RelayStates &states, bool read, const QByteArray &node,
                           const QDateTime &written, qint64 servingPid, int relays)
{
    QByteArray text = formatState(states, read, relays) + node + '\n' + "written " +
                      written.toUTC().toString(Qt::ISODateWithMs).toLatin1() + '\n';
    if (servingPid > 0)
        text += "serving " + QByteArray::number(servingPid) + '\n';
    return text;
}

bool writeStateFile([[maybe_unused]] const QString &address,
                    [[maybe_unused]] const QByteArray &node,
                    [[maybe_unused]] const RelayStates &states, [[maybe_unused]] bool read,
                    [[maybe_unused]] std::optional<quint32> sharedGroup,
                    [[maybe_unused]] qint64 servingPid, [[maybe_unused]] int relays,
                    [[maybe_unused]] QString *fault)
{
#ifdef Q_OS_WIN
    return false;
#else
    const QString path = stateFile(address);
    if (path.isEmpty() || node.isEmpty())
        return false;
    const auto failed = [&](int error) {
        if (fault)
            *fault =
                QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    };
    // Made anew under a name of its own and put in place by a rename, which replaces whatever is
    // at the path (a link someone left in a shared folder) and follows nothing. In a shared
    // folder the folder's group may read it.
    const QByteArray text =
        formatStateFile(states, read, node, QDateTime::currentDateTimeUtc(), servingPid, relays);
    FileMaking making;
    making.mode = sharedGroup ? 0640 : 0600;
    making.group = sharedGroup;
    if (const int error =
            replaceFile(QFile::encodeName(path).toStdString(),
                        std::string_view(text.constData(), std::size_t(text.size())), making))
        return failed(error);
    return true;
#endif
}

std::optional<LeftStates> readLeftStates(const QString &address, const QString &devicePath)
{
    const QString path = stateFile(address);
    const QByteArray node = deviceNode(devicePath);
    if (path.isEmpty() || node.isEmpty())
        return std::nullopt;
    // Only a file that may be believed: see readStateFileText.
    const auto text = readStateFileText(path, kMostRead);
    if (!text)
        return std::nullopt;
    const QList<QByteArray> lines = text->split('\n');
    if (lines.size() < 3 || lines[1] != node)
        return std::nullopt;
    const Reply reply = parseReply(lines[0]);
    const auto *state = std::get_if<StateNotice>(&reply);
    if (!state)
        return std::nullopt;
    LeftStates left{state->states, state->read, {}, path};
    left.relays = state->relays;
    // The last line may have been cut by the read's bound: only whole lines count.
    for (qsizetype i = 2; i + 1 < lines.size(); ++i) {
        if (lines[i].startsWith("written ")) {
            const QDateTime written = QDateTime::fromString(
                QString::fromLatin1(lines[i].sliced(8).trimmed()), Qt::ISODateWithMs);
            if (written.isValid())
                left.written = written.toUTC();
        } else if (lines[i].startsWith("serving ")) {
            bool ok = false;
            const qint64 pid = lines[i].sliced(8).trimmed().toLongLong(&ok);
            left.servingPid = ok && pid > 0 ? pid : 0;
        }
    }
    return left;
}

std::optional<LeftStates> newestLeftStates(const QStringList &addresses, const QString &devicePath)
{
    std::optional<LeftStates> newest;
    for (const QString &address : addresses) {
        auto left = readLeftStates(address, devicePath);
        // A file that does not say when it was written is older than one that does.
        if (left && (!newest || (left->written.isValid() &&
                                 (!newest->written.isValid() || left->written > newest->written))))
            newest = std::move(left);
    }
    return newest;
}

std::optional<RelayStates> readStateFile(const QString &address, const QString &devicePath)
{
    if (const auto left = readLeftStates(address, devicePath))
        return left->states;
    return std::nullopt;
}

} // namespace tervalo::endpoint
