// SPDX-License-Identifier: MIT
// The window's relay control with its sharing, against a Modbus board played by libmodbus (an
// implementation nobody here wrote) on a pseudo-terminal: a four-coil board, an eight-coil board
// and a register board whose answers come late within the answer time and beyond it, get lost,
// and stop. A relay whose write may have been carried out is unknown in the window and in what
// the window tells its peers, until a read says what it is; a board that has left three requests
// unanswered is shown as not answering, and as answering once it does. And the close of a board
// whose size could not be read switches off every relay it has.
#include "answering_boards.h"
#include "modbus_board_rig.h"
#include "own_runtime_dir.h"
#include "sharing_sides.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace sharing_sides;

namespace {

// What the window, as the holder of the device, tells a peer that asks "state": the words for
// relays 1 to 8.
QList<QByteArray> sharedStates(const QString &device)
{
    Peer peer(device);
    if (!peer.isConnected())
        return {"<not connected>"};
    peer.socket.write("state\n");
    const QList<QByteArray> lines = peer.lines(1);
    if (lines.isEmpty() || !lines.front().startsWith("state "))
        return {"<no state>"};
    return lines.front().split(' ').mid(1, 8);
}

} // namespace

class TestWindowAnswers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lateLostAndSilent_data();
    void lateLostAndSilent();
    void closeOfABoardNotRead();

private:
    std::unique_ptr<OwnRuntimeDir> m_runtime;
};

void TestWindowAnswers::init()
{
    m_runtime = std::make_unique<OwnRuntimeDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("TERVALO_SHARED_DIR", QFile::encodeName(m_runtime->path() + "/no-shared"));
}

void TestWindowAnswers::cleanup()
{
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("TERVALO_SHARED_DIR");
    m_runtime.reset();
}

void TestWindowAnswers::lateLostAndSilent_data()
{
    addAnsweringBoardRows();
}

