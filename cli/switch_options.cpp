// SPDX-License-Identifier: MIT
#include "switch_options.h"

#include "command_line.h"
#include "durations.h"

#include <QCommandLineParser>

namespace tervalo::cli {

namespace {

// Turns the words of a command line into Options or the message that refuses them, and turns
// actions into line bytes and text. parseOptions goes in stages: help and version, then misspelled
// options and missing values, then the option values in the order given, then the action words,
// and last the combinations that do not go together. A relay's name or a pulse without a time
// stays open in its Action until resolveActions fills it in from the port's rules. That has to
// happen before lineFor, which puts the relay number into the line.
constexpr int kRelays = 8;

// "A,B": the first and third bytes of a line.
std::optional<QString> lineBytes(const QString &option, const QString &text,
                                 std::array<std::uint8_t, 2> &bytes)
{
    const QStringList parts = text.split(QLatin1Char(','));
    // A missing or an extra comma gives one part or three and is refused here; an empty part, as
    // in "255,", is left for optionByte to refuse.
    if (parts.size() != 2) {
        return QStringLiteral("%1 takes two bytes, the first and the third of the line, as A,B "
                              "(not '%2')")
            .arg(option, text);
    }
    for (int i = 0; i < 2; ++i) {
        const auto value = cmdline::optionByte(parts[i]);
        if (!value) {
            return QStringLiteral("%1: '%2' is not a byte: give 0 to 255 in decimal, or 0x00 to "
                                  "0xff")
                .arg(option, parts[i]);
        }
        // The first byte is already stored when the second turns out wrong, as in "1,300". That
        // does no harm, because the caller then returns the message and not the options.
        bytes[i] = *value;
    }
    return std::nullopt;
}

// 0 stands for all relays. A number is a single digit from 1 to 8, so "0", "9" and "03" give
// nothing here and go on to the check for a name.
std::optional<int> relayNumber(const QString &word)
{
    if (word.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0)
        return 0;
    if (word.size() == 1 && word[0] >= QLatin1Char('1') && word[0] <= QLatin1Char('0' + kRelays))
        return word[0].unicode() - '0';
    return std::nullopt;
}

// No value and false are different answers: "off" gives false, while a word that is neither on nor
// off gives nothing. Callers have to test for a value before they use it.
std::optional<bool> state(const QString &word)
{
    if (word.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return true;
    if (word.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

} // namespace

std::variant<Options, UsageError> parseOptions(const QStringList &args)
{
    // The value name is what marks an option as taking a value: optionWords, parserFault and
    // givenInOrder all test valueName() for it.
    const auto valued = [](const char *name) {
        return QCommandLineOption(QLatin1String(name), QString(), QStringLiteral("VALUE"));
    };
    const QList<QCommandLineOption> known = {
        valued("port"),
        valued("settings"),
        valued("on-line"),
        valued("off-line"),
        valued("wait"),
        valued("board"),
        valued("answer-time"),
        QCommandLineOption(QStringLiteral("read")),
        QCommandLineOption(QStringLiteral("state")),
        QCommandLineOption(QStringLiteral("list")),
        QCommandLineOption(QStringLiteral("endpoint")),
        QCommandLineOption(QStringLiteral("dry-run")),
        QCommandLineOption(QStringLiteral("accept-device")),
        QCommandLineOption(QStringList{QStringLiteral("q"), QStringLiteral("quiet")}),
        QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}),
        QCommandLineOption(QStringLiteral("version")),
    };
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.addOptions(known);
    // What it refuses, parserFault below names in the program's own words.
    parser.parse(QStringList{QStringLiteral("tervalo-switch")} + args);

    Options options;
    // optionWords leaves out the values of options, so in "--port --help" the second word is the
    // port's value and does not ask for help.
    const QStringList words = cmdline::optionWords(args, known);
    options.help = words.contains(QLatin1String("-h")) || words.contains(QLatin1String("--help"));
    options.version = words.contains(QLatin1String("--version"));
    // Help and version answer whatever else the command line holds.
    if (options.help || options.version)
        return options;
    // The result of parse() is not looked at, so this check has to come before anything the parser
    // holds is used.
    if (const auto fault = cmdline::parserFault(args, known, cmdline::Words::Taken)) {
        switch (fault->kind) {
        case cmdline::ParserFault::Kind::UnknownOption:
        case cmdline::ParserFault::Kind::Stray: // words are taken here
            if (fault->argument.startsWith(QLatin1String("--")) &&
                fault->argument.contains(QLatin1Char('=')))
                return UsageError{QStringLiteral("%1 takes no value")
                                      .arg(fault->argument.section(QLatin1Char('='), 0, 0))};
            return UsageError{QStringLiteral("unknown option '%1'").arg(fault->argument)};
        case cmdline::ParserFault::Kind::MissingValue:
            return UsageError{QStringLiteral("%1 needs a value").arg(fault->argument)};
        case cmdline::ParserFault::Kind::UnexpectedValue:
            return UsageError{QStringLiteral("%1 takes no value").arg(fault->argument)};
        }
    }

    std::optional<QString> error;
    // Keeps the first message, so the user hears of the leftmost wrong value although the loop
    // below goes on to the end.
    const auto refuse = [&error](const QString &message) {
        if (!error)
            error = message;
    };
    QString ownLine; // the first of --on-line and --off-line given
    // A repeated option overwrites its earlier value: "--port 3 --port 4" ends with 4. An earlier
    // value that was wrong is still refused, since its message stays.
    for (const cmdline::Given &given : cmdline::givenInOrder(parser, known)) {
        const QString name = QLatin1String("--") + given.name;
        const QString &value = given.value;
        if (given.name == QLatin1String("port")) {
            options.port = cmdline::portNumber(value);
            if (!options.port)
                refuse(QStringLiteral("--port takes a port number from 1 to 255, not '%1'")
                           .arg(value));
        } else if (given.name == QLatin1String("wait")) {
            // Five digits are as many as 86400 has; a longer text is refused before it is
            // converted.
            if (const auto seconds = cmdline::wholeNumber(value, 0, 86400, 5))
                options.waitSeconds = *seconds;
            else
                refuse(QStringLiteral("--wait takes whole seconds from 0 to 86400, not '%1'")
                           .arg(value));
        } else if (given.name == QLatin1String("settings")) {
            options.settings = value;
        } else if (given.name == QLatin1String("on-line") ||
                   given.name == QLatin1String("off-line")) {
            // The name serves the message about the board below, and being filled at all is the
            // sign that the user gave a line of their own.
            ownLine = ownLine.isEmpty() ? name : ownLine;
            auto &bytes = given.name == QLatin1String("on-line") ? options.onLine : options.offLine;
            if (const auto why = lineBytes(name, value, bytes))
                refuse(*why);
        } else if (given.name == QLatin1String("board")) {
            std::string why;
            options.board = board::parseBoard(value.toStdString(), &why);
            if (!options.board)
                refuse(QStringLiteral("--board takes a board kind, not '%1' (%2)")
                           .arg(value, QString::fromStdString(why)));
        } else if (given.name == QLatin1String("answer-time")) {
            std::string why;
            options.answerTimeMs = board::parseAnswerTime(value.toStdString(), &why);
            if (!options.answerTimeMs)
                refuse(QStringLiteral("--answer-time takes an answer time, not '%1' (%2)")
                           .arg(value.left(32), QString::fromStdString(why)));
        }
    }
    options.read = parser.isSet(QStringLiteral("read"));
    options.state = parser.isSet(QStringLiteral("state"));
    options.list = parser.isSet(QStringLiteral("list"));
    options.endpoint = parser.isSet(QStringLiteral("endpoint"));
    options.dryRun = parser.isSet(QStringLiteral("dry-run"));
    options.acceptDevice = parser.isSet(QStringLiteral("accept-device"));
    options.quiet = parser.isSet(QStringLiteral("quiet"));
    const QStringList actionWords = parser.positionalArguments();

    // A wrong option value is told before a wrong action, wherever the two stand on the command
    // line.
    if (error)
        return UsageError{*error};

    // TARGET on|off|pulse [DURATION]: TARGET a relay, all or a relay's name; a duration has its
    // unit, so "3 on 2 on" is two actions.
    for (qsizetype i = 0; i < actionWords.size(); i += 2) {
        Action action;
        const QString &target = actionWords[i];
        if (const auto relay = relayNumber(target)) {
            action.relay = *relay;
        } else if (keeper::nameFault(target).isEmpty()) {
            // Whether a relay has this name depends on the port's rules, which are not known yet.
            // The -1 marks the action as open until resolveActions has looked the name up.
            action.relay = -1;
            action.name = target;
        } else {
            return UsageError{
                QStringLiteral("'%1' is not a relay: give 1 to 8 or all").arg(target)};
        }
        if (i + 1 >= actionWords.size())
            return UsageError{QStringLiteral("'%1' needs on or off after it").arg(target)};
        const QString &what = actionWords[i + 1];
        action.pulse = what.compare(QLatin1String("pulse"), Qt::CaseInsensitive) == 0;
        // A pulse is an on that its time ends, so it does not go through state(), which knows just
        // on and off.
        const auto on = action.pulse ? std::optional<bool>(true) : state(what);
        if (!on) {
            return UsageError{
                QStringLiteral("'%1 %2': a relay is switched on or off").arg(target, what)};
        }
        action.on = *on;
        if (i + 2 < actionWords.size() && keeper::isDurationWord(actionWords[i + 2])) {
            QString why;
            action.forMs = keeper::parseDuration(actionWords[i + 2], &why);
            if (!action.forMs)
                return UsageError{
                    QStringLiteral("'%1 %2 %3': %4").arg(target, what, actionWords[i + 2], why)};
            // The time is a third word, so this step and the loop's two make three. In "3 on 2s 2
            // off", i goes from 0 to 1 here and to 3 in the loop, where "2" is the next target.
            ++i;
        }
        // Without a time, resolveActions takes the pulse of the one relay the action names, and
        // relay 0 stands for all of them.
        if (action.pulse && action.relay == 0 && !action.forMs)
            return UsageError{QStringLiteral("'all pulse' needs its time (all pulse 500ms)")};
        options.actions.push_back(action);
    }

    // Each flag counts as 0 or 1, so a sum above 1 means that at least two were given.
    if (int(options.list) + int(options.endpoint) + int(options.state) > 1)
        return UsageError{QStringLiteral("--list, --endpoint and --state are asked one at a time")};
    // This question and the two after it return early: the last check would refuse them for having
    // no action.
    if (options.state) {
        if (!options.actions.empty() || options.read || options.dryRun)
            return UsageError{QStringLiteral("--state takes no action, --read or --dry-run: it "
                                             "only tells what is on")};
        if (options.onLine != Options().onLine || options.offLine != Options().offLine)
            return UsageError{QStringLiteral("--state sends no line: --on-line and --off-line "
                                             "have nothing to do")};
        return options;
    }
    if (options.endpoint) {
        if (!options.actions.empty() || options.read)
            return UsageError{QStringLiteral("--endpoint takes no action")};
        return options;
    }
    if (options.list) {
        if (!options.actions.empty() || options.read)
            return UsageError{QStringLiteral("--list takes no action")};
        return options;
    }
    // The other kinds' frames are Tervalo's own: only the relay and the state are the user's.
    if (!ownLine.isEmpty() && options.board && options.board->kind != board::Kind::Ff) {
        return UsageError{
            QStringLiteral("%1 applies to an ff board only, not to --board %2")
                .arg(ownLine, QString::fromStdString(board::boardName(*options.board)))};
    }
    if (options.read && options.dryRun)
        return UsageError{QStringLiteral("--read opens the port: it cannot be a dry run")};
    // --read is enough to do by itself; given together with actions, both are kept.
    if (options.actions.empty() && !options.read)
        return UsageError{QStringLiteral("no action given (for example: 3 on, all off)")};
    return options;
}

// Changes the actions in place and stops at the first that fails, so after a message some are
// resolved and others are not. Such options must not be carried out.
std::optional<QString> resolveActions(Options &options, const keeper::RelayRules &rules, int port)
{
    for (Action &action : options.actions) {
        if (!action.name.isEmpty()) {
            const auto relay = rules.relayNamed(action.name);
            if (!relay) {
                const QStringList names = rules.names();
                return QStringLiteral("'%1' names no relay of port %2 (%3)")
                    .arg(action.name)
                    .arg(port)
                    .arg(names.isEmpty() ? QStringLiteral("none has a name")
                                         : QStringLiteral("its relays' names: %1")
                                               .arg(names.join(QStringLiteral(", "))));
            }
            action.relay = *relay;
        }
        // The name has to be resolved first: "pump pulse" arrives with relay -1, and the relay's
        // own pulse is looked up by its number. A pulse that was given a time keeps it.
        if (action.pulse && !action.forMs) {
            action.forMs = rules.relay(action.relay).pulseMs;
            if (!action.forMs)
                return QStringLiteral("relay %1 has no pulse of its own: give its time (%1 pulse "
                                      "500ms)")
                    .arg(action.relay);
        }
    }
    return std::nullopt;
}

// With the preset bytes, "3 on" gives ff 03 01 and "all off" gives ff 00 00. The relay must be
// resolved by now, since the cast would turn -1 into 255. An action's time is not part of the
// line.
LineBytes lineFor(const Options &options, const Action &action)
{
    const auto &outer = action.on ? options.onLine : options.offLine;
    return {outer[0], static_cast<std::uint8_t>(action.relay), outer[1]};
}

QString hexFrames(const board::Board &board, const LineBytes &line, bool on)
{
    QStringList frames;
    // The relay is read back from the middle byte, where lineFor put it.
    for (const board::Frame &frame : board::switchFrames(board, line[1], on, line)) {
        // The frame holds raw bytes and no text, so its size is passed along: a zero byte must not
        // end it.
        const QByteArray raw(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
        frames << QString::fromLatin1(raw.toHex(' '));
    }
    return frames.join(QLatin1String(", "));
}

QString describe(const Action &action, const keeper::RelayRules &rules)
{
    QString state = action.on ? QStringLiteral("on") : QStringLiteral("off");
    // A pulse reads as an on with a time: "3 pulse 2s" becomes "relay 3 on for 2s".
    if (action.forMs)
        state += QStringLiteral(" for ") + keeper::formatDuration(*action.forMs);
    if (action.relay == 0)
        return QStringLiteral("all relays ") + state;
    // An action whose name is still open has relay -1; the range check keeps such a number from
    // being looked up in the rules.
    const QString name = action.relay >= 1 && action.relay <= keeper::kRelays
                             ? rules.relay(action.relay).name
                             : QString();
    if (!name.isEmpty())
        return QStringLiteral("relay %1 (%2) %3").arg(action.relay).arg(name, state);
    return QStringLiteral("relay %1 %2").arg(action.relay).arg(state);
}

} // namespace tervalo::cli
