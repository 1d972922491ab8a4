// SPDX-License-Identifier: MIT
// The store on Linux: Tervalo/Tervalo.conf in the user's configuration folder, read and written
// by this store itself, under the lock file beside it.
#include "settings_store.h"
#include "store_failure.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tervalo {

using store::notSaved;

namespace {

// What a path names, with links followed.
struct Probe
{
    enum Kind
    {
        Absent,
        Regular,
        Other
    } kind = Absent;
    QString why; // for Other: what is wrong with it
};

QString kindName(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    return QStringLiteral("not a file");
}

Probe probe(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat target = {};
    struct stat own = {};
    const bool isLink = ::lstat(name.constData(), &own) == 0 && S_ISLNK(own.st_mode);
    if (::stat(name.constData(), &target) != 0) {
        // Only a path that names nothing is absent; anything else the store cannot be sure of
        // (a link loop, a folder that may not be searched, a read error) is left alone.
        const int error = errno;
        if (error == ELOOP)
            return {Probe::Other, QStringLiteral("a link loop")};
        if (error != ENOENT && error != ENOTDIR)
            return {Probe::Other, QStringLiteral("a path that cannot be looked at (%1)")
                                      .arg(QString::fromLocal8Bit(std::strerror(error)))};
        // Writing through a link that leads nowhere would make a file wherever it points.
        if (isLink)
            return {Probe::Other, QStringLiteral("a link to %1, which does not exist")
                                      .arg(QFileInfo(path).symLinkTarget())};
        return {};
    }
    if (S_ISREG(target.st_mode))
        return {Probe::Regular, {}};
    const QString what = kindName(target.st_mode);
    if (isLink)
        return {Probe::Other, QStringLiteral("a link to %1, which is %2, not a regular file")
                                  .arg(QFileInfo(path).canonicalFilePath(), what)};
    return {Probe::Other, what + QStringLiteral(", not a regular file")};
}

// The whole file, or why it could not be read. Opening does not wait (a FIFO put in its place
// after the probe gives no writer to wait for) and the kind is checked again on what was opened.
class FileRead
{
public:
    explicit FileRead(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        struct stat info = {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            m_error = QStringLiteral("not a regular file");
            ::close(fd);
            return;
        }
        QFile file;
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            m_error = file.errorString();
            return;
        }
        m_data = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            m_error = file.errorString();
            m_data.reset();
        }
    }

    explicit operator bool() const { return m_data.has_value(); }
    const QByteArray &operator*() const { return *m_data; }
    const QString &error() const { return m_error; }

private:
    std::optional<QByteArray> m_data;
    QString m_error;
};

FileRead readRegular(const QString &path)
{
    return FileRead(path);
}

bool isIniSpace(char ch)
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// A key or section name as QSettings reads it: %XX and %UXXXX stand for a character, a backslash
// for a slash.
QString unescapedKey(const QByteArray &raw)
{
    QString key;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        if (ch == '\\') {
            key += QLatin1Char('/');
            continue;
        }
        if (ch == '%' && i + 1 < raw.size()) {
            const bool wide = raw[i + 1] == 'U';
            const qsizetype first = i + 1 + (wide ? 1 : 0);
            const qsizetype digits = wide ? 4 : 2;
            bool ok = false;
            const int code =
                first + digits <= raw.size() ? raw.mid(first, digits).toInt(&ok, 16) : 0;
            if (ok) {
                key += QChar(char16_t(code));
                i = first + digits - 1;
                continue;
            }
        }
        key += QLatin1Char(ch);
    }
    return key;
}

// The file cut into the lines QSettings reads: a line ends at a line feed or a carriage return
// (either, or both in either order), except after a backslash or inside quotes, where it goes on;
// a semicolon outside quotes ends it, and one at its start makes the rest of that line a
// comment. Each line keeps its place in the file, so that a write replaces exactly the bytes of
// one line, however many it spans, and leaves every other byte as it was.
class IniText
{
public:
    explicit IniText(QByteArray data) : m_data(std::move(data))
    {
        const qsizetype size = m_data.size();
        qsizetype pos = m_data.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        for (;;) {
            qsizetype start = pos;
            while (start < size && isIniSpace(m_data[start]))
                ++start;
            qsizetype i = start;
            qsizetype equals = -1;
            bool quoted = false;
            while (i < size) {
                const char ch = m_data[i++];
                if (ch == '=') {
                    if (!quoted && equals < 0)
                        equals = i - 1;
                } else if (ch == '\n' || ch == '\r') {
                    if (i == start + 1) {
                        ++start;
                    } else if (!quoted) {
                        --i;
                        break;
                    }
                } else if (ch == '\\') {
                    if (i < size) {
                        const char escaped = m_data[i++];
                        if (i < size && ((escaped == '\n' && m_data[i] == '\r') ||
                                         (escaped == '\r' && m_data[i] == '\n')))
                            ++i;
                    }
                } else if (ch == '"') {
                    quoted = !quoted;
                } else if (ch == ';') {
                    if (i == start + 1) {
                        while (i < size && m_data[i] != '\n' && m_data[i] != '\r')
                            ++i;
                        while (i < size && isIniSpace(m_data[i]))
                            ++i;
                        start = i;
                    } else if (!quoted) {
                        --i;
                        break;
                    }
                }
            }
            pos = i;
            if (i <= start)
                break;
            m_lines.push_back({start, i, equals});
        }
    }

