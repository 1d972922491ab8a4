// SPDX-License-Identifier: MIT
#include "bridge_options.h"

#include "command_line.h"

#include <QCommandLineParser>
#include <QCryptographicHash>

#include <QFile>

namespace tervalo::mqtt {

namespace {

// The options; those with a value name take a value, the others are switches. The
// configuration file takes the same names.
const QList<QCommandLineOption> &knownOptions()
{
    // Built once, on the first call, and shared from then on, so the parser, the fault check and
    // fileOption() work from one list. A name added here needs a branch in apply() too: a name
    // without one runs to the end of apply() and is accepted with no effect.
    static const QList<QCommandLineOption> known = [] {
        QList<QCommandLineOption> options;
        for (const char *name : {"broker",
                                 "client-id",
                                 "username",
                                 "password-file",
                                 "tls-ca",
                                 "tls-cert",
                                 "tls-key",
                                 "port",
                                 "settings",
                                 "topic",
                                 "discovery-prefix",
                                 "config",
                                 "host-name",
                                 "shared-folder",
                                 "board",
                                 "birth-topic",
                                 "answer-time",
                                 "poll",
                                 "at-start",
                                 "state-folder",
                                 "rules"})
            options << QCommandLineOption(QLatin1String(name), QString(), QStringLiteral("VALUE"));
        // With no value name these are switches on the command line. In the configuration file
        // parseOptions() sees the empty value name and asks for true or false instead.
        for (const char *name :
             {"no-discovery", "remove-discovery", "keep-relays", "accept-device", "version"})
            options << QCommandLineOption(QLatin1String(name));
        // Two names each, a letter and a word, so a test for one of these options on the option
        // itself has to look through names().
        options << QCommandLineOption(QStringList{QStringLiteral("q"), QStringLiteral("quiet")})
                << QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
        return options;
    }();
    return known;
}

// The option a configuration file's name stands for, if any.
const QCommandLineOption *fileOption(const QString &name)
{
    // The short letters belong to the command line: 'q = true' in the file is refused, and 'quiet
    // = true' is the way to write it.
    if (name.size() < 2)
        return nullptr;
    return cmdline::spelledOption(QLatin1String("--") + name, knownOptions());
}

// Upper and lower case count the same. A word outside both lists, such as 'on', gives nullopt,
// which the caller reports; it must not be mixed up with false, which is a valid answer.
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
    // The cut is made on the input, before escaping, so the result can be longer than 80: a tab
    // alone becomes the four characters \x09. The second range is DEL and the C1 controls, 0x7f to
    // 0x9f.
    QString shown;
    for (const QChar c : text.left(80)) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            shown += QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return text.size() > 80 ? shown + QStringLiteral("...") : shown;
}

// Applies one option to `options`; the message when it cannot be used. `fromFile`: a line of
// the configuration file (the command line's rules replace the file's).
std::optional<QString> apply(Options &options, const QString &name, const QString &value,
                             const QString &shown, bool fromFile = false)
{
    // A value may be refused after part of it is stored, as with a good port and an empty host, so
    // the caller has to drop `options` once a message comes back. `shown` is how messages name the
    // option: '--port' from the command line, or the file, line and name from the configuration
    // file.
    if (name == QLatin1String("broker")) {
        // HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; a bare IPv6 address takes no port.
        QString host = value;
        QString port;
        // The brackets keep the colons of the address apart from the one before the port.
        // '[::1]:8883' has its ']' at index 4, so rest is ':8883', host is '::1' and port is
        // '8883'. '[::1]' leaves rest and port empty, which means no port was given.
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
            // Exactly one colon means HOST:PORT. With two or more the value is taken for a bare
            // IPv6 address, and the whole of it stays the host.
            host = value.section(QLatin1Char(':'), 0, 0);
            port = value.section(QLatin1Char(':'), 1);
            // 'host:' promises a port and gives none. An empty string would pass below for no port
            // at all, so '-' takes its place, which is no number and brings the message about
            // ports.
            if (port.isEmpty())
                port = QStringLiteral("-");
        }
        if (!port.isEmpty()) {
            const auto number = cmdline::wholeNumber(port, 1, 65535, 5);
            if (!number)
                return QStringLiteral("%1 takes HOST[:PORT] with a port from 1 to 65535, not '%2'")
                    .arg(shown, value);
            options.brokerPort = *number;
            options.brokerPortGiven = true;
        }
        // Reached by an empty value, by '[]' and by ':1883', where there is nothing before the
        // colon.
        if (host.isEmpty())
            return QStringLiteral("%1 needs a host name").arg(shown);
        options.brokerHost = host;
    } else if (name == QLatin1String("client-id")) {
        // The limit counts UTF-8 bytes, not characters: 200 letters 'é' are 400 bytes and are
        // refused.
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
        options.port = cmdline::portNumber(value);
        if (!options.port)
            return QStringLiteral("%1 takes a port number from 1 to 255, not '%2'")
                .arg(shown, value);
    } else if (name == QLatin1String("settings")) {
        options.settings = value;
    } else if (name == QLatin1String("board")) {
        // The parser explains itself through `why`, which goes in brackets after the general
        // message. The result is stored first and tested afterwards, so an empty option after this
        // step means the value was refused.
        std::string why;
        options.board = board::parseBoard(value.toStdString(), &why);
        if (!options.board)
            return QStringLiteral("%1 takes a board kind, not '%2' (%3)")
                .arg(shown, shownText(value), QString::fromStdString(why));
    } else if (name == QLatin1String("answer-time")) {
        std::string why;
        options.answerTimeMs = board::parseAnswerTime(value.toStdString(), &why);
        if (!options.answerTimeMs)
            return QStringLiteral("%1 takes an answer time, not '%2' (%3)")
                .arg(shown, shownText(value), QString::fromStdString(why));
    } else if (name == QLatin1String("poll")) {
        const auto seconds = cmdline::wholeNumber(value, 0, kLongestPollSeconds, 5);
        if (!seconds)
            return QStringLiteral("%1 takes whole seconds from 0 (never) to %2, not '%3'")
                .arg(shown)
                .arg(kLongestPollSeconds)
                .arg(shownText(value));
        options.pollSeconds = *seconds;
    } else if (name == QLatin1String("topic") || name == QLatin1String("discovery-prefix") ||
               name == QLatin1String("birth-topic")) {
        // Three options share one check, and the conditional below picks which member the value is
        // assigned to. A fourth topic option needs its name in both places, or its value lands in
        // birthTopic.
        if (const QString fault = topicBaseFault(value); !fault.isEmpty())
            return QStringLiteral("%1 '%2': %3").arg(shown, shownText(value), fault);
        (name == QLatin1String("topic")              ? options.topic
         : name == QLatin1String("discovery-prefix") ? options.discoveryPrefix
                                                     : options.birthTopic) = value;
    } else if (name == QLatin1String("host-name")) {
        // Trimming serves the test alone: blanks around a name are stored with it, and
        // machineLabel() writes each space as %20.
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
    } else if (name == QLatin1String("at-start")) {
        const QString word = value.toLower();
        if (word == QLatin1String("off"))
            options.atStart = AtStart::Off;
        else if (word == QLatin1String("keep"))
            options.atStart = AtStart::Keep;
        else if (word == QLatin1String("restore"))
            options.atStart = AtStart::Restore;
        else
            return QStringLiteral("%1 takes off, keep or restore, not '%2'")
                .arg(shown, shownText(value));
    } else if (name == QLatin1String("state-folder")) {
        if (!value.startsWith(QLatin1Char('/')))
            return QStringLiteral("%1 takes an absolute folder, not '%2'")
                .arg(shown, shownText(value));
        options.stateFolder = value;
    } else if (name == QLatin1String("rules")) {
        // The file's lines add up; the command line's first --rules starts again.
        if (!options.rules || (!fromFile && !options.rulesFromCommandLine))
            options.rules = keeper::RelayRules();
        // Set after the test above, so the first --rules drops what the file gave and the next
        // ones add to it. With two rules lines in the file and two --rules options, only the two
        // from the command line remain.
        options.rulesFromCommandLine = !fromFile;
        if (const QString why = keeper::addRules(*options.rules, value); !why.isEmpty())
            return QStringLiteral("%1: %2").arg(shown, why);
    } else if (name == QLatin1String("config")) {
        // Just a record of the path: parseOptions() has read the file by the time the command
        // line's options are applied.
        options.configFile = value;
    } else if (name == QLatin1String("no-discovery")) {
        // A switch can be set but not taken back: when the file says 'no-discovery = true',
        // nothing on the command line turns discovery on again.
        options.discovery = false;
    } else if (name == QLatin1String("remove-discovery")) {
        options.removeDiscovery = true;
    } else if (name == QLatin1String("keep-relays")) {
        // The same field as --at-start keep, so when both are given the one applied last decides.
        options.atStart = AtStart::Keep;
    } else if (name == QLatin1String("accept-device")) {
        options.acceptDevice = true;
    } else if (name == QLatin1String("quiet")) {
        options.quiet = true;
    } else if (name == QLatin1String("help")) {
        options.help = true;
    } else if (name == QLatin1String("version")) {
        options.version = true;
    }
    return std::nullopt;
}

