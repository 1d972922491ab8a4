// SPDX-License-Identifier: MIT
#include "bridge_options.h"

#include <QFile>

namespace tervalo::mqtt {

namespace {

// Options that take a value; the others are switches.
const QStringList kValueNames = {QStringLiteral("broker"),
                                 QStringLiteral("client-id"),
                                 QStringLiteral("username"),
                                 QStringLiteral("password-file"),
                                 QStringLiteral("tls-ca"),
                                 QStringLiteral("tls-cert"),
                                 QStringLiteral("tls-key"),
                                 QStringLiteral("port"),
                                 QStringLiteral("settings"),
                                 QStringLiteral("topic"),
                                 QStringLiteral("discovery-prefix"),
                                 QStringLiteral("config"),
                                 QStringLiteral("host-name"),
                                 QStringLiteral("shared-folder"),
                                 QStringLiteral("board")};
const QStringList kSwitchNames = {QStringLiteral("no-discovery"), QStringLiteral("keep-relays"),
                                  QStringLiteral("quiet"), QStringLiteral("help"),
                                  QStringLiteral("version")};

// The port as a plain whole number: a typing slip must not pick another port.
std::optional<int> wholeNumber(const QString &text, int lowest, int highest)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const int value = text.toInt();
    if (value < lowest || value > highest)
        return std::nullopt;
    return value;
}

std::optional<bool> truthValue(const QString &text)
{
    const QString word = text.toLower();
    if (word == QLatin1String("true") || word == QLatin1String("yes") || word == QLatin1String("1"))
        return true;
    if (word == QLatin1String("false") || word == QLatin1String("no") || word == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// A value for a message: control characters escaped, at most 80 characters.
QString shownText(const QString &text)
{
    QString shown;
    for (const QChar c : text.left(80)) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            shown += QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return text.size() > 80 ? shown + QStringLiteral("...") : shown;
}

// Applies one option to `options`; the message when it cannot be used.
std::optional<QString> apply(Options &options, const QString &name, const QString &value,
                             const QString &shown)
{
    if (name == QLatin1String("broker")) {
        // HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; a bare IPv6 address takes no port.
        QString host = value;
        QString port;
        if (value.startsWith(QLatin1Char('['))) {
            const qsizetype close = value.indexOf(QLatin1Char(']'));
            const QString rest = close < 0 ? QString() : value.mid(close + 1);
            if (close < 0 || (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':'))))
                return QStringLiteral("%1: '%2' is not HOST[:PORT]").arg(shown, value);
            host = value.mid(1, close - 1);
            port = rest.mid(1);
            if (rest.startsWith(QLatin1Char(':')) && port.isEmpty())
                port = QStringLiteral("-");
        } else if (value.count(QLatin1Char(':')) == 1) {
            host = value.section(QLatin1Char(':'), 0, 0);
            port = value.section(QLatin1Char(':'), 1);
            if (port.isEmpty())
                port = QStringLiteral("-");
        }
        if (!port.isEmpty()) {
            const auto number = wholeNumber(port, 1, 65535);
            if (!number)
                return QStringLiteral("%1 takes HOST[:PORT] with a port from 1 to 65535, not '%2'")
                    .arg(shown, value);
            options.brokerPort = *number;
            options.brokerPortGiven = true;
        }
        if (host.isEmpty())
            return QStringLiteral("%1 needs a host name").arg(shown);
        options.brokerHost = host;
    } else if (name == QLatin1String("client-id")) {
        if (value.isEmpty() || value.toUtf8().size() > 256)
            return QStringLiteral("%1 takes a name of 1 to 256 bytes").arg(shown);
        options.clientId = value;
    } else if (name == QLatin1String("username")) {
        options.username = value;
    } else if (name == QLatin1String("password-file")) {
        options.passwordFile = value;
    } else if (name == QLatin1String("tls-ca")) {
        options.tlsCa = value;
    } else if (name == QLatin1String("tls-cert")) {
        options.tlsCert = value;
    } else if (name == QLatin1String("tls-key")) {
        options.tlsKey = value;
    } else if (name == QLatin1String("port")) {
        options.port = wholeNumber(value, 1, 255);
        if (!options.port)
            return QStringLiteral("%1 takes a port number from 1 to 255, not '%2'")
                .arg(shown, value);
    } else if (name == QLatin1String("settings")) {
        options.settings = value;
    } else if (name == QLatin1String("board")) {
        std::string why;
        options.board = board::parseBoard(value.toStdString(), &why);
        if (!options.board)
            return QStringLiteral("%1 takes ff, a0, modbus or modbus:ADDRESS, not '%2' (%3)")
                .arg(shown, shownText(value), QString::fromStdString(why));
    } else if (name == QLatin1String("topic") || name == QLatin1String("discovery-prefix")) {
        if (const QString fault = topicBaseFault(value); !fault.isEmpty())
            return QStringLiteral("%1 '%2': %3").arg(shown, shownText(value), fault);
        (name == QLatin1String("topic") ? options.topic : options.discoveryPrefix) = value;
    } else if (name == QLatin1String("host-name")) {
        if (value.trimmed().isEmpty() || value.toUtf8().size() > 255)
            return QStringLiteral("%1 takes a name of 1 to 255 bytes").arg(shown);
        options.hostName = value;
    } else if (name == QLatin1String("shared-folder")) {
        // Looked at when the bridge serves (it may not exist yet), but never relative to wherever
        // the bridge happens to start.
        if (!value.startsWith(QLatin1Char('/')))
            return QStringLiteral("%1 takes an absolute folder, not '%2'")
                .arg(shown, shownText(value));
        options.sharedFolder = value;
    } else if (name == QLatin1String("config")) {
        options.configFile = value;
    } else if (name == QLatin1String("no-discovery")) {
        options.discovery = false;
    } else if (name == QLatin1String("keep-relays")) {
        options.keepRelays = true;
    } else if (name == QLatin1String("quiet")) {
        options.quiet = true;
    } else if (name == QLatin1String("help")) {
        options.help = true;
    } else if (name == QLatin1String("version")) {
        options.version = true;
    }
    return std::nullopt;
}

std::optional<QString> checkTogether(const Options &options)
{
    if (!options.passwordFile.isEmpty() && options.username.isEmpty())
        return QStringLiteral("--password-file needs --username");
    if (options.tlsCert.isEmpty() != options.tlsKey.isEmpty())
        return QStringLiteral("--tls-cert and --tls-key go together");
    if (!options.tlsCert.isEmpty() && options.tlsCa.isEmpty())
        return QStringLiteral("--tls-cert needs --tls-ca (TLS is on when a CA is given)");
    return std::nullopt;
}

} // namespace

