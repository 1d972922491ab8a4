// SPDX-License-Identifier: MIT
// A board that stops reading in the middle of a line, on a real pseudo-terminal: the cut line is
// completed toward off before the next line, so the board reads every later line in step; a
// completion that fails too keeps every later line back until the port is closed and opened
// again; and a program may serve other traffic while a byte waits.
#include "relay_rig.h"

#include <QtTest>

#include <optional>

using namespace tervalo;

namespace {

using Policy = PortSession::LinePolicy;

bool writeLine(RelayRig &rig, const QByteArray &line, RuntimeError *failure = nullptr,
               std::uint8_t offEnd = 0)
{
    const auto *data = reinterpret_cast<const std::uint8_t *>(line.constData());
    const bool on = line.size() == 3 && line[2] != 0;
    return rig.session.writeLine(std::span(data, std::size_t(line.size())),
                                 on ? Policy::StopAtFailure : Policy::TryEveryByte, false, failure,
                                 offEnd);
}

// Opens the port and writes `line` to a board that takes only its first `room` bytes; the
// board then reads again. Gives what the board got of it, or a null array.
QByteArray cutLine(RelayRig &rig, const QByteArray &line, int room, std::uint8_t offEnd = 0)
{
    // On a busy machine the system may still make room after the fill has settled, and then the
    // line goes whole: that is the rig failing to stop the board, so it starts afresh.
    for (int attempt = 0; attempt < 3; ++attempt) {
        rig.session.OpenPort();
        const int filler = rig.pty.fillLeaving(room);
        if (!rig.comm.PortOpen() || filler < 0)
            return {};
        RuntimeError failure;
        const bool whole = writeLine(rig, line, &failure, offEnd);
        if (!whole && (failure.number != errc::WriteFailed || rig.session.takeCompleted()))
            return {};
        const QByteArray got = rig.pty.read(filler + room + (whole ? int(line.size()) : 0));
        if (!whole)
            return got.size() == filler + room ? got.mid(filler) : QByteArray();
        (void)rig.comm.setPortOpen(false);
        rig.pty.drain();
        rig.panel.faults.clear();
    }
    return {};
}

} // namespace

class TestLineStep : public QObject
{
    Q_OBJECT
private slots:
    void cutLineCompletedTowardOff_data();
    void cutLineCompletedTowardOff();
    void failedCompletionKeepsLinesBackUntilReopened_data();
    void failedCompletionKeepsLinesBackUntilReopened();
    void lostDeviceForgetsTheCut();
    void otherTrafficServedWhileAByteWaits();
};

void TestLineStep::cutLineCompletedTowardOff_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("room"); // bytes of it the board takes before it stops reading
    QTest::addColumn<int>("offEnd");
    QTest::addColumn<QByteArray>("completion");
    QTest::addColumn<int>("relay");
    const QByteArray relay3On = QByteArray::fromHex("ff0301");
    const QByteArray allOn = QByteArray::fromHex("ff0001");
    QTest::newRow("relay 3 on, cut after 1")
        << relay3On << 1 << 0 << QByteArray::fromHex("0300") << 3;
    QTest::newRow("relay 3 on, cut after 2")
        << relay3On << 2 << 0 << QByteArray::fromHex("00") << 3;
    QTest::newRow("all on, cut after 1") << allOn << 1 << 0 << QByteArray::fromHex("0000") << 0;
    QTest::newRow("all on, cut after 2") << allOn << 2 << 0 << QByteArray::fromHex("00") << 0;
    QTest::newRow("relay 3 off, cut after 2")
        << QByteArray::fromHex("ff0300") << 2 << 0 << QByteArray::fromHex("00") << 3;
    QTest::newRow("off line ending in 9, cut after 1")
        << relay3On << 1 << 9 << QByteArray::fromHex("0309") << 3;
}

void TestLineStep::cutLineCompletedTowardOff()
{
    QFETCH(QByteArray, line);
    QFETCH(int, room);
    QFETCH(int, offEnd);
    QFETCH(QByteArray, completion);
    QFETCH(int, relay);
    RelayRig rig;
    QVERIFY(rig.isValid());
    QCOMPARE(cutLine(rig, line, room, std::uint8_t(offEnd)), line.left(room));
    QVERIFY(!rig.comm.PortOpen()); // the failed byte closed it
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::WriteFailed});

    // The next line, on the port opened again: the cut line's rest first, then the line whole.
    rig.panel.faults.clear();
    rig.session.OpenPort();
    QVERIFY(writeLine(rig, QByteArray::fromHex("ff0501")));
    QCOMPARE(rig.session.takeCompleted(), std::optional<std::uint8_t>(std::uint8_t(relay)));
    QCOMPARE(rig.pty.read(completion.size() + 3), completion + QByteArray::fromHex("ff0501"));

    // In step again: a later line goes exactly as asked, nothing added.
    QVERIFY(writeLine(rig, QByteArray::fromHex("ff0600")));
    QVERIFY(!rig.session.takeCompleted());
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0600"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>());
}

