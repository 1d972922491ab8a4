// SPDX-License-Identifier: MIT
// tervalo-switch keeping time, as whole programs against the relay board simulator: the board's
// byte log (with its times) shows a timed line's two halves in order and no sooner than asked;
// a tervalo-switch alone stays for its second half or a relay's longest on-time, serving others
// meanwhile, and switches off at once when it is stopped; another call's line cancels its
// pending half; names, pulses and interlocks from the port's stored rules; --state says whose
// rules are in force.
#include "program_home.h"
#include "sim_board.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;
constexpr int kPort = 5;

// A home for the programs (program_home.h) and the simulator as port 5 (sim_board.h), and
// tervalo-switch runs against them; everything started is ended with it.
class TimedRig : public ProgramHome, public SimBoard
{
public:
    TimedRig() : SimBoard(path() + QStringLiteral("/board.log")) {}
    ~TimedRig()
    {
        for (auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kWaitMs);
            }
        }
    }

    bool startBoard() { return isValid() && SimBoard::start(config.portMapDir(), kPort); }

    // The port's relay rules in the store, as the window writes them.
    void storeRules(const QString &rules) const
    {
        QSettings settings(config.path() + QStringLiteral("/Tervalo/Tervalo.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("Acces/Relee%1").arg(kPort), rules);
    }

    QProcess *start(const QStringList &args)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environmentWithDeviceRoots());
        process->start(QStringLiteral(SWITCH_BINARY),
                       QStringList{"--port", QString::number(kPort)} + args);
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }
    bool finishes(QProcess *process) const
    {
        return process->state() == QProcess::NotRunning || process->waitForFinished(kWaitMs);
    }
    QString run(const QStringList &args, int *status)
    {
        QProcess *process = start(args);
        *status = finishes(process) && process->exitStatus() == QProcess::NormalExit
                      ? process->exitCode()
                      : -1;
        return QString::fromLocal8Bit(process->readAllStandardOutput() +
                                      process->readAllStandardError());
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

QString described(QProcess *process)
{
    return QStringLiteral("state %1, status %2, exit %3\n%4%5")
        .arg(process->state())
        .arg(process->exitStatus())
        .arg(process->exitCode())
        .arg(QString::fromLocal8Bit(process->readAllStandardOutput()),
             QString::fromLocal8Bit(process->readAllStandardError()));
}

} // namespace

class TestSwitchTimed : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void timedLineAlone_data();
    void timedLineAlone();
    void stoppedWhileKeeping_data();
    void stoppedWhileKeeping();
    void anotherCallCancels_data();
    void anotherCallCancels();
    void timedLineThroughAnotherCall();
    void longestOnTimeKept();
    void interlockAcrossCalls();
    void namesAndPulses_data();
    void namesAndPulses();
    void stateSaysWhoseRules();
};

void TestSwitchTimed::init()
{
#ifndef RELAY_SIM
    QSKIP("the relay board simulator is not built");
#endif
}

void TestSwitchTimed::timedLineAlone_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("said"); // on standard output

    QTest::newRow("on for a while")
        << QStringList{"3", "on", "500ms"} << QStringList{"relay 3 on", "relay 3 off"} << 500
        << "port 5: relay 3 on for 500ms (ff 03 01)\nport 5: relay 3 off (ff 03 00): the second "
           "half of a timed line\n";
    QTest::newRow("off for a while, then on")
        << QStringList{"4", "off", "0.6s"} << QStringList{"relay 4 off", "relay 4 on"} << 600
        << "port 5: relay 4 off for 600ms (ff 04 00)\nport 5: relay 4 on (ff 04 01): the second "
           "half of a timed line\n";
    QTest::newRow("a pulse") << QStringList{"2", "pulse", "450ms"}
                             << QStringList{"relay 2 on", "relay 2 off"} << 450
                             << "port 5: relay 2 on for 450ms (ff 02 01)\nport 5: relay 2 off "
                                "(ff 02 00): the second half of a timed line\n";
    QTest::newRow("all") << QStringList{"all", "on", "400ms"}
                         << QStringList{"all relays on", "all relays off"} << 400
                         << "port 5: all relays on for 400ms (ff 00 01)\nport 5: all relays off "
                            "(ff 00 00): the second half of a timed line\n";
}