std::variant<std::vector<ConfigEntry>, UsageError> parseConfigText(const QString &text)
{
    std::vector<ConfigEntry> entries;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            return UsageError{QStringLiteral("line %1: expected 'name = value', not '%2'")
                                  .arg(i + 1)
                                  .arg(trimmed.left(80))};
        }
        entries.push_back(
            {trimmed.left(equals).trimmed(), trimmed.mid(equals + 1).trimmed(), int(i + 1)});
    }
    return entries;
}

std::variant<Options, UsageError> parseOptions(const QStringList &args)
{
    // The command line first, into a list of names and values, so that the file it names can be
    // read before the command line's own values are applied over the file's.
    struct Given
    {
        QString name;
        QString value;
        QString shown;
    };
    std::vector<Given> given;
    QString configFile;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("-q")) {
            given.push_back({QStringLiteral("quiet"), {}, arg});
            continue;
        }
        if (arg == QLatin1String("-h")) {
            given.push_back({QStringLiteral("help"), {}, arg});
            continue;
        }
        if (!arg.startsWith(QLatin1String("--")) || arg.size() == 2)
            return UsageError{QStringLiteral("unexpected argument '%1'").arg(arg)};
        QString name = arg.mid(2);
        std::optional<QString> value;
        if (const qsizetype equals = name.indexOf(QLatin1Char('=')); equals > 0) {
            value = name.mid(equals + 1);
            name = name.left(equals);
        }
        if (name == QLatin1String("password"))
            return UsageError{QStringLiteral("no password on the command line: put it in a file "
                                             "and give --password-file FILE")};
        if (kValueNames.contains(name)) {
            if (!value) {
                if (i + 1 >= args.size())
                    return UsageError{QStringLiteral("--%1 needs a value").arg(name)};
                value = args[++i];
            }
        } else if (kSwitchNames.contains(name)) {
            if (value)
                return UsageError{QStringLiteral("--%1 takes no value").arg(name)};
        } else {
            return UsageError{QStringLiteral("unknown option '--%1'").arg(name)};
        }
        if (name == QLatin1String("config"))
            configFile = *value;
        given.push_back({name, value.value_or(QString()), QStringLiteral("--") + name});
    }

    Options options;
    for (const Given &g : given) {
        if (g.name == QLatin1String("help") || g.name == QLatin1String("version")) {
            (void)apply(options, g.name, g.value, g.shown);
            return options; // nothing else is looked at
        }
    }

    if (!configFile.isEmpty()) {
        QFile file(configFile);
        if (!file.open(QIODevice::ReadOnly)) {
            return UsageError{QStringLiteral("cannot read the configuration file %1: %2")
                                  .arg(configFile, file.errorString())};
        }
        const QByteArray raw = file.read(1 << 20);
        const auto parsed = parseConfigText(QString::fromUtf8(raw));
        if (const auto *error = std::get_if<UsageError>(&parsed))
            return UsageError{configFile + QLatin1String(": ") + error->message};
        for (const ConfigEntry &entry : std::get<std::vector<ConfigEntry>>(parsed)) {
            const QString where =
                QStringLiteral("%1 line %2: %3").arg(configFile).arg(entry.line).arg(entry.name);
            if (entry.name == QLatin1String("password"))
                return UsageError{where + QLatin1String(": no password here: put it in a file of "
                                                        "its own and give password-file")};
            if (entry.name == QLatin1String("config") || entry.name == QLatin1String("help") ||
                entry.name == QLatin1String("version") ||
                (!kValueNames.contains(entry.name) && !kSwitchNames.contains(entry.name))) {
                return UsageError{where + QLatin1String(": not a name this file takes")};
            }
            if (kSwitchNames.contains(entry.name)) {
                const auto truth = truthValue(entry.value);
                if (!truth)
                    return UsageError{where + QLatin1String(": takes true or false")};
                if (*truth)
                    (void)apply(options, entry.name, {}, where);
                continue;
            }
            if (const auto refused = apply(options, entry.name, entry.value, where))
                return UsageError{*refused};
        }
    }

    for (const Given &g : given) {
        if (const auto refused = apply(options, g.name, g.value, g.shown))
            return UsageError{*refused};
    }
    if (const auto refused = checkTogether(options))
        return UsageError{*refused};
    return options;
}

