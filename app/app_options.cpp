// SPDX-License-Identifier: MIT
#include "app_options.h"

#include <QCommandLineParser>

namespace tervalo {

namespace {

// Turns the argument list into an action and the text that goes with it, printing nothing and
// ending nothing itself. The option tables exist so that the parser knows the toolkit's options:
// they are recognised here, but their values are never read. Whatever is neither in the tables nor
// help or version becomes a usage error.
constexpr const char *kHelp = R"(Usage: tervalo [OPTION]...
Open the Tervalo window, which switches the eight relays of a relay board on
a serial port.

Options:
  -h, --help         show this help and exit
  --version          show the version and exit

The options of the Qt toolkit are taken as well, for example -platform NAME,
-display DISPLAY, -style NAME, -reverse and -session ID.

The port number and the port settings are chosen in the window and stored
per user; the manual page tervalo(1) describes them.

Exit status:
  0  the window was closed
  1  the display was lost
  2  usage error: no window is opened
)";

// What QGuiApplication, QApplication and their X11 platform read from argv; either with a value
// (-platform xcb, -style=fusion) or alone (-reverse).
constexpr const char *kQtValueOptions[] = {"platform",
                                           "platformpluginpath",
                                           "platformtheme",
                                           "plugin",
                                           "qwindowgeometry",
                                           "geometry",
                                           "qwindowtitle",
                                           "title",
                                           "qwindowicon",
                                           "icon",
                                           "session",
                                           "style",
                                           "stylesheet",
                                           "display",
                                           "name",
                                           "visual",
                                           "qmljsdebugger"};
constexpr const char *kQtFlagOptions[] = {"reverse", "sync",        "nograb",
                                          "dograb",  "testability", "widgetcount"};

} // namespace

// The checks run in order of precedence: help, version, unknown option, other parse error, stray
// argument. So `--bogus --version` gives the version, and `--version --help` gives the help.
AppCommandLine parseAppCommandLine(const QStringList &args)
{
    // Used through parse(), which reports failure by its result; process() would print the error
    // and exit by itself.
    QCommandLineParser parser;
    // As Qt reads its own options: one dash, a whole word (-platform, -reverse).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOption(help);
    parser.addOption(version);
    // The value name makes the parser take a value: in `-platform xcb`, `xcb` belongs to the
    // option. Without it, `xcb` would count as a positional argument and be refused below.
    for (const char *name : kQtValueOptions) {
        QCommandLineOption option{QString::fromLatin1(name)};
        option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char *name : kQtFlagOptions) {
        QCommandLineOption option{QString::fromLatin1(name)};
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // The parser takes the first entry for the program's name.
    const bool parsed = parser.parse(QStringList{QStringLiteral("tervalo")} + args);
    // Help and version answer whatever else the command line holds, as in the other programs.
    if (parser.isSet(help))
        return {AppCommandLine::Action::Help, QString::fromUtf8(kHelp)};
    if (parser.isSet(version))
        return {AppCommandLine::Action::Version,
                QStringLiteral("tervalo %1\n").arg(QLatin1String(TERVALO_VERSION))};
    if (!parsed) {
        // Tested before the general error text, so an unknown option wins when a value is missing
        // too.
        if (!parser.unknownOptionNames().isEmpty()) {
            // Named as typed, with its dashes, as the other programs name it.
            const QString name = parser.unknownOptionNames().constFirst();
            // Stands, without dashes, if no argument matches.
            QString typed = name;
            for (const QString &arg : args) {
                // The parser gives the bare name, so each argument is cut down to compare:
                // `--colour=red` loses `=red`, then two dashes, and matches `colour`. The message
                // then quotes the whole argument, value included.
                if (arg.startsWith(QLatin1Char('-')) &&
                    arg.section(QLatin1Char('='), 0, 0)
                            .mid(arg.startsWith(QLatin1String("--")) ? 2 : 1) == name) {
                    typed = arg;
                    break;
                }
            }
            return {AppCommandLine::Action::UsageError,
                    QStringLiteral("unknown option '%1'").arg(typed)};
        }
        // What remains is, for instance, an option lacking its value. "Missing value after
        // '-style'." becomes "missing value after '-style'", to read like the messages written
        // here.
        QString why = parser.errorText();
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        // Indexing the first character needs a text that is not empty.
        if (!why.isEmpty())
            why[0] = why[0].toLower();
        return {AppCommandLine::Action::UsageError, why};
    }
    if (!parser.positionalArguments().isEmpty())
        return {AppCommandLine::Action::UsageError,
                QStringLiteral("no arguments are taken, not '%1'")
                    .arg(parser.positionalArguments().constFirst())};
    // The defaults of the struct: Run, with no text.
    return {};
}

} // namespace tervalo
