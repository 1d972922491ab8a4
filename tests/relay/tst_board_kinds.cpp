// SPDX-License-Identifier: MIT
// Relay control on the board kinds that are not ff, against the relay board simulator on a real
// pseudo-terminal: the a0 frames as the board decodes them, and a Modbus board's answers, faults
// and read-back, with the indicators true throughout.
#include "board_kind.h"
#include "relay_rig.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace tervalo;

namespace {

// Clicks relays through RelayControl and compares three views of the result: the bytes the
// simulator logged, the indicator states the panel recorded, and the faults it was shown. SimRig
// starts the simulator as a child process and polls its log file, because the log is the only sign
// that bytes have arrived or that a command has taken effect. Each test builds its own rig and
// checks isValid() before clicking; the first click opens the port, which on a Modbus board also
// reads the coils. Two tests use RelayRig instead and write to the pseudo-terminal's master end
// themselves, for input that is not an answer to a request.
constexpr int kWaitMs = 10000;

// Gives the same form as SimRig::received(), lower-case pairs with single blanks such as "01 05",
// so that a built frame and the logged bytes compare directly as text.
QByteArray hex(const board::Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()))
        .toHex(' ');
}

// Relay control wired to a recording panel, on the port the simulator links as port 5.
struct SimRig
{
    static constexpr int kPort = 5;

    // The order of the members matters: map takes the path of config, comm takes map, session
    // takes comm, and control takes session. They are destroyed in reverse, after the destructor
    // body has ended the simulator, so its log directory outlives it.
    ConfigDir config;
    QTemporaryDir work;
    QProcess sim;
    PortMap map{config.path().toStdString(), "/nonexistent-tervalo-dev"};
    MSComm comm{map};
    RecordingPanel panel;
    PortSession session{comm, panel};
    RelayControl control{session, panel};
    bool started = false;

    // The kind must be one that parseBoard accepts, because its result is dereferenced unchecked.
    // Nothing here fails a test: a simulator that does not start leaves started false, and
    // isValid() reports it.
    SimRig(const QString &kind, const QString &fault = QStringLiteral("none"))
    {
        // The panel and the control refer to each other. The control gets the panel in its
        // constructor, so the way back can only be set once both exist.
        panel.control = &control;
        panel.port = QString::number(kPort);
        session.setBoard(*board::parseBoard(kind.toStdString()));
        QStringList args{
            "--port-map", config.portMapDir(), "--port",         QString::number(kPort), "--board",
            kind,         "--plain",           "--print-device", "--commands",           "--log",
            logPath()};
        // The prefix test also covers kinds with an address, such as "modbus:17". For any other
        // kind the fault argument is dropped without a message.
        if (kind.startsWith(QLatin1String("modbus")))
            args << "--fault" << fault;
        sim.start(QStringLiteral(RELAY_SIM), args);
        QByteArray shown;
        if (!sim.waitForStarted(kWaitMs))
            return;
        // The output can arrive in pieces, so it is gathered until a whole line is there. The loop
        // also ends when a wait runs out or the process exits, and the prefix test below then
        // decides.
        while (!shown.contains('\n') && sim.waitForReadyRead(kWaitMs))
            shown += sim.readAllStandardOutput();
        started = shown.startsWith("device ");
    }
    // The port is closed first, then the simulator is asked to quit and is killed only if it does
    // not end in time. In a test that has already ended it, the wait returns false at once and
    // kill() has nothing to do.
    ~SimRig()
    {
        (void)comm.setPortOpen(false);
        sim.write("quit\n");
        sim.waitForBytesWritten(kWaitMs);
        if (!sim.waitForFinished(kWaitMs))
            sim.kill();
        sim.waitForFinished(kWaitMs);
    }
    QString logPath() const { return work.path() + QStringLiteral("/board.log"); }
    // Reads the whole file afresh at each call. A log that cannot be opened yet gives an empty
    // string, so the polling callers simply try again.
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // A command to the simulator, taken once its log says so.
    bool command(const QString &text)
    {
        sim.write(text.toUtf8() + '\n');
        sim.waitForBytesWritten(kWaitMs);
        return waitForLog(QStringLiteral("command: ") + text);
    }
    // Counts over the whole log from its start, so a text logged earlier satisfies the wait at
    // once; pass a higher count to wait for a repeat. The sleep blocks this thread, and no Qt
    // events are handled meanwhile.
    bool waitForLog(const QString &text, int count = 1)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (log().count(text) < count) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(5);
        }
        return true;
    }
    // Every byte the board received, in hex, as its log lists them.
    QByteArray received() const
    {
        // A byte line is one word, a blank, and exactly two hex digits followed by a blank or the
        // line's end. "command: fault none" is therefore not counted: after "fa" comes "u". The
        // multiline option lets ^ and $ match at every line of the log.
        static const QRegularExpression byteLine(QStringLiteral("^\\S+ ([0-9a-f]{2})(\\s|$)"),
                                                 QRegularExpression::MultilineOption);
        QByteArrayList bytes;
        for (auto match = byteLine.globalMatch(log()); match.hasNext();)
            bytes << match.next().captured(1).toLatin1();
        return bytes.join(' ');
    }
    bool isValid() const { return config.isValid() && work.isValid() && started; }
};

