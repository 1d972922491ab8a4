// SPDX-License-Identifier: MIT
// The window program's command line: help, version and usage errors answered before anything is
// opened, and Qt's own options still passed on to the toolkit.
#include "app_options.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using tervalo::AppCommandLine;
using Action = AppCommandLine::Action;

// Checks the command line at two levels, each a table of rows that Qt Test feeds one by one to the
// slot of the same name without _data. parse() calls parseAppCommandLine() in this process and
// looks at the action and its text. program() starts the built program in a fresh home with no
// display, then compares its output, exit status and folders. The second table holds just cases
// where the program must end by itself.
class TestAppCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void program_data();
    void program();
};

void TestAppCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("text"); // the usage error's message, or a part of the help

    QTest::newRow("nothing") << QStringList{} << int(Action::Run) << "";
    QTest::newRow("-platform xcb") << QStringList{"-platform", "xcb"} << int(Action::Run) << "";
    QTest::newRow("--platform xcb") << QStringList{"--platform", "xcb"} << int(Action::Run) << "";
    QTest::newRow("-platform=offscreen")
        << QStringList{"-platform=offscreen"} << int(Action::Run) << "";
    QTest::newRow("-style=fusion -reverse")
        << QStringList{"-style=fusion", "-reverse"} << int(Action::Run) << "";
    QTest::newRow("session restart")
        << QStringList{"-session", "10d2a3_1700000000"} << int(Action::Run) << "";
    // -sync takes no value while -display and -name each take the next word, so ':1' and 'x' must
    // not be mistaken for arguments.
    QTest::newRow("-display :1 -name x -sync")
        << QStringList{"-display", ":1", "-name", "x", "-sync"} << int(Action::Run) << "";
    QTest::newRow("--help") << QStringList{"--help"} << int(Action::Help) << "Usage: tervalo";
    QTest::newRow("-h") << QStringList{"-h"} << int(Action::Help) << "Usage: tervalo";
    QTest::newRow("help after a Qt option")
        << QStringList{"-platform", "xcb", "--help"} << int(Action::Help) << "Usage: tervalo";
    // The unknown option comes first here, so a parser that stopped at the first mistake would
    // fail this row.
    QTest::newRow("help wins over an unknown option")
        << QStringList{"--frobnicate", "--help"} << int(Action::Help) << "Usage: tervalo";
    QTest::newRow("--version") << QStringList{"--version"} << int(Action::Version)
                               << "tervalo " TERVALO_VERSION "\n";
    QTest::newRow("-version") << QStringList{"-version"} << int(Action::Version)
                              << "tervalo " TERVALO_VERSION "\n";
    QTest::newRow("unknown long option") << QStringList{"--frobnicate"} << int(Action::UsageError)
                                         << "unknown option '--frobnicate'";
    QTest::newRow("unknown option with a value")
        << QStringList{"--port=5"} << int(Action::UsageError) << "unknown option '--port=5'";
    QTest::newRow("unknown single-dash word")
        << QStringList{"-frobnicate"} << int(Action::UsageError) << "unknown option '-frobnicate'";
    QTest::newRow("a Qt option without its value")
        << QStringList{"-platform"} << int(Action::UsageError) << "missing value after '-platform'";
    QTest::newRow("an argument") << QStringList{"5"} << int(Action::UsageError)
                                 << "no arguments are taken, not '5'";
    // After -- even a word with dashes is an argument, so this --help must be refused rather than
    // answered.
    QTest::newRow("an argument after --") << QStringList{"--", "--help"} << int(Action::UsageError)
                                          << "no arguments are taken, not '--help'";
}

void TestAppCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(int, action);
    QFETCH(QString, text);
    const AppCommandLine line = tervalo::parseAppCommandLine(args);
    QCOMPARE(int(line.action), action);
    // Help is matched by its start, so the rest of its wording can change freely; other texts must
    // match whole, which for Action::Run means empty.
    if (line.action == Action::Help)
        QVERIFY2(line.text.startsWith(text), qPrintable(line.text));
    else
        QCOMPARE(line.text, text);
}

void TestAppCommandLine::program_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // the start of standard output
    QTest::addColumn<QString>("err"); // all of standard error

    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: tervalo [OPTION]...\n"
                            << "";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "tervalo " TERVALO_VERSION "\n"
                               << "";
    QTest::newRow("--help with a Qt option")
        << QStringList{"-platform", "xcb", "--help"} << 0 << "Usage: tervalo [OPTION]...\n"
        << "";
    // The parser's message has neither the 'tervalo: ' prefix nor the hint line; the program adds
    // both, so they are spelled out here.
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                    << "tervalo: unknown option '--frobnicate'\n"
                                       "Try 'tervalo --help' for more information.\n";
    QTest::newRow("an argument") << QStringList{"7"} << 2 << ""
                                 << "tervalo: no arguments are taken, not '7'\n"
                                    "Try 'tervalo --help' for more information.\n";
}

void TestAppCommandLine::program()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // No display at all: a window, had one been attempted, would fail or wait.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes as well: a value such as offscreen, inherited from the test run, would
    // let a window open with no display at all.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    const QString config = home.filePath(QStringLiteral("config"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(config));
    QVERIFY(QDir().mkpath(runtime));
    // XDG wants a runtime folder that its owner alone can reach, and Qt can warn on standard error
    // about wider permissions, which would spoil the exact comparison with `err`.
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("TERVALO_SHARED_DIR"), QString());

    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(home.path());
    program.start(QStringLiteral(TERVALO_PROGRAM), args);
    // Also false when the program could not be started. One that hangs is killed when `program`
    // goes out of scope.
    QVERIFY2(program.waitForFinished(30000), "the program did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    const QString stdoutText = QString::fromLocal8Bit(program.readAllStandardOutput());
    // Compared before the exit code, so that a failing run reports what the program said and not
    // just a number.
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), err);
    QCOMPARE(program.exitCode(), status);
    // Every string starts with the empty one, so startsWith() would let stray output pass on the
    // error rows.
    if (out.isEmpty())
        QCOMPARE(stdoutText, QString());
    else
        QVERIFY2(stdoutText.startsWith(out), qPrintable(stdoutText));

    // Nothing stored, linked or served: the folders are as they were.
    const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(config).entryList(everything), QStringList());
    QCOMPARE(QDir(runtime).entryList(everything), QStringList());
    // The working folder is home too, so a file written under a relative path would show up here.
    // entryList() sorts by name, which puts config before runtime.
    QCOMPARE(QDir(home.path()).entryList(everything),
             (QStringList{QStringLiteral("config"), QStringLiteral("runtime")}));
}

// Runs the tests on a QCoreApplication, so the test itself needs no display either.
QTEST_GUILESS_MAIN(TestAppCommandLine)
#include "tst_app_command_line.moc"