// Rules between options hold for the merged result, not for one source: the username may stand in
// the file and --password-file on the command line. That is why this runs after both have been
// applied.
std::optional<QString> checkTogether(const Options &options)
{
    if (!options.passwordFile.isEmpty() && options.username.isEmpty())
        return QStringLiteral("--password-file needs --username");
    // True when exactly one of the two is empty. Past this line a certificate implies a key, so
    // the next check need look at the certificate alone.
    if (options.tlsCert.isEmpty() != options.tlsKey.isEmpty())
        return QStringLiteral("--tls-cert and --tls-key go together");
    if (!options.tlsCert.isEmpty() && options.tlsCa.isEmpty())
        return QStringLiteral("--tls-cert needs --tls-ca (TLS is on when a CA is given)");
    return std::nullopt;
}

} // namespace

// Stops at the first line it cannot split and returns no entries then. Names are not looked up
// here; parseOptions() does that, with the line number kept in each entry. Blank lines and
// comments are skipped but still counted, so the numbers match what an editor shows.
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
        // The first '=' splits the line, so a value may hold more of them. The test below covers
        // no '=' at all (-1) and a line that starts with one (0). A '#' starts a comment only at
        // the start of a line: 'port = 3 # lab' has the value '3 # lab'.
        const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            return UsageError{QStringLiteral("line %1: expected 'name = value', not '%2'")
                                  .arg(i + 1)
                                  .arg(trimmed.left(80))};
        }
        // A value may be empty, and a name may come more than once. Entries keep the file's order,
        // so for most options the last line wins when they are applied.
        entries.push_back(
            {trimmed.left(equals).trimmed(), trimmed.mid(equals + 1).trimmed(), int(i + 1)});
    }
    return entries;
}