    const QByteArray &text() const { return m_data; }

    // The value line of `key` in the section; -1 when there is none. The last one counts, as
    // for QSettings.
    qsizetype find(const char *key) const
    {
        qsizetype found = -1;
        forEachLineOfSection([&](qsizetype i, const Line &line) {
            if (line.equals >= 0 && m_data[line.start] != '[' &&
                unescapedKey(m_data.mid(line.start, line.equals - line.start).trimmed()) ==
                    QLatin1String(key))
                found = i;
        });
        return found;
    }

    std::optional<QString> value(const char *key) const
    {
        const qsizetype i = find(key);
        if (i < 0)
            return std::nullopt;
        const Line &line = m_lines[std::size_t(i)];
        return store::decodeValue(m_data.mid(line.equals + 1, line.end - line.equals - 1));
    }

    void setValue(const char *key, const QString &value)
    {
        const QByteArray entry = QByteArray(key) + '=' + store::encodeValue(value);
        if (const qsizetype i = find(key); i >= 0) {
            const Line &line = m_lines[std::size_t(i)];
            m_data.replace(line.start, line.end - line.start, entry);
            *this = IniText(m_data);
            return;
        }
        // After the last line of the (last) section, else in a new section at the end.
        qsizetype after = -1;
        forEachLineOfSection([&](qsizetype, const Line &line) { after = line.end; });
        const QByteArray ending = lineEnding();
        if (after < 0) {
            if (!m_data.isEmpty() && !endsWithLineEnd())
                m_data += ending;
            if (!m_data.isEmpty())
                m_data += ending;
            m_data += QByteArray("[") + store::kSection + ']' + ending + entry + ending;
        } else {
            // At the end of the physical line the section's last line ends on, past any comment.
            while (after < m_data.size() && m_data[after] != '\n' && m_data[after] != '\r')
                ++after;
            if (after == m_data.size())
                m_data += ending + entry + ending;
            else
                m_data.insert(after, ending + entry);
        }
        *this = IniText(m_data);
    }

private:
    struct Line
    {
        qsizetype start;  // the first byte of the line's text
        qsizetype end;    // past its last byte, before what ended it
        qsizetype equals; // the first "=" outside quotes, -1 for none
    };

    // Calls `visit(index, line)` for every line of the section, its section line included.
    template <typename Visit> void forEachLineOfSection(Visit &&visit) const
    {
        bool inSection = false;
        for (qsizetype i = 0; i < qsizetype(m_lines.size()); ++i) {
            const Line &line = m_lines[std::size_t(i)];
            if (m_data[line.start] == '[')
                inSection = sectionName(m_data.mid(line.start, line.end - line.start)) ==
                            QLatin1String(store::kSection);
            if (inSection)
                visit(i, line);
        }
    }

    static QString sectionName(const QByteArray &content)
    {
        // A section line that is never closed still names its section, as QSettings reads it.
        const qsizetype close = content.indexOf(']');
        return unescapedKey(content.mid(1, close < 0 ? -1 : close - 1).trimmed());
    }

    bool endsWithLineEnd() const { return m_data.endsWith('\n') || m_data.endsWith('\r'); }

    // The file's own line ending: that of its first line.
    QByteArray lineEnding() const
    {
        for (qsizetype i = 0; i < m_data.size(); ++i) {
            if (m_data[i] == '\n')
                return "\n";
            if (m_data[i] == '\r')
                return i + 1 < m_data.size() && m_data[i + 1] == '\n' ? "\r\n" : "\r";
        }
        return "\n";
    }

    QByteArray m_data;
    std::vector<Line> m_lines;
};

} // namespace

SettingsStore::SettingsStore()
{
    const QString relative = QLatin1String(store::kApplication) + QLatin1Char('/') +
                             QLatin1String(store::kApplication) + QStringLiteral(".conf");
    const QString organisation = QLatin1String(store::kApplication) + QStringLiteral(".conf");
    // Where QSettings looks for this application's values: the user's file, the user's file of
    // the organisation, then the same two in each system configuration folder.
    QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    folders.removeAll(user);
    m_path = user + QLatin1Char('/') + relative;
    m_fallback << user + QLatin1Char('/') + organisation;
    for (const QString &folder : folders)
        m_fallback << folder + QLatin1Char('/') + relative
                   << folder + QLatin1Char('/') + organisation;
}

