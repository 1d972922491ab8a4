// SPDX-License-Identifier: MIT
// Boards of every size, through the window's relay control on a real pseudo-terminal: a Modbus
// board played by libmodbus (an implementation nobody here wrote) and by our simulator, with
// coils or registers. "All" is the board's relays, in frames it takes; a relay it does not have
// is refused; the read at opening finds a board smaller than chosen and says so.
#include "board_kind.h"
#include "modbus_board_rig.h"
#include "relay_rig.h"

#include <QProcess>
#include <QtTest>

using namespace tervalo;

namespace {

constexpr int kWaitMs = 10000;

// The relay board simulator on port 5 of `config`'s map, as `kind`.
struct Simulator
{
    QProcess process;
    bool started = false;

    Simulator(const ConfigDir &config, const QString &kind)
    {
        process.start(QStringLiteral(RELAY_SIM), {"--port-map", config.portMapDir(), "--port",
                                                  QString::number(RelayRig::kPort), "--board", kind,
                                                  "--plain", "--print-device", "--commands"});
        QByteArray shown;
        if (!process.waitForStarted(kWaitMs))
            return;
        while (!shown.contains('\n') && process.waitForReadyRead(kWaitMs))
            shown += process.readAllStandardOutput();
        started = shown.startsWith("device ");
    }
    ~Simulator()
    {
        process.write("quit\n");
        process.waitForBytesWritten(kWaitMs);
        if (!process.waitForFinished(kWaitMs))
            process.kill();
        process.waitForFinished(kWaitMs);
    }
};

QString digits(const std::array<bool, board::kRelays> &relays, int count)
{
    QString text;
    for (int index = 0; index < count; ++index)
        text += relays[std::size_t(index)] ? QLatin1Char('1') : QLatin1Char('0');
    return text;
}

} // namespace

class TestBoardSizes : public QObject
{
    Q_OBJECT
private slots:
    void allIsTheBoardsRelays_data();
    void allIsTheBoardsRelays();
};

void TestBoardSizes::allIsTheBoardsRelays_data()
{
    QTest::addColumn<QString>("chosen");     // the board as chosen in "Placa"
    QTest::addColumn<QString>("player");     // "libmodbus" or "simulator"
    QTest::addColumn<QStringList>("played"); // the player's options, or the simulator's kind
    QTest::addColumn<int>("relays");         // the relays the board really has (up to 8)
    QTest::addColumn<bool>("found");         // the read at opening finds fewer than chosen

    QTest::addColumn<int>("real"); // the relays the player has (its state's digits)

    QTest::newRow("libmodbus, 4 coils, chosen as 8")
        << "modbus"
        << "libmodbus" << QStringList{"--coils", "4"} << 4 << true << 4;
    QTest::newRow("libmodbus, 4 coils, chosen as 4")
        << "modbus:1:4"
        << "libmodbus" << QStringList{"--coils", "4"} << 4 << false << 4;
    QTest::newRow("libmodbus, 8 coils") << "modbus"
                                        << "libmodbus" << QStringList{} << 8 << false << 8;
    QTest::newRow("libmodbus, 2 coils at address 9")
        << "modbus:9"
        << "libmodbus" << QStringList{"--coils", "2", "--address", "9"} << 2 << true << 2;
    QTest::newRow("libmodbus, 32 coils, driven as 8")
        << "modbus"
        << "libmodbus" << QStringList{"--coils", "32"} << 8 << false << 32;
    QTest::newRow("libmodbus, register board")
        << "modbus-reg"
        << "libmodbus" << QStringList{"--registers"} << 8 << false << 8;
    QTest::newRow("libmodbus, register board of 4, chosen as 8")
        << "modbus-reg"
        << "libmodbus" << QStringList{"--registers", "--coils", "4"} << 4 << true << 4;
    QTest::newRow("simulator, 4 coils, chosen as 8")
        << "modbus"
        << "simulator" << QStringList{"modbus:1:4"} << 4 << true << 4;
    QTest::newRow("simulator, 8 coils") << "modbus"
                                        << "simulator" << QStringList{"modbus"} << 8 << false << 8;
    QTest::newRow("simulator, register board")
        << "modbus-reg"
        << "simulator" << QStringList{"modbus-reg"} << 8 << false << 8;
    QTest::newRow("simulator, register board of 4, chosen as 4")
        << "modbus-reg:1:4"
        << "simulator" << QStringList{"modbus-reg:1:4"} << 4 << false << 4;
}