// The order matters: faults in the command line first, then help and version, then the file, then
// the command line over it, and last the checks across options. The first problem found ends the
// work with a UsageError, so no half-filled Options gets out.
std::variant<Options, UsageError> parseOptions(const QStringList &args)
{
    const QList<QCommandLineOption> &known = knownOptions();
    if (const auto fault = cmdline::parserFault(args, known, cmdline::Words::Refused)) {
        // Cut at '=', so '--password=abc' is recognised as '--password' and the message does not
        // repeat the value.
        const QString name = fault->argument.section(QLatin1Char('='), 0, 0);
        if (name == QLatin1String("--password"))
            return UsageError{QStringLiteral("no password on the command line: put it in a file "
                                             "and give --password-file FILE")};
        switch (fault->kind) {
        case cmdline::ParserFault::Kind::UnknownOption:
            // An unknown long option is named without its value. Any other unknown spelling, such
            // as '-x', falls through and is reported as an unexpected argument.
            if (name.startsWith(QLatin1String("--")))
                return UsageError{QStringLiteral("unknown option '%1'").arg(name)};
            [[fallthrough]];
        case cmdline::ParserFault::Kind::Stray:
            return UsageError{QStringLiteral("unexpected argument '%1'").arg(fault->argument)};
        case cmdline::ParserFault::Kind::MissingValue:
            return UsageError{QStringLiteral("%1 needs a value").arg(fault->argument)};
        case cmdline::ParserFault::Kind::UnexpectedValue:
            return UsageError{QStringLiteral("%1 takes no value").arg(fault->argument)};
        }
    }
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.addOptions(known);
    // The parser takes the first entry for the program's name and skips it, so one is put in
    // front; without it the first real option would be lost.
    parser.parse(QStringList{QStringLiteral("tervalo-mqtt")} + args);

    // The command line's options are applied over the file's, so that the file it names is
    // read first.
    const std::vector<cmdline::Given> given = cmdline::givenInOrder(parser, known);
    // When --config is given more than once, value() returns the last one; without it the string
    // is empty and no file is read.
    const QString configFile = parser.value(QStringLiteral("config"));

    Options options;
    // Looked for before the file is opened, so --help works even when --config names a file that
    // cannot be read. Only the first of the two that is found is set.
    for (const cmdline::Given &g : given) {
        if (g.name == QLatin1String("help") || g.name == QLatin1String("version")) {
            (void)apply(options, g.name, g.value, {});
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
            // Tested before the name is looked up, so the user is told where a password belongs
            // rather than that the name is unknown.
            if (entry.name == QLatin1String("password"))
                return UsageError{where + QLatin1String(": no password here: put it in a file of "
                                                        "its own and give password-file")};
            // Some known names are refused along with unknown ones: config would name a second
            // file, and help and version have been settled from the command line above.
            const QCommandLineOption *option = fileOption(entry.name);
            if (!option || entry.name == QLatin1String("config") ||
                option->names().contains(QLatin1String("help")) ||
                entry.name == QLatin1String("version")) {
                return UsageError{where + QLatin1String(": not a name this file takes")};
            }
            if (option->valueName().isEmpty()) {
                const auto truth = truthValue(entry.value);
                if (!truth)
                    return UsageError{where + QLatin1String(": takes true or false")};
                // False leaves things as they are: 'quiet = false' does not undo an earlier 'quiet
                // = true'.
                if (*truth)
                    (void)apply(options, entry.name, {}, where);
                continue;
            }
            if (const auto refused = apply(options, entry.name, entry.value, where, true))
                return UsageError{*refused};
        }
    }

    // Applied in the order given and over the file's values: 'port = 3' in the file and --port 5
    // end as 5.
    for (const cmdline::Given &g : given) {
        if (const auto refused = apply(options, g.name, g.value, QLatin1String("--") + g.name))
            return UsageError{*refused};
    }
    if (const auto refused = checkTogether(options))
        return UsageError{*refused};
    return options;
}