void TestWindowAnswers::lateLostAndSilent()
{
    QFETCH(QStringList, played);
    QFETCH(QString, kind);
    QFETCH(QString, prefix);
    QFETCH(int, relays);
    ModbusBoardRig board(played);
    QVERIFY(board.isValid());
    Side window(board.devicePath());
    window.session.setBoard(*board::parseBoard(kind.toStdString()));
    window.session.setAnswerTime(600);
    RecordingPanel &panel = window.panel;
    const auto newFaults = [&](std::size_t from) {
        QList<int> numbers;
        for (std::size_t i = from; i < panel.faults.size(); ++i) {
            if (panel.faults[i].number != errc::FewerRelays) // said by the read at opening
                numbers << panel.faults[i].number;
        }
        return numbers;
    };

    window.click(1);
    QVERIFY2(board.waitForState(boardState(prefix, relays, {1})), qPrintable(board.state()));
    QCOMPARE(window.session.relayCount(), relays);

    // An answer late, but within the answer time: taken.
    board.command(QStringLiteral("delay 300"));
    std::size_t from = panel.faults.size();
    window.click(2);
    QCOMPARE(newFaults(from), QList<int>());
    QCOMPARE(panel.shown[1], 1);

    // Beyond it: relay 3 is unknown, in the window and to its peers. The board did switch it.
    board.command(QStringLiteral("delay 900"));
    from = panel.faults.size();
    window.click(3);
    QCOMPARE(newFaults(from), QList<int>{errc::NoAnswer});
    QVERIFY(panel.unknown[2]);
    QCOMPARE(window.control.marker(2), QString());
    QVERIFY2(board.waitForState(boardState(prefix, relays, {1, 2, 3})),
             qPrintable(board.state())); // its late answer has gone out by now
    QCOMPARE(sharedStates(board.devicePath()).mid(0, 3),
             (QList<QByteArray>{"on", "on", "unknown"}));
    // The next click that goes out whole reads the board: relay 3 is on.
    board.command(QStringLiteral("delay 0"));
    window.click(1);
    QVERIFY(!panel.unknown[2]);
    QCOMPARE(panel.shown[2], 1);
    QCOMPARE(window.control.marker(2), QStringLiteral("1"));
    QVERIFY(panel.events.contains(QStringLiteral("read on 3")));
    QCOMPARE(sharedStates(board.devicePath()).mid(0, 3), (QList<QByteArray>{"off", "on", "on"}));

    // An answer lost: the write was carried out, and no read follows it in the same click.
    board.command(QStringLiteral("drop 1"));
    from = panel.faults.size();
    window.click(4);
    QCOMPARE(newFaults(from), QList<int>{errc::NoAnswer});
    QVERIFY(panel.unknown[3]);
    QVERIFY2(board.waitForState(boardState(prefix, relays, {2, 3, 4})), qPrintable(board.state()));
    QCOMPARE(sharedStates(board.devicePath()).at(3), QByteArray("unknown"));

    // The board stops: its silence was said already; the third request in a row that goes
    // unanswered has the window show it as not answering.
    board.command(QStringLiteral("silent"));
    from = panel.faults.size();
    window.click(2);
    QVERIFY(panel.answering);
    window.click(1);
    QVERIFY(!panel.answering);
    QCOMPARE(newFaults(from), QList<int>());
    QVERIFY(panel.unknown[0] && panel.unknown[1]);
    // Back: the next click is answered, and the read owed since says what the others are
    // (neither silent request was carried out).
    board.command(QStringLiteral("speak"));
    window.click(3);
    QVERIFY(panel.answering);
    QVERIFY2(board.waitForState(boardState(prefix, relays, {2, 4})), qPrintable(board.state()));
    for (int index = 0; index < 4; ++index)
        QVERIFY(!panel.unknown[index]);
    QCOMPARE(panel.shown[0], 0);
    QCOMPARE(panel.shown[1], 1);
    QCOMPARE(panel.shown[2], 0);
    QCOMPARE(panel.shown[3], 1);
    QCOMPARE(sharedStates(board.devicePath()).mid(0, 4),
             (QList<QByteArray>{"off", "on", "off", "on"}));

    // The close switches every relay the board has off.
    window.act([&] { window.control.switchOffAndClose(); });
    QVERIFY2(board.waitForState(boardState(prefix, relays, {})), qPrintable(board.state()));
}

// A four-coil board chosen as an eight-relay one whose read at opening got no answer: its size
// is not known, and the close's write of eight coils is refused (exception 2). Each relay is
// then switched off on its own, and the first refused is past the board's last.
void TestWindowAnswers::closeOfABoardNotRead()
{
    ModbusBoardRig board({QStringLiteral("--coils"), QStringLiteral("4")});
    QVERIFY(board.isValid());
    Side window(board.devicePath());
    window.session.setBoard({board::Kind::Modbus, 1});
    board.command(QStringLiteral("drop 1"));
    window.click(1); // the read at opening goes unanswered: the line is not sent
    QCOMPARE(window.panel.faultNumbers(), QList<int>{errc::NoAnswer});
    QCOMPARE(board.state(), QStringLiteral("coils 0000"));
    for (int relay = 1; relay <= 4; ++relay)
        window.click(relay);
    QVERIFY2(board.waitForState(QStringLiteral("coils 1111")), qPrintable(board.state()));
    QCOMPARE(window.session.relayCount(), 8); // never read
    window.act([&] { window.control.switchOffAndClose(); });
    QVERIFY2(board.waitForState(QStringLiteral("coils 0000")), qPrintable(board.state()));
    QCOMPARE(window.session.relayCount(), 4);
    QVERIFY(window.panel.faultNumbers().contains(errc::FewerRelays));
    QVERIFY(!window.panel.faultNumbers().contains(errc::BoardException));
    for (int index = 0; index < 4; ++index)
        QCOMPARE(window.panel.shown[index], 0);
}

QTEST_MAIN(TestWindowAnswers)
#include "tst_window_answers.moc"