void TestBoardSizes::allIsTheBoardsRelays()
{
    QFETCH(QString, chosen);
    QFETCH(QString, player);
    QFETCH(QStringList, played);
    QFETCH(int, relays);
    QFETCH(bool, found);

    RelayRig rig;
    QVERIFY(rig.isValid());
    std::unique_ptr<ModbusBoardRig> modbus;
    std::unique_ptr<Simulator> simulator;
    if (player == QLatin1String("libmodbus")) {
        modbus = std::make_unique<ModbusBoardRig>(played);
        QVERIFY(modbus->isValid());
        QVERIFY(rig.config.mapPort(RelayRig::kPort, modbus->devicePath()));
    } else {
        simulator = std::make_unique<Simulator>(rig.config, played.front());
        QVERIFY(simulator->started);
    }
    const auto board = board::parseBoard(chosen.toStdString());
    QVERIFY(board);
    rig.session.setBoard(*board);
    std::optional<board::Board> told;
    rig.session.setSizeFound([&](const board::Board &driven) { told = driven; });
    const QString prefix = chosen.startsWith(QLatin1String("modbus-reg")) ? "registers " : "coils ";
    // What the board really has: libmodbus says it; the simulator is read.
    auto boardHas = [&](const QString &expected) {
        if (modbus)
            return modbus->waitForState(prefix + expected);
        const auto read = rig.session.readRelays();
        return read && digits(*read, relays) == expected.left(relays);
    };
    QFETCH(int, real);
    const QString allOff(real, QLatin1Char('0'));
    QString allOn = allOff;
    allOn.replace(0, relays, QString(relays, QLatin1Char('1')));

    // The first click opens the port and reads the board: a smaller board is found and said.
    rig.control.ON_Click();
    QCOMPARE(rig.session.relayCount(), relays);
    QCOMPARE(rig.panel.faultNumbers().contains(errc::FewerRelays), found);
    QCOMPARE(told.has_value(), found);
    if (found) {
        QCOMPARE(int(told->relays), relays);
        QVERIFY(rig.panel.faults.front().description.find(
                    board::boardName(rig.session.drivenBoard())) != std::string::npos);
    }
    QVERIFY2(boardHas(allOn), modbus ? qPrintable(modbus->state()) : "");
    // The relays the board lacks are not shown on, also when found only by this click's read.
    for (int index = 0; index < board::kRelays; ++index)
        QCOMPARE(rig.panel.shown[std::size_t(index)] == 1, index < relays);

    rig.control.OFF_Click();
    QVERIFY2(boardHas(allOff), modbus ? qPrintable(modbus->state()) : "");
    for (int index = 0; index < relays; ++index)
        QCOMPARE(rig.panel.shown[std::size_t(index)], 0);

    // One relay, and one the board does not have: refused, nothing sent.
    rig.control.Releu_Click(std::int16_t(relays - 1));
    QString last = allOff;
    last[relays - 1] = QLatin1Char('1');
    QVERIFY2(boardHas(last), modbus ? qPrintable(modbus->state()) : "");
    if (relays < board::kRelays) {
        rig.panel.faults.clear();
        rig.control.Releu_Click(std::int16_t(relays));
        QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::RelayAbsent});
        QVERIFY(rig.panel.shown[std::size_t(relays)] != 1);
        QVERIFY2(boardHas(last), modbus ? qPrintable(modbus->state()) : "");
    }
}

QTEST_GUILESS_MAIN(TestBoardSizes)
#include "tst_board_sizes.moc"