// Relay names count from 1 and the control's indexes from 0: "relay 3" gives "3", then index 2.
// Any text other than the two "all" actions is read as a relay name.
void click(SimRig &rig, const QString &action)
{
    if (action == QLatin1String("all on"))
        rig.control.ON_Click();
    else if (action == QLatin1String("all off"))
        rig.control.OFF_Click();
    else
        rig.control.Releu_Click(std::int16_t(action.section(' ', 1).toInt() - 1));
}

} // namespace

class TestBoardKinds : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void a0Frames_data();
    void a0Frames();
    void modbusSwitches_data();
    void modbusSwitches();
    void modbusReadsBackAtOpening();
    void echoUnlearnedWhenTheAdapterChanges();
    void modbusFaultsLeaveIndicatorsTrue_data();
    void modbusFaultsLeaveIndicatorsTrue();
    void silentBoardIsSaidOnce();
    void lateAnswerIsNotTakenForTheNext();
    void readBackThatDiffersIsReported();
    void floodingBoardIsRefused();
    void lostDeviceNoticedWhileReading();
    void peersLineBytesOnlyForFf_data();
    void peersLineBytesOnlyForFf();
};

void TestBoardKinds::initTestCase()
{
#ifndef RELAY_SIM
    QSKIP("the relay board simulator is not built");
#endif
}

// Each frame is a0, the relay number, 1 or 0, and the sum of those three bytes: a0 + 03 + 01 = a4
// for relay 3 on, a0 + 03 + 00 = a3 for off.
void TestBoardKinds::a0Frames_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("relays"); // the board's summary after the actions
    QTest::newRow("relay 3 on and off")
        << QStringList{"relay 3", "relay 3"} << QByteArray("a0 03 01 a4 a0 03 00 a3")
        << "0 0 0 0 0 0 0 0";
    QTest::newRow("all on: eight frames")
        << QStringList{"all on"}
        << QByteArray("a0 01 01 a2 a0 02 01 a3 a0 03 01 a4 a0 04 01 a5 a0 05 01 a6 a0 06 01 a7 "
                      "a0 07 01 a8 a0 08 01 a9")
        << "1 1 1 1 1 1 1 1";
    // All off sends a frame for each of the eight relays, including the seven that were never
    // switched on.
    QTest::newRow("relay 8, then all off")
        << QStringList{"relay 8", "all off"}
        << QByteArray("a0 08 01 a9 a0 01 00 a1 a0 02 00 a2 a0 03 00 a3 a0 04 00 a4 a0 05 00 a5 "
                      "a0 06 00 a6 a0 07 00 a7 a0 08 00 a8")
        << "0 0 0 0 0 0 0 0";
}

