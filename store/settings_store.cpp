// SPDX-License-Identifier: MIT
#include "settings_store.h"

#ifndef Q_OS_WIN
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervalo {

namespace store {

namespace {

bool isHexDigit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    return (ch | 0x20) - 'a' + 10;
}

// The character a one-letter escape stands for, 0 for none.
char simpleEscape(char code)
{
    switch (code) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return code;
    default:
        return 0;
    }
}

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

} // namespace

std::optional<QString> decodeValue(const QByteArray &raw)
{
    // QSettings' own reading, except that a comma outside quotes is text like any other: a value
    // typed by hand as 19200,N,8,1 is one text, not a list.
    QString text;
    QByteArray plain; // UTF-8 not yet added to `text`
    auto flush = [&] {
        text += QString::fromUtf8(plain);
        plain.clear();
    };
    qsizetype keep = 0; // blanks at the end outside quotes are cut back to here at most
    bool quoted = false;
    qsizetype i = 0;
    while (i < raw.size() && isBlank(raw[i]))
        ++i;
    while (i < raw.size()) {
        const char ch = raw[i++];
        if (ch == '"') {
            flush();
            quoted = !quoted;
            keep = text.size();
        } else if (ch == ';' && !quoted) {
            break; // the rest of the line is a comment
        } else if (ch == '\\') {
            flush();
            if (i >= raw.size())
                break;
            const char code = raw[i++];
            if (const char plain = simpleEscape(code)) {
                text += QLatin1Char(plain);
            } else if (code == 'x') {
                char16_t value = 0;
                while (i < raw.size() && isHexDigit(raw[i]))
                    value = char16_t((value << 4) + hexValue(raw[i++]));
                text += QChar(value);
            } else if (code >= '0' && code <= '7') {
                char16_t value = char16_t(code - '0');
                while (i < raw.size() && raw[i] >= '0' && raw[i] <= '7')
                    value = char16_t((value << 3) + (raw[i++] - '0'));
                text += QChar(value);
            }
            // An unknown escape drops the character, as QSettings does.
            keep = text.size();
        } else {
            plain += ch;
        }
    }
    flush();
    while (!quoted && text.size() > keep && isBlank(char(text.back().unicode())))
        text.chop(1);

    // The forms QSettings gives to values that are not plain text.
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    if (text.startsWith(QLatin1Char('@')) && text.endsWith(QLatin1Char(')'))) {
        for (const char *prefix : {"@ByteArray(", "@String("}) {
            if (text.startsWith(QLatin1String(prefix)))
                return text.mid(qsizetype(std::strlen(prefix)),
                                text.size() - qsizetype(std::strlen(prefix)) - 1);
        }
        for (const char *prefix :
             {"@Invalid(", "@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
            if (text.startsWith(QLatin1String(prefix)))
                return std::nullopt;
        }
    }
    return text;
}

QByteArray encodeValue(const QString &value)
{
    const QString text = value.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + value : value;
    QByteArray result;
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = text.at(i).unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (ch >= 0x80) {
            qsizetype end = i + 1;
            while (end < text.size() && text.at(end).unicode() >= 0x80)
                ++end;
            result += text.mid(i, end - i).toUtf8();
            i = end - 1;
            escapeNextIfDigit = false;
            continue;
        }
        const char c = char(ch);
        if (escapeNextIfDigit && isHexDigit(c)) {
            result += "\\x" + QByteArray::number(int(ch), 16);
            continue;
        }
        escapeNextIfDigit = false;
        switch (c) {
        case '\0':
            result += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        case '"':
        case '\\':
            result += '\\';
            result += c;
            break;
        default:
            if (ch <= 0x1f || ch == 0x7f) {
                result += "\\x" + QByteArray::number(int(ch), 16);
                escapeNextIfDigit = true;
            } else {
                result += c;
            }
        }
    }
    if (needsQuotes || result.startsWith(' ') || result.endsWith(' '))
        result = '"' + result + '"';
    return result;
}

} // namespace store

namespace {

RuntimeError notSaved(const QString &path, const QString &why)
{
    return RuntimeError{errc::StoreNotWritable,
                        ("Settings cannot be saved: " + path + " " + why +
                         ". Tervalo goes on working, but will not remember the port.")
                            .toStdString()};
}

} // namespace

#ifdef Q_OS_WIN

namespace {

QString keyPath(const char *key)
{
    return QLatin1String(store::kSection) + QLatin1Char('/') + QLatin1String(key);
}

} // namespace

SettingsStore::SettingsStore()
    : m_settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(store::kApplication),
                 QLatin1String(store::kApplication))
{
}

QString SettingsStore::location() const
{
    return m_settings.fileName();
}

QString SettingsStore::read(const char *key, const QString &fallback) const
{
    const QVariant value = m_settings.value(keyPath(key));
    return value.isValid() ? value.toString() : fallback;
}

Fault SettingsStore::write(const char *key, const QString &value)
{
    m_settings.setValue(keyPath(key), value);
    m_settings.sync();
    if (m_settings.status() == QSettings::NoError)
        return std::nullopt;
    return notSaved(location(), QStringLiteral("cannot be written"));
}