QString topicBaseFault(const QString &topic)
{
    if (topic.isEmpty())
        return QStringLiteral("empty");
    if (topic.startsWith(QLatin1Char('$')))
        return QStringLiteral("starts with $, which brokers keep for their own topics");
    if (topic.contains(QLatin1Char('+')) || topic.contains(QLatin1Char('#')))
        return QStringLiteral("holds a wildcard (+ or #)");
    if (topic.startsWith(QLatin1Char('/')) || topic.endsWith(QLatin1Char('/')))
        return QStringLiteral("has an empty level at its start or end");
    if (topic.toUtf8().size() > 1024)
        return QStringLiteral("longer than 1024 bytes");
    for (qsizetype i = 0; i < topic.size(); ++i) {
        const char16_t c = topic[i].unicode();
        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            return QStringLiteral("holds a control character (U+%1), which brokers refuse")
                .arg(int(c), 4, 16, QLatin1Char('0'));
        if (QChar::isHighSurrogate(c) && i + 1 < topic.size() &&
            QChar::isLowSurrogate(topic[i + 1].unicode())) {
            const char32_t full = QChar::surrogateToUcs4(c, topic[i + 1].unicode());
            if ((full & 0xfffe) == 0xfffe)
                return QStringLiteral("holds a non-character, which brokers refuse");
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c))
            return QStringLiteral("is not valid UTF-8");
        // U+FFFD stands for bytes that were not UTF-8 at all.
        if (c == 0xfffd)
            return QStringLiteral("is not valid UTF-8");
        if ((c >= 0xfdd0 && c <= 0xfdef) || c == 0xfffe || c == 0xffff)
            return QStringLiteral("holds a non-character, which brokers refuse");
    }
    return {};
}

QString machineLabel(const QString &hostName)
{
    QString label;
    for (const QChar c : hostName.toLower()) {
        if (label.size() >= 63)
            break;
        const bool kept = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                          c == QLatin1Char('-') || c == QLatin1Char('_');
        label += kept ? c : QLatin1Char('_');
    }
    return label.isEmpty() ? QStringLiteral("unnamed") : label;
}

QString machineName(const Options &options, const QString &systemHostName)
{
    return machineLabel(options.hostName.isEmpty() ? systemHostName : options.hostName);
}

QString baseTopic(const Options &options, int port, const QString &systemHostName)
{
    return options.topic.isEmpty() ? QStringLiteral("tervalo/%1/port%2")
                                         .arg(machineName(options, systemHostName))
                                         .arg(port)
                                   : options.topic;
}

} // namespace tervalo::mqtt