void TestBoardKinds::a0Frames()
{
    QFETCH(QStringList, actions);
    QFETCH(QByteArray, wire);
    QFETCH(QString, relays);
    SimRig rig(QStringLiteral("a0"));
    QVERIFY(rig.isValid());
    for (const QString &action : actions)
        click(rig, action);
    QVERIFY(rig.panel.faults.empty());
    QVERIFY2(rig.waitForLog(QStringLiteral("  relay"), 1), qPrintable(rig.log()));
    // The frames can reach the log piecemeal, so the wait is for the complete text. When time runs
    // out the loop just ends, and the comparison after it prints both sides.
    QDeadlineTimer deadline(kWaitMs);
    while (rig.received() != wire && !deadline.hasExpired())
        QThread::msleep(5);
    QCOMPARE(rig.received(), wire);
    // The summary with the relay states is looked for only after the simulator has ended, when its
    // log is complete. "bad bytes 0" in it means that the board could place every byte it
    // received.
    rig.sim.write("quit\n");
    rig.sim.waitForBytesWritten(kWaitMs);
    QVERIFY(rig.sim.waitForFinished(kWaitMs));
    QVERIFY2(rig.log().contains(QStringLiteral("bad bytes 0, relays: ") + relays),
             qPrintable(rig.log()));
    // In the rows with an "all" action all eight relays end alike, so the first digit of the
    // summary stands for them all. The row without one is skipped here.
    const bool allOn = relays.startsWith('1');
    for (int index = 0; index < 8; ++index) {
        if (actions.contains(QStringLiteral("all on")) ||
            actions.contains(QStringLiteral("all off")))
            QCOMPARE(rig.panel.shown[index], allOn ? 1 : 0);
    }
}

void TestBoardKinds::modbusSwitches_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<int>>("shown");
    const QList<int> none{-1, -1, -1, -1, -1, -1, -1, -1};
    // Relay 2 is coil 1, as coils count from 0. The other seven indicators are expected at 0, not
    // -1, because the read at opening has already found them off.
    QTest::newRow("relay 2 on") << "modbus"
                                << "none"
                                << "relay 2" << hex(board::writeCoil(1, 1, true))
                                << QList<int>{0, 1, 0, 0, 0, 0, 0, 0};
    // Written out byte by byte, so this row does not lean on the frame builder: address 01,
    // function 0f, first coil 0000, count 0008, one data byte ff, then the CRC with its low byte
    // first.
    QTest::newRow("all on: one 0F") << "modbus"
                                    << "none"
                                    << "all on" << QByteArray("01 0f 00 00 00 08 01 ff be d5")
                                    << QList<int>{1, 1, 1, 1, 1, 1, 1, 1};
    QTest::newRow("address 17") << "modbus:17"
                                << "none"
                                << "relay 8" << hex(board::writeCoil(17, 7, true))
                                << QList<int>{0, 0, 0, 0, 0, 0, 0, 1};
    QTest::newRow("an adapter that echoes")
        << "modbus"
        << "echo"
        << "relay 1" << hex(board::writeCoil(1, 0, true)) << QList<int>{1, 0, 0, 0, 0, 0, 0, 0};
}

void TestBoardKinds::modbusSwitches()
{
    QFETCH(QString, board);
    QFETCH(QString, fault);
    QFETCH(QString, action);
    QFETCH(QByteArray, request);
    QFETCH(QList<int>, shown);
    SimRig rig(board, fault);
    QVERIFY(rig.isValid());
    click(rig, action);
    // The message may be evaluated even when the check passes, and front() on an empty container
    // is undefined, hence the second test for empty.
    QVERIFY2(rig.panel.faults.empty(),
             rig.panel.faults.empty() ? "" : rig.panel.faults.front().description.c_str());
    // The coils are read when the port opens, and then the request goes.
    const auto address = board::parseBoard(board.toStdString())->address;
    // Two requests go out, the read and the switch, and each is answered once, which makes 2. On
    // an echoing line each request also comes back before its answer, which makes 4.
    QVERIFY2(rig.waitForLog(QStringLiteral("sent:"), fault == QLatin1String("echo") ? 4 : 2),
             qPrintable(rig.log()));
    QCOMPARE(rig.received(), hex(board::readCoils(address, 0, 8)) + ' ' + request);
    for (int index = 0; index < 8; ++index)
        QCOMPARE(rig.panel.shown[index], shown[index]);
}

void TestBoardKinds::echoUnlearnedWhenTheAdapterChanges()
{
    SimRig rig(QStringLiteral("modbus"), QStringLiteral("echo"));
    QVERIFY(rig.isValid());
    click(rig, QStringLiteral("relay 1"));
    QVERIFY(rig.panel.faults.empty());
    QVERIFY2(rig.waitForLog(QStringLiteral("sent:"), 4), qPrintable(rig.log()));
    // The port closed (its device gone) and opened again on another adapter, one that does not
    // hand the requests back: its answer to a single coil is not taken for an echo.
    rig.session.cmdClose_Click();
    QVERIFY(rig.command(QStringLiteral("fault none")));
    click(rig, QStringLiteral("relay 2"));
    QVERIFY2(rig.panel.faults.empty(),
             rig.panel.faults.empty() ? "" : rig.panel.faults.front().description.c_str());
    QCOMPARE(rig.panel.shown, (std::array<int, 8>{1, 1, 0, 0, 0, 0, 0, 0}));
}