// Alone, tervalo-switch keeps the time itself: the board gets the first half, and no sooner
// than asked the second, and the program ends after it.
void TestSwitchTimed::timedLineAlone()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, told);
    QFETCH(int, ms);
    QFETCH(QString, said);
    TimedRig rig;
    QVERIFY(rig.startBoard());
    int status = -1;
    const QString output = rig.run(args, &status);
    QCOMPARE(status, 0);
    QCOMPARE(output, said);
    QCOMPARE(rig.settledLines(), told);
    QVERIFY(rig.lasted(told[0], told[1], ms));
}

void TestSwitchTimed::stoppedWhileKeeping_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("told");

    QTest::newRow("SIGTERM: on for a while ends off")
        << int(SIGTERM) << QStringList{"3", "on", "60s"}
        << QStringList{"relay 3 on", "relay 3 off"};
    QTest::newRow("SIGINT") << int(SIGINT) << QStringList{"3", "on", "60s"}
                            << QStringList{"relay 3 on", "relay 3 off"};
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringList{"3", "on", "60s"}
                            << QStringList{"relay 3 on", "relay 3 off"};
    QTest::newRow("SIGTERM: a power cycle stays off")
        << int(SIGTERM) << QStringList{"3", "off", "60s"} << QStringList{"relay 3 off"};
    QTest::newRow("SIGTERM: two relays, one line each")
        << int(SIGTERM) << QStringList{"3", "on", "60s", "5", "on", "50s"}
        << QStringList{"relay 3 on", "relay 5 on", "relay 3 off", "relay 5 off"};
}

// Stopped while it keeps a timed line, it writes the safe half at once and ends as the signal
// ends a program.
void TestSwitchTimed::stoppedWhileKeeping()
{
    QFETCH(int, signal);
    QFETCH(QStringList, args);
    QFETCH(QStringList, told);
    TimedRig rig;
    QVERIFY(rig.startBoard());
    QProcess *call = rig.start(args);
    // Each action is said once its keeper has it: the signal is the program's to handle now.
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += call->readAllStandardOutput()).count('\n') == args.size() / 3,
                             kWaitMs);
    ::kill(pid_t(call->processId()), signal);
    QVERIFY2(rig.finishes(call), qPrintable(described(call)));
    QCOMPARE(call->exitStatus(), QProcess::CrashExit); // ended by the signal
    QCOMPARE(rig.settledLines(), told);
}

void TestSwitchTimed::anotherCallCancels_data()
{
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<QStringList>("told");

    QTest::newRow("on again: it stays on")
        << QStringList{"3", "on"} << QStringList{"relay 3 on", "relay 3 on"};
    QTest::newRow("off at once") << QStringList{"3", "off"}
                                 << QStringList{"relay 3 on", "relay 3 off"};
    QTest::newRow("all off") << QStringList{"all", "off"}
                             << QStringList{"relay 3 on", "all relays off"};
}

// Another call's line for the relay goes through the one that keeps the time, and cancels the
// pending half: that one then has nothing left to keep, and ends.
void TestSwitchTimed::anotherCallCancels()
{
    QFETCH(QStringList, second);
    QFETCH(QStringList, told);
    TimedRig rig;
    QVERIFY(rig.startBoard());
    QProcess *keeper = rig.start({"3", "on", "60s"});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += keeper->readAllStandardOutput()).contains('\n'), kWaitMs);
    int status = -1;
    const QString said = rig.run(second, &status);
    QVERIFY2(status == 0, qPrintable(said));
    QVERIFY2(rig.finishes(keeper), qPrintable(described(keeper)));
    QCOMPARE(keeper->exitStatus(), QProcess::NormalExit);
    QCOMPARE(keeper->exitCode(), 0);
    QCOMPARE(rig.settledLines(), told);
}