// Gives the same words that apply() takes for at-start, so the two must change together. There is
// no default case, which lets a compiler warn when a new value is left out; the empty string is
// for a value outside the enum.
QString atStartName(AtStart atStart)
{
    switch (atStart) {
    case AtStart::Off:
        return QStringLiteral("off");
    case AtStart::Keep:
        return QStringLiteral("keep");
    case AtStart::Restore:
        return QStringLiteral("restore");
    }
    return {};
}

// Returns an empty string for a usable topic, else a phrase that apply() puts after the option and
// its value. An empty level inside, as in 'a//b', is let through; only the two ends are checked.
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
        // Characters above U+FFFF take two UTF-16 units and have to be judged as one. The bounds
        // test keeps a high surrogate at the very end from reading past the string; it falls to
        // the lone surrogate check below.
        if (QChar::isHighSurrogate(c) && i + 1 < topic.size() &&
            QChar::isLowSurrogate(topic[i + 1].unicode())) {
            const char32_t full = QChar::surrogateToUcs4(c, topic[i + 1].unicode());
            // The last two code points of each plane are non-characters. The mask drops the plane
            // and the lowest bit, so 0x1fffe and 0x1ffff both give 0xfffe.
            if ((full & 0xfffe) == 0xfffe)
                return QStringLiteral("holds a non-character, which brokers refuse");
            // Steps over the low half, which would otherwise be taken for a lone surrogate on the
            // next round.
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c))
            return QStringLiteral("is not valid UTF-8");
        // U+FFFD stands for bytes that were not UTF-8 at all.
        if (c == 0xfffd)
            return QStringLiteral("is not valid UTF-8");
        // The non-characters that fit in one unit; those of the higher planes were caught with the
        // pairs above.
        if ((c >= 0xfdd0 && c <= 0xfdef) || c == 0xfffe || c == 0xffff)
            return QStringLiteral("holds a non-character, which brokers refuse");
    }
    return {};
}