void TestBoardKinds::modbusReadsBackAtOpening()
{
    SimRig rig(QStringLiteral("modbus"));
    QVERIFY(rig.isValid());
    // Set while the port is still closed, so that the read at opening is what finds these relays
    // on. command() waits for the log, which keeps the click from overtaking the change.
    QVERIFY(rig.command(QStringLiteral("set 3 on")));
    QVERIFY(rig.command(QStringLiteral("set 6 on")));
    click(rig, QStringLiteral("relay 1"));
    QVERIFY(rig.panel.faults.empty());
    // Read, and marked as read; relay 1 as the click set it.
    QVERIFY(rig.panel.events.contains(QStringLiteral("read on 3")));
    QVERIFY(rig.panel.events.contains(QStringLiteral("read on 6")));
    QVERIFY(rig.panel.events.contains(QStringLiteral("read off 2")));
    QVERIFY(!rig.panel.events.contains(QStringLiteral("read off 1")));
    QCOMPARE(rig.panel.shown, (std::array<int, 8>{1, 0, 1, 0, 0, 1, 0, 0}));
    // Markers are indexed from 0, so this is relay 3, which was never clicked: its marker comes
    // from the read alone.
    QCOMPARE(rig.control.marker(2), QStringLiteral("1"));
    // The next click on relay 3 switches it off: the window knows it is on.
    click(rig, QStringLiteral("relay 3"));
    QVERIFY(rig.waitForLog(QStringLiteral("relay 3 off")));
    QCOMPARE(rig.panel.shown[2], 0);
}

void TestBoardKinds::modbusFaultsLeaveIndicatorsTrue_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("number");
    // The board carried the write out and its answer was lost or spoilt, and the read after it
    // fails the same way: nobody knows what relay 4 is. A refusal did nothing.
    QTest::addColumn<bool>("unknown");
    QTest::newRow("wrong CRC") << "crc" << int(errc::AnswerCrc) << true;
    QTest::newRow("exception") << "exception" << int(errc::BoardException) << false;
    QTest::newRow("silence") << "silence" << int(errc::NoAnswer) << true;
    QTest::newRow("another address") << "wrong-address" << int(errc::BadAnswer) << true;
    QTest::newRow("short answer") << "short" << int(errc::BadAnswer) << true;
    QTest::newRow("late answer") << "late" << int(errc::NoAnswer) << true;
}