#else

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
        // A folder that may not be searched and the like: writing then fails on its own.
        if (errno != ENOENT && errno != ENOTDIR)
            return {};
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

// The whole file, or nothing when it is not a regular file. Opening does not wait (a FIFO put
// in its place after the probe gives no writer to wait for) and the kind is checked again on
// what was opened.
std::optional<QByteArray> readRegular(const QString &path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    return file.readAll();
}

// The file cut into lines, each with its own line ending, so that it can be put back together
// byte for byte with one line replaced.
class IniText
{
public:
    explicit IniText(const QByteArray &data)
    {
        qsizetype start = 0;
        while (start < data.size()) {
            qsizetype end = data.indexOf('\n', start);
            end = end < 0 ? data.size() : end + 1;
            m_lines.push_back(data.mid(start, end - start));
            start = end;
        }
    }

    QByteArray text() const
    {
        QByteArray all;
        for (const QByteArray &line : m_lines)
            all += line;
        return all;
    }

    // The value line of `key` in the section; -1 when there is none. The last one counts, as
    // for QSettings.
    qsizetype find(const QByteArray &key) const
    {
        qsizetype found = -1;
        forEachLineOfSection([&](qsizetype i, const QByteArray &content) {
            if (!content.startsWith('[') && keyOf(content) == key)
                found = i;
        });
        return found;
    }

    std::optional<QString> value(const QByteArray &key) const
    {
        const qsizetype i = find(key);
        if (i < 0)
            return std::nullopt;
        const QByteArray content = contentOf(i);
        return store::decodeValue(content.mid(content.indexOf('=') + 1));
    }

    void setValue(const QByteArray &key, const QString &value)
    {
        const QByteArray line = key + '=' + store::encodeValue(value);
        if (const qsizetype i = find(key); i >= 0) {
            const QByteArray &old = m_lines[std::size_t(i)];
            const qsizetype body = old.size() - (old.endsWith("\r\n") ? 2 : old.endsWith('\n'));
            m_lines[std::size_t(i)] = line + old.mid(body);
            return;
        }
        // After the last line of the (last) section, else in a new section at the end.
        qsizetype after = -1;
        forEachLineOfSection([&](qsizetype i, const QByteArray &content) {
            if (!content.isEmpty())
                after = i;
        });
        const QByteArray ending = lineEnding();
        if (!m_lines.empty() && !m_lines.back().endsWith('\n'))
            m_lines.back() += ending;
        if (after < 0) {
            if (!m_lines.empty())
                m_lines.push_back(ending);
            m_lines.push_back(QByteArray("[") + store::kSection + ']' + ending);
            m_lines.push_back(line + ending);
        } else {
            m_lines.insert(m_lines.begin() + after + 1, line + ending);
        }
    }

private:
    // Calls `visit(index, content)` for every line of the section, its section line included.
    template <typename Visit> void forEachLineOfSection(Visit &&visit) const
    {
        bool inSection = false;
        for (qsizetype i = 0; i < qsizetype(m_lines.size()); ++i) {
            const QByteArray content = contentOf(i);
            if (content.startsWith('['))
                inSection = sectionName(content) == store::kSection;
            if (inSection)
                visit(i, content);
        }
    }

    // A line without its ending, blanks and a leading byte-order mark.
    QByteArray contentOf(qsizetype i) const
    {
        QByteArray content = m_lines[std::size_t(i)];
        if (i == 0 && content.startsWith("\xEF\xBB\xBF"))
            content.remove(0, 3);
        return content.trimmed();
    }

    static QByteArray sectionName(const QByteArray &content)
    {
        // A section line that is never closed still names its section, as QSettings reads it.
        const qsizetype close = content.indexOf(']');
        return content.mid(1, close < 0 ? -1 : close - 1).trimmed();
    }

    static QByteArray keyOf(const QByteArray &content)
    {
        const qsizetype equals = content.indexOf('=');
        if (equals <= 0 || content.startsWith(';'))
            return {};
        return content.left(equals).trimmed();
    }

    QByteArray lineEnding() const
    {
        return !m_lines.empty() && m_lines.front().endsWith("\r\n") ? "\r\n" : "\n";
    }

    std::vector<QByteArray> m_lines;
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
        if (probe(path).kind != Probe::Regular)
            continue;
        if (const auto data = readRegular(path)) {
            if (const auto value = IniText(*data).value(key))
                return *value;
        }
    }
    return fallback;
}

Fault SettingsStore::write(const char *key, const QString &value)
{
    const Probe found = probe(m_path);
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
            return notSaved(m_path, QStringLiteral("cannot be read"));
        before = *data;
    }
    IniText text(before);
    if (found.kind == Probe::Regular && text.value(key) == value)
        return std::nullopt; // already there, in whatever form it was written
    text.setValue(key, value);

    if (!QDir().mkpath(QFileInfo(target).path()))
        return notSaved(m_path, QStringLiteral("cannot be written"));
    QSaveFile file(target);
    const QByteArray after = text.text();
    if (!file.open(QIODevice::WriteOnly) || file.write(after) != after.size() || !file.commit())
        return notSaved(m_path, QStringLiteral("cannot be written"));
    return std::nullopt;
}

#endif

} // namespace tervalo