// A second call's timed line goes to the one that holds the device, which keeps its time: the
// second ends at its ok.
void TestSwitchTimed::timedLineThroughAnotherCall()
{
    TimedRig rig;
    QVERIFY(rig.startBoard());
    QProcess *holder = rig.start({"5", "on", "60s"});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += holder->readAllStandardOutput()).contains('\n'), kWaitMs);
    int status = -1;
    const QString said = rig.run({"3", "on", "500ms"}, &status);
    QCOMPARE(status, 0);
    QCOMPARE(said, QStringLiteral("port 5: relay 3 on for 500ms (ff 03 01)\n"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.toldLines(),
                              (QStringList{"relay 5 on", "relay 3 on", "relay 3 off"}), kWaitMs);
    QVERIFY(rig.lasted(QStringLiteral("relay 3 on"), QStringLiteral("relay 3 off"), 500));
    QCOMPARE(holder->state(), QProcess::Running); // still keeping relay 5
    ::kill(pid_t(holder->processId()), SIGTERM);
    QVERIFY(rig.finishes(holder));
    QCOMPARE(rig.settledLines(),
             (QStringList{"relay 5 on", "relay 3 on", "relay 3 off", "relay 5 off"}));
}

// A relay with a longest on-time that a lone call switches on: the call stays and switches it off
// when the time is up, and says so; a longer asked time is cut to it.
void TestSwitchTimed::longestOnTimeKept()
{
    TimedRig rig;
    QVERIFY(rig.startBoard());
    rig.storeRules(QStringLiteral("3 longest=600ms; 4 longest=500ms"));
    int status = -1;
    QString said = rig.run({"3", "on"}, &status);
    QVERIFY2(status == 0, qPrintable(said));
    QCOMPARE(said, QStringLiteral("port 5: relay 3 on (ff 03 01), off in 600ms: its longest "
                                  "on-time\nport 5: relay 3 off (ff 03 00): its longest on-time "
                                  "is up\n"));
    QCOMPARE(rig.settledLines(), (QStringList{"relay 3 on", "relay 3 off"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 3 on"), QStringLiteral("relay 3 off"), 600));

    said = rig.run({"4", "on", "1h"}, &status);
    QVERIFY2(status == 0, qPrintable(said));
    QVERIFY2(said.startsWith(QStringLiteral("port 5: relay 4 on for 1h (ff 04 01), off in 500ms: "
                                            "its longest on-time\n")),
             qPrintable(said));
    QCOMPARE(rig.settledLines().mid(2), (QStringList{"relay 4 on", "relay 4 off"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 4 on"), QStringLiteral("relay 4 off"), 500));
}

// The interlock holds across calls: relay 2, which nothing says is off, goes off before relay 1
// goes on; relay 1, left on by the call before, goes off first, and relay 2 goes on a dead time
// later.
void TestSwitchTimed::interlockAcrossCalls()
{
    TimedRig rig;
    QVERIFY(rig.startBoard());
    rig.storeRules(QStringLiteral("group 1,2 dead=400ms"));
    int status = -1;
    QString said = rig.run({"-q", "1", "on"}, &status);
    QVERIFY2(status == 0, qPrintable(said));
    said = rig.run({"-q", "2", "on"}, &status);
    QVERIFY2(status == 0, qPrintable(said));
    QCOMPARE(rig.settledLines(),
             (QStringList{"relay 2 off", "relay 1 on", "relay 1 off", "relay 2 on"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 2 off"), QStringLiteral("relay 1 on"), 400));
    QVERIFY(rig.lasted(QStringLiteral("relay 1 off"), QStringLiteral("relay 2 on"), 400));
    // All on leaves the group as it is.
    said = rig.run({"-q", "all", "on"}, &status);
    QVERIFY2(status == 0, qPrintable(said));
    QCOMPARE(rig.settledLines().mid(4), (QStringList{"relay 3 on", "relay 4 on", "relay 5 on",
                                                     "relay 6 on", "relay 7 on", "relay 8 on"}));
}

void TestSwitchTimed::namesAndPulses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // a part of standard output or error
    QTest::addColumn<QStringList>("told");

    QTest::newRow("a name") << QStringList{"pump", "on"} << 0
                            << "port 5: relay 3 (pump) on (ff 03 01)" << QStringList{"relay 3 on"};
    QTest::newRow("a name in capitals, for a while")
        << QStringList{"PUMP", "on", "300ms"} << 0 << "port 5: relay 3 (pump) on for 300ms"
        << QStringList{"relay 3 on", "relay 3 off"};
    QTest::newRow("the relay's own pulse")
        << QStringList{"door", "pulse"} << 0 << "port 5: relay 4 (door) on for 350ms"
        << QStringList{"relay 4 on", "relay 4 off"};
    QTest::newRow("a name no relay has")
        << QStringList{"1", "on", "well", "on"} << 2
        << "'well' names no relay of port 5 (its relays' names: pump, door)" << QStringList{};
    QTest::newRow("no pulse of its own")
        << QStringList{"pump", "pulse"} << 2 << "relay 3 has no pulse of its own" << QStringList{};
    QTest::newRow("too short") << QStringList{"3", "on", "20ms"} << 2 << "'20ms' is outside"
                               << QStringList{};
}

void TestSwitchTimed::namesAndPulses()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, said);
    QFETCH(QStringList, told);
    TimedRig rig;
    QVERIFY(rig.startBoard());
    rig.storeRules(QStringLiteral("3 name=pump; 4 name=door pulse=350ms"));
    int exit = -1;
    const QString output = rig.run(args, &exit);
    QCOMPARE(exit, status);
    QVERIFY2(output.contains(said), qPrintable(output));
    QCOMPARE(rig.settledLines(), told);
    if (told.size() == 2)
        QVERIFY(rig.lasted(told[0], told[1], 300));
}

// Whose rules are in force: those of the tervalo-switch that holds the device, as it tells them;
// with none, the stored ones only for a tervalo-switch that comes to hold it. Rules that cannot
// be read keep every line back.
void TestSwitchTimed::stateSaysWhoseRules()
{
    TimedRig rig;
    QVERIFY(rig.startBoard());
    rig.storeRules(QStringLiteral("3 name=pump longest=1m; group 1,2 dead=200ms"));
    int status = -1;
    QString said = rig.run({"--state"}, &status);
    QVERIFY2(said.contains(QStringLiteral("rules in force: none while no Tervalo program holds the "
                                          "device; a tervalo-switch that holds it keeps the "
                                          "stored ones: relay 3 (pump) at most 1m on; relays 1 "
                                          "and 2 interlocked, dead time 200ms\n")),
             qPrintable(said));

    QProcess *holder = rig.start({"pump", "on"});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += holder->readAllStandardOutput()).contains('\n'), kWaitMs);
    said = rig.run({"--state"}, &status);
    QCOMPARE(status, 0);
    QVERIFY2(said.contains(QStringLiteral("relay 3 on\n")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("rules in force: tervalo-switch's, the program that "
                                          "holds the device: relay 3 at most 1m on; relays 1 and "
                                          "2 interlocked, dead time 200ms\n")),
             qPrintable(said));
    ::kill(pid_t(holder->processId()), SIGTERM);
    QVERIFY(rig.finishes(holder));
    QCOMPARE(rig.settledLines(), (QStringList{"relay 3 on", "relay 3 off"}));

    rig.storeRules(QStringLiteral("3 longest=forever"));
    said = rig.run({"1", "on"}, &status);
    QCOMPARE(status, 1);
    QVERIFY2(said.contains(QStringLiteral("tervalo-switch: 8072 The relay rules stored for port 5 "
                                          "(\"Relee5\" in ")),
             qPrintable(said));
    QCOMPARE(rig.settledLines(), (QStringList{"relay 3 on", "relay 3 off"}));
}

QTEST_GUILESS_MAIN(TestSwitchTimed)
#include "tst_switch_timed.moc"