void TestLineStep::failedCompletionKeepsLinesBackUntilReopened_data()
{
    QTest::addColumn<int>("room"); // what the board takes of the completion: -1 nothing read
    QTest::addColumn<QByteArray>("taken");
    QTest::newRow("board still not reading") << -1 << QByteArray();
    QTest::newRow("completion cut as well") << 1 << QByteArray::fromHex("03");
}

void TestLineStep::failedCompletionKeepsLinesBackUntilReopened()
{
    QFETCH(int, room);
    QFETCH(QByteArray, taken);
    RelayRig rig;
    QVERIFY(rig.isValid());
    QCOMPARE(cutLine(rig, QByteArray::fromHex("ff0301"), 1, 0), QByteArray::fromHex("ff"));
    int filler = 0;
    if (room < 0) {
        QVERIFY(rig.pty.fillUp()); // what it read before is back
    } else {
        filler = rig.pty.fillLeaving(room);
        QVERIFY(filler >= 0);
    }

    // The completion fails: the line after it is not written.
    rig.session.OpenPort();
    RuntimeError failure;
    QVERIFY(!writeLine(rig, QByteArray::fromHex("ff0501"), &failure));
    QCOMPARE(failure.number, errc::WriteFailed);
    QVERIFY(!rig.session.takeCompleted());
    if (room >= 0) {
        const QByteArray got = rig.pty.read(filler + room);
        QCOMPARE(got.mid(filler), taken);
    }
    rig.pty.drain();

    // Out of step: every later line is refused without a byte, with its own number.
    rig.panel.faults.clear();
    for (const char *line : {"ff0501", "ff0000"}) {
        if (!rig.comm.PortOpen())
            rig.session.OpenPort();
        QVERIFY(rig.comm.PortOpen());
        QVERIFY(!writeLine(rig, QByteArray::fromHex(line), &failure));
        QCOMPARE(failure.number, errc::OutOfStep);
        QVERIFY2(QString::fromStdString(failure.description).contains("out of step"),
                 failure.description.c_str());
    }
    QCOMPARE(rig.panel.faultNumbers(), (QList<int>{errc::OutOfStep, errc::OutOfStep}));

    // Closed on purpose and opened again: lines go, exactly as asked, and nothing went before.
    QVERIFY(!rig.comm.setPortOpen(false));
    rig.session.OpenPort();
    QVERIFY(writeLine(rig, QByteArray::fromHex("ff0600")));
    QVERIFY(!rig.session.takeCompleted());
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0600"));
}

void TestLineStep::lostDeviceForgetsTheCut()
{
    // An adapter unplugged after a cut line: its board starts afresh, so the line on the
    // replugged device goes as asked, with nothing before it.
    RelayRig rig;
    QVERIFY(rig.isValid());
    QCOMPARE(cutLine(rig, QByteArray::fromHex("ff0301"), 2), QByteArray::fromHex("ff03"));
    rig.session.OpenPort();
    QVERIFY(rig.comm.PortOpen());
    rig.pty.closeMaster();
    Pty replug;
    QVERIFY(rig.config.mapPort(RelayRig::kPort, replug.slavePath()));
    rig.panel.faults.clear();
    QVERIFY(writeLine(rig, QByteArray::fromHex("ff0501")));
    QVERIFY(!rig.session.takeCompleted());
    QCOMPARE(replug.read(3), QByteArray::fromHex("ff0501"));
}

void TestLineStep::otherTrafficServedWhileAByteWaits()
{
    // The program's other traffic is served while a byte waits; here it is the board that reads
    // again, and the line then goes out whole.
    RelayRig rig;
    QVERIFY(rig.isValid());
    rig.session.OpenPort();
    QVERIFY(rig.pty.fillUp());
    int served = 0;
    QByteArray board;
    rig.comm.setWhileWaiting([&] {
        if (++served == 3)
            board += rig.pty.readAvailable();
    });
    QVERIFY(writeLine(rig, QByteArray::fromHex("ff0401")));
    QVERIFY(served >= 3);
    rig.comm.setWhileWaiting({});
    board += rig.pty.read(1 << 20, 500);
    QVERIFY(board.endsWith(QByteArray::fromHex("ff0401")));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>());
}

QTEST_GUILESS_MAIN(TestLineStep)
#include "tst_line_step.moc"