QString machineLabel(const QString &hostName)
{
    // A valid host name keeps the label it has always had ('_' for '.'); '_' never occurs in one,
    // so the mapping is one-to-one. Any other byte, '_' and '%' included, is '%' and two hex
    // digits: no valid name gives a '%', and no two names give one label.
    const QByteArray name = hostName.toLower().toUtf8();
    // Works on the bytes of the lower-case name: 'My_Host.lan' becomes 'my%5fhost_lan', and 'é'
    // becomes '%c3%a9'. The cast to unsigned char matters where char is signed, since a byte such
    // as 0xc3 would otherwise be negative and print as more than two digits.
    QString label;
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            label += QLatin1Char(c);
        else if (c == '.')
            label += QLatin1Char('_');
        else
            label += QStringLiteral("%%1").arg(int(static_cast<unsigned char>(c)), 2, 16,
                                               QLatin1Char('0'));
    }
    if (label.isEmpty())
        return QStringLiteral("unnamed");
    // Cut to 63 characters, the end made of '~' (found in no other label) and a short hash of the
    // whole name, so that names alike in their first 54 characters still differ.
    constexpr qsizetype kMost = 63;
    constexpr qsizetype kHash = 8;
    // A label of 63 characters stays whole; one of 64 keeps 63 - 8 - 1 = 54, then '~' and 8 hex
    // digits. The hash is taken over the name, not the label, and the cut may fall inside a '%xx'.
    if (label.size() > kMost) {
        label = label.left(kMost - kHash - 1) + QLatin1Char('~') +
                QString::fromLatin1(
                    QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(kHash));
    }
    return label;
}

// A name from --host-name goes through the same mapping as the system's. apply() refuses a blank
// one, so empty here means it was not given.
QString machineName(const Options &options, const QString &systemHostName)
{
    return machineLabel(options.hostName.isEmpty() ? systemHostName : options.hostName);
}

// Host 'lab.pc' and port 3 give 'tervalo/lab_pc/port3'. A topic from the options is used as it
// stands, with neither host nor port added, so two bridges given the same one share it.
QString baseTopic(const Options &options, int port, const QString &systemHostName)
{
    // One arg() call: a label's '%' must not be taken for a place of the next argument.
    return options.topic.isEmpty()
               ? QStringLiteral("tervalo/%1/port%2")
                     .arg(machineName(options, systemHostName), QString::number(port))
               : options.topic;
}

} // namespace tervalo::mqtt