QString SettingsStore::location() const
{
    return m_path;
}

QString SettingsStore::read(const char *key, const QString &fallback) const
{
    for (const QString &path : QStringList(m_path) + m_fallback) {
        const Probe found = probe(path);
        if (path == m_path && found.kind == Probe::Other) {
            m_problemDetail = m_path + QStringLiteral(" is ") + found.why +
                              QStringLiteral(", and is left as it is");
            m_problem = notSaved(m_path, QStringLiteral("is ") + found.why +
                                             QStringLiteral(", and is left as it is"));
            continue;
        }
        if (found.kind != Probe::Regular)
            continue;
        const auto data = readRegular(path);
        if (!data) {
            // A file that is there but could not be read is no empty store: writing it now would
            // replace what it holds with the defaults.
            if (path == m_path && !m_problem) {
                const QString why = QStringLiteral("cannot be read (%1), and is left as it is "
                                                   "until the next start")
                                        .arg(data.error());
                m_problem = notSaved(m_path, why);
                m_problemDetail = m_path + QLatin1Char(' ') + why;
                m_readFailed = true;
            }
            continue;
        }
        if (const auto value = IniText(*data).value(key))
            return *value;
    }
    return fallback;
}

Fault SettingsStore::problem() const
{
    if (!m_problem) {
        if (const Probe found = probe(m_path); found.kind == Probe::Other)
            return notSaved(m_path, QStringLiteral("is ") + found.why +
                                        QStringLiteral(", and is left as it is"));
    }
    return m_problem;
}

QString SettingsStore::problemDetail() const
{
    if (m_problemDetail.isEmpty()) {
        if (const Probe found = probe(m_path); found.kind == Probe::Other)
            return m_path + QStringLiteral(" is ") + found.why +
                   QStringLiteral(", and is left as it is");
    }
    return m_problemDetail;
}

namespace {

// QLockFile's own wait looks again only after 0.1, 0.3, 0.7, 1.5 and 3.1 s. Another program that
// writes value after value holds the lock nearly all the time and would be found holding it at
// every one of those looks; looking every few milliseconds finds a moment between its writes.
bool takeLock(QLockFile &lock, int waitMs)
{
    constexpr int kLookAgainMs = 5;
    const QDeadlineTimer deadline(waitMs);
    while (!lock.tryLock(0)) {
        if (lock.error() != QLockFile::LockFailedError || deadline.hasExpired())
            return false;
        QThread::msleep(kLookAgainMs);
    }
    return true;
}

} // namespace

Fault SettingsStore::write(const char *key, const QString &value, int lockWaitMs, bool *lockBusy)
{
    if (lockBusy)
        *lockBusy = false;
    if (m_readFailed)
        return m_problem;
    if (const Probe found = probe(m_path); found.kind == Probe::Other)
        return notSaved(m_path, QStringLiteral("is ") + found.why +
                                    QStringLiteral(", and is left as it is"));
    // Read, change and replace under the lock QSettings takes beside the file, so that two
    // programs writing at once both keep their values.
    if (!QDir().mkpath(QFileInfo(m_path).path()))
        return notSaved(m_path, QStringLiteral("cannot be written"));
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!takeLock(lock, lockWaitMs)) {
        if (lock.error() == QLockFile::LockFailedError) {
            if (lockBusy)
                *lockBusy = true;
            return notSaved(
                m_path, QStringLiteral("is kept locked by another program (%1.lock)").arg(m_path));
        }
        return notSaved(m_path, QStringLiteral("cannot be written"));
    }

    const Probe found = probe(m_path); // again, now that nobody else may change it
    if (found.kind == Probe::Other)
        return notSaved(m_path, QStringLiteral("is ") + found.why +
                                    QStringLiteral(", and is left as it is"));
    // A link to a regular file stays a link: the file it leads to is written.
    const QString target =
        found.kind == Probe::Regular ? QFileInfo(m_path).canonicalFilePath() : m_path;
    QByteArray before;
    if (found.kind == Probe::Regular) {
        const auto data = readRegular(target);
        if (!data)
            return notSaved(m_path, QStringLiteral("cannot be read (%1)").arg(data.error()));
        before = *data;
    }
    IniText text(before);
    if (found.kind == Probe::Regular && text.value(key) == value)
        return std::nullopt; // already there, in whatever form it was written
    text.setValue(key, value);

    if (!QDir().mkpath(QFileInfo(target).path()))
        return notSaved(m_path, QStringLiteral("cannot be written"));
    QSaveFile file(target);
    const QByteArray &after = text.text();
    if (!file.open(QIODevice::WriteOnly) || file.write(after) != after.size() || !file.commit())
        return notSaved(m_path, QStringLiteral("cannot be written"));
    return std::nullopt;
}

} // namespace tervalo