void TestBoardKinds::modbusFaultsLeaveIndicatorsTrue()
{
    QFETCH(QString, fault);
    QFETCH(int, number);
    QFETCH(bool, unknown);
    SimRig rig(QStringLiteral("modbus"));
    QVERIFY(rig.isValid());
    click(rig, QStringLiteral("relay 2"));
    QVERIFY(rig.panel.faults.empty());
    QVERIFY(rig.command(QStringLiteral("fault ") + fault));
    click(rig, QStringLiteral("relay 4"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{number});
    const std::string &text = rig.panel.faults.front().description;
    QVERIFY2(text.find("Port 5") == 0, text.c_str());
    // Relay 4 shows what it showed before, or unknown; relay 2 is still on.
    QCOMPARE(rig.panel.shown[3], 0);
    QCOMPARE(rig.panel.unknown[3], unknown);
    QVERIFY(rig.control.marker(3) != QLatin1String("1"));
    QCOMPARE(rig.panel.shown[1], 1);
    QVERIFY(!rig.panel.unknown[1]);
    // The board answers again: the click asks for the same switch again, and it goes; a read
    // owed since the unknown follows it.
    QVERIFY(rig.command(QStringLiteral("fault none")));
    rig.panel.events.clear();
    click(rig, QStringLiteral("relay 4"));
    QCOMPARE(rig.panel.faults.size(), std::size_t(1));
    QCOMPARE(rig.panel.shown[3], 1);
    QVERIFY(!rig.panel.unknown[3]);
    QVERIFY(rig.waitForLog(QStringLiteral("relay 4 on")));
    QCOMPARE(rig.panel.events.contains(QStringLiteral("read on 2")), unknown);
}

void TestBoardKinds::silentBoardIsSaidOnce()
{
    SimRig rig(QStringLiteral("modbus"), QStringLiteral("silence"));
    QVERIFY(rig.isValid());
    // The first click's read at opening goes unanswered: its line is not sent, so relay 1 is as
    // it was. Relay 2's and all's requests go out unanswered: nobody knows what they did.
    click(rig, QStringLiteral("relay 1"));
    QVERIFY(!rig.panel.unknown[0]);
    click(rig, QStringLiteral("relay 2"));
    QVERIFY(rig.panel.unknown[1]);
    QVERIFY(!rig.panel.unknown[2]);
    click(rig, QStringLiteral("all on"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::NoAnswer});
    QVERIFY(QString::fromStdString(rig.panel.faults.front().description)
                .contains(QStringLiteral("no answer from a Modbus board at address 1")));
    for (int index = 0; index < 8; ++index)
        QVERIFY(rig.panel.shown[index] != 1);
    for (int index = 0; index < 8; ++index)
        QVERIFY(rig.panel.unknown[index]);
    QVERIFY2(!rig.log().contains(QStringLiteral("relay 1 on")), qPrintable(rig.log()));
    // Once it has answered, its next silence is said again.
    QVERIFY(rig.command(QStringLiteral("fault none")));
    click(rig, QStringLiteral("relay 1"));
    QCOMPARE(rig.panel.shown[0], 1);
    // The read owed since then says what the others are (they were never carried out).
    for (int index = 1; index < 8; ++index) {
        QVERIFY(!rig.panel.unknown[index]);
        QCOMPARE(rig.panel.shown[index], 0);
    }
    QVERIFY(rig.command(QStringLiteral("fault silence")));
    click(rig, QStringLiteral("relay 1"));
    QCOMPARE(rig.panel.faultNumbers(), (QList<int>{errc::NoAnswer, errc::NoAnswer}));
    QCOMPARE(rig.panel.shown[0], 0);
    QVERIFY(rig.panel.unknown[0]);
}

void TestBoardKinds::lateAnswerIsNotTakenForTheNext()
{
    SimRig rig(QStringLiteral("modbus"));
    QVERIFY(rig.isValid());
    click(rig, QStringLiteral("relay 1"));
    QVERIFY(rig.command(QStringLiteral("fault late")));
    click(rig, QStringLiteral("relay 5"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::NoAnswer});
    QVERIFY(rig.panel.unknown[4]);
    QVERIFY(rig.command(QStringLiteral("fault none")));
    // The late answer arrives meanwhile (no read followed the unanswered write: one answer time
    // a click); the next request must wait for its own.
    QVERIFY(rig.waitForLog(QStringLiteral("sent:"), 3));
    click(rig, QStringLiteral("relay 6"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::NoAnswer});
    QCOMPARE(rig.panel.shown[5], 1);
    // The read owed since relay 5 went unknown: the board did carry that write out.
    QCOMPARE(rig.panel.shown[4], 1);
    QVERIFY(!rig.panel.unknown[4]);
    QCOMPARE(rig.control.marker(4), QStringLiteral("1"));
}

void TestBoardKinds::readBackThatDiffersIsReported()
{
    SimRig rig(QStringLiteral("modbus"));
    QVERIFY(rig.isValid());
    click(rig, QStringLiteral("relay 1"));
    click(rig, QStringLiteral("relay 7"));
    QVERIFY(rig.panel.faults.empty());
    // The port is closed; meanwhile someone switches relay 7 off at the board.
    rig.session.cmdClose_Click();
    QVERIFY(rig.command(QStringLiteral("set 7 off")));
    // This click opens the port again, and the new read finds relay 7 off. The difference is
    // reported but does not stop the click: relay 2 goes on, and relay 7 is shown as the board has
    // it.
    click(rig, QStringLiteral("relay 2"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::ReadBackDiffers});
    QVERIFY2(QString::fromStdString(rig.panel.faults.front().description)
                 .contains(QStringLiteral("relay 7 is off, though it was last told on")),
             rig.panel.faults.front().description.c_str());
    QCOMPARE(rig.panel.shown, (std::array<int, 8>{1, 1, 0, 0, 0, 0, 0, 0}));
}

void TestBoardKinds::floodingBoardIsRefused()
{
    // A board (or a line full of noise) that never stops sending: each request ends with a
    // failure at once, from a bounded read, and nothing shows a state the board did not confirm.
    RelayRig rig;
    QVERIFY(rig.isValid());
    rig.session.setBoard({board::Kind::Modbus, 1});
    std::atomic<bool> stop{false};
    const int master = rig.pty.masterHandle();
    // No checking macro may stand between here and the join: a failed check returns from the test,
    // and destroying a thread that is still joinable ends the whole program.
    std::thread flood([&] {
        const QByteArray noise(256, '\x55');
        while (!stop.load()) {
            // A failed write, as when the terminal's buffer is full, is followed by a short pause
            // so that the thread does not spin.
            if (::write(master, noise.constData(), std::size_t(noise.size())) < 0)
                QThread::usleep(200);
        }
    });
    for (int round = 0; round < 3; ++round)
        rig.control.Releu_Click(0);
    stop.store(true);
    flood.join();
    QVERIFY(!rig.panel.faults.empty());
    // The number of faults is left open, but each must be BadAnswer: bytes did arrive, so NoAnswer
    // would be the wrong report.
    for (const auto &fault : rig.panel.faults)
        QCOMPARE(fault.number, errc::BadAnswer);
    QVERIFY(rig.panel.shown[0] != 1);
    QVERIFY(rig.control.marker(0) != QLatin1String("1"));
}

void TestBoardKinds::lostDeviceNoticedWhileReading()
{
    // A port opened for a board that answers is watched for loss as a write-only one is, by the
    // serial port's own read watch (a second one on the descriptor would displace it).
    QTest::failOnWarning(QRegularExpression(QStringLiteral("socket notifier")));
    RelayRig rig;
    QVERIFY(rig.isValid());
    rig.session.setBoard({board::Kind::Modbus, 1});
    rig.session.OpenPort();
    QVERIFY(rig.comm.PortOpen());
    QVERIFY(rig.comm.readsAnswers());
    // What the board sends outside a request is dropped, not kept.
    const QByteArray stray(4096, '\x01');
    QCOMPARE(::write(rig.pty.masterHandle(), stray.constData(), std::size_t(stray.size())),
             ssize_t(stray.size()));
    // Handles pending events once, so that the port can take in the stray bytes before the
    // terminal goes away.
    QTest::qWait(0);
    rig.pty.closeMaster();
    // The loss is noticed through the event loop, which this macro keeps running while it waits; a
    // plain sleep would never see the port close.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.comm.PortOpen(), kWaitMs);
    QVERIFY(rig.comm.deviceLost());
}

// The shipped bytes 255, 3, 1 are accepted on both kinds and put into the board's own frame for
// relay 3 on. A changed first byte (254) or last byte (7) has no such counterpart and gives
// NotThisBoard.
void TestBoardKinds::peersLineBytesOnlyForFf_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<QList<int>>("bytes");
    QTest::addColumn<int>("number"); // 0: sent
    QTest::newRow("a0, shipped bytes") << "a0" << QList<int>{255, 3, 1} << 0;
    QTest::newRow("a0, own bytes") << "a0" << QList<int>{254, 3, 1} << int(errc::NotThisBoard);
    QTest::newRow("modbus, shipped bytes") << "modbus" << QList<int>{255, 3, 1} << 0;
    QTest::newRow("modbus, own bytes")
        << "modbus" << QList<int>{255, 3, 7} << int(errc::NotThisBoard);
}

void TestBoardKinds::peersLineBytesOnlyForFf()
{
    QFETCH(QString, board);
    QFETCH(QList<int>, bytes);
    QFETCH(int, number);
    SimRig rig(board);
    QVERIFY(rig.isValid());
    const RelayControl::LineBytes line{std::uint8_t(bytes[0]), std::uint8_t(bytes[1]),
                                       std::uint8_t(bytes[2])};
    // The fault comes back to the caller instead of going to the panel, so it is checked here,
    // with 0 standing for none.
    const Fault fault = rig.control.sendRequested(true, line);
    QCOMPARE(fault ? fault->number : 0, number);
    QVERIFY(rig.panel.faults.empty()); // a peer's failure is the peer's to show
    if (number == 0) {
        QVERIFY2(rig.waitForLog(QStringLiteral("relay 3 on")), qPrintable(rig.log()));
    } else {
        // Nothing of its line went out (a Modbus board's port was read once, at opening).
        QVERIFY(!rig.log().contains(QStringLiteral("relay 3")));
    }
}

// Creates the application object before the tests run; the serial port's read watch depends on its
// event handling.
QTEST_MAIN(TestBoardKinds)
#include "tst_board_kinds.moc"
