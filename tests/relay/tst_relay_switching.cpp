// SPDX-License-Identifier: MIT
// Switching relays: the number slots, the indicators and the one line each action sends.
#include "relay_rig.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace tervalo;

class TestRelaySwitching : public QObject
{
    Q_OBJECT
private slots:
    void clickTogglesRelay_data();
    void clickTogglesRelay();
    void allOnThenClickSwitchesOff();
    void allOffThenClickSwitchesOn();
    void allRelays_data();
    void allRelays();
    void singleSwitchWritesBothSlots();
    void missingPortEndsWithIndicatorsOff();
    void failedLineLeavesIndicatorsAsBefore_data();
    void failedLineLeavesIndicatorsAsBefore();
    void resetByUnusablePortStands_data();
    void resetByUnusablePortStands();
    void indicatorChangesBeforeTheLineIsSent();
    void shutDownStepsAreIndependent_data();
    void shutDownStepsAreIndependent();
    void cutLineShowsItsRelaysOff_data();
    void cutLineShowsItsRelaysOff();
    void outOfStepLeavesIndicators();

private:
    // Runs one of the actions the rows name: "relay n" clicks relay n, "all on", "all off".
    static void act(RelayRig &rig, const QString &action)
    {
        if (action == "all on")
            rig.control.ON_Click();
        else if (action == "all off")
            rig.control.OFF_Click();
        else
            rig.control.Releu_Click(std::int16_t(action.section(' ', 1).toInt() - 1));
    }
};

void TestRelaySwitching::clickTogglesRelay_data()
{
    QTest::addColumn<int>("index");
    for (int index = 0; index < 8; ++index)
        QTest::addRow("relay %d", index + 1) << index;
}

void TestRelaySwitching::clickTogglesRelay()
{
    QFETCH(int, index);
    RelayRig rig;
    const char relay = char(index + 1);
    rig.control.Releu_Click(std::int16_t(index));
    QCOMPARE(rig.pty.read(3), QByteArray("\xff", 1) + relay + '\x01');
    QCOMPARE(rig.control.marker(index), QStringLiteral("1"));
    QCOMPARE(rig.panel.shown[index], 1);
    rig.control.Releu_Click(std::int16_t(index));
    QCOMPARE(rig.pty.read(3), QByteArray("\xff", 1) + relay + '\x00');
    QCOMPARE(rig.control.marker(index), QStringLiteral("0"));
    QCOMPARE(rig.panel.shown[index], 0);
    for (int other = 0; other < 8; ++other) {
        if (other != index)
            QCOMPARE(rig.control.marker(other), QString());
    }
}

void TestRelaySwitching::allOnThenClickSwitchesOff()
{
    RelayRig rig;
    rig.control.ON_Click();
    rig.control.Releu_Click(5);
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0001ff0600"));
}

void TestRelaySwitching::allOffThenClickSwitchesOn()
{
    RelayRig rig;
    rig.control.ON_Click();
    rig.control.OFF_Click();
    rig.control.Releu_Click(0);
    QCOMPARE(rig.pty.read(9), QByteArray::fromHex("ff0001ff0000ff0101"));
}

void TestRelaySwitching::allRelays_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("All ON") << true;
    QTest::newRow("All OFF") << false;
}

void TestRelaySwitching::allRelays()
{
    QFETCH(bool, on);
    RelayRig rig;
    rig.control.Releu_Click(2);
    rig.pty.read(3);
    on ? rig.control.ON_Click() : rig.control.OFF_Click();
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex(on ? "ff0001" : "ff0000"));
    QCOMPARE(rig.pty.read(1, 200), QByteArray()); // one line for all eight
    QCOMPARE(rig.panel.onLine[1], QStringLiteral("0"));
    QCOMPARE(rig.panel.offLine[1], QStringLiteral("0"));
    for (int index = 0; index < 8; ++index) {
        QCOMPARE(rig.control.marker(index), on ? QStringLiteral("1") : QStringLiteral("0"));
        QCOMPARE(rig.panel.shown[index], on ? 1 : 0);
    }
}

void TestRelaySwitching::singleSwitchWritesBothSlots()
{
    RelayRig rig;
    rig.control.Releu_Click(6);
    QCOMPARE(rig.panel.onLine[1], QStringLiteral("7"));
    QCOMPARE(rig.panel.offLine[1], QStringLiteral("7"));
    rig.control.SwitchRelay(2, RelayControl::kOff);
    QCOMPARE(rig.panel.onLine[1], QStringLiteral("2"));
    QCOMPARE(rig.panel.offLine[1], QStringLiteral("2"));
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0701ff0200"));
}

void TestRelaySwitching::missingPortEndsWithIndicatorsOff()
{
    RelayRig rig;
    rig.panel.port = "6"; // nothing behind it
    rig.control.Releu_Click(2);
    QCOMPARE(rig.panel.events.first(), QStringLiteral("on 3")); // first shown on ...
    QVERIFY(rig.panel.events.contains("reset"));                // ... then reset by the opening
    for (int index = 0; index < 8; ++index)
        QCOMPARE(rig.control.marker(index), QStringLiteral("0"));
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
    // The marker is "0", so the next click tries to switch on again.
    rig.panel.port = "5";
    rig.control.Releu_Click(2);
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0301"));
}

void TestRelaySwitching::failedLineLeavesIndicatorsAsBefore_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("line"); // what the action sends once nothing is in the way
    const QList<std::pair<QString, QByteArray>> actions{{"relay 3", QByteArray::fromHex("ff0301")},
                                                        {"relay 5", QByteArray::fromHex("ff0500")},
                                                        {"all on", QByteArray::fromHex("ff0001")},
                                                        {"all off", QByteArray::fromHex("ff0000")}};
    const QList<std::pair<QString, int>> failures{{"device busy", errc::DeviceBusy},
                                                  {"byte out of range", errc::InvalidArgument},
                                                  {"byte beyond 32 bits", errc::Overflow},
                                                  {"device accepts nothing", errc::WriteFailed}};
    for (const auto &[action, line] : actions) {
        for (const auto &[failure, number] : failures) {
            QTest::addRow("%s, %s", qPrintable(action), qPrintable(failure))
                << action << failure << number << line;
        }
    }
}

void TestRelaySwitching::failedLineLeavesIndicatorsAsBefore()
{
    // A line that does not go out whole leaves every indicator as it was before the click, so
    // the window shows what the board was told and the next click asks for the same again.
    QFETCH(QString, action);
    QFETCH(QString, failure);
    QFETCH(int, number);
    QFETCH(QByteArray, line);
    RelayRig rig;
    QVERIFY(rig.isValid());
    rig.control.ON_Click();
    rig.control.Releu_Click(2); // relay 3 off, the others on
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0001ff0300"));
    std::array<QString, 8> markers;
    for (int index = 0; index < 8; ++index)
        markers[index] = rig.control.marker(index);

    std::unique_ptr<QSerialPort> other;
    if (failure == "device busy") {
        rig.session.cmdClose_Click();
        other = std::make_unique<QSerialPort>(rig.pty.slavePath());
        QVERIFY(other->open(QIODevice::ReadWrite));
    } else if (failure == "device accepts nothing") {
        QVERIFY(rig.pty.fillUp());
    } else {
        const QString text = failure == "byte out of range" ? "256" : "1E10";
        rig.panel.onLine[0] = rig.panel.offLine[0] = text;
    }
    rig.panel.events.clear();
    act(rig, action);

    QCOMPARE(rig.panel.faultNumbers(), QList<int>{number});
    QVERIFY(!rig.panel.events.contains("reset"));
    for (int index = 0; index < 8; ++index) {
        QCOMPARE(rig.control.marker(index), markers[index]);
        QCOMPARE(rig.panel.shown[index], markers[index] == "1" ? 1 : 0);
    }

    // Out of the way again: the same click sends the same line.
    other.reset();
    rig.panel.onLine[0] = rig.panel.offLine[0] = "255";
    while (!rig.pty.read(1, 100).isEmpty()) {
    }
    rig.panel.faults.clear();
    act(rig, action);
    QCOMPARE(rig.pty.read(3), line);
    QCOMPARE(rig.panel.faultNumbers(), QList<int>());
}

void TestRelaySwitching::resetByUnusablePortStands_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("port"); // what port 6 is
    for (const QString action : {"relay 2", "all off"}) {
        QTest::addRow("%s, no device", qPrintable(action)) << action << "nothing";
        QTest::addRow("%s, not a serial device", qPrintable(action)) << action << "not a tty";
    }
}

void TestRelaySwitching::resetByUnusablePortStands()
{
    // A port that names nothing usable sets every indicator to off; putting the indicators
    // back afterwards would undo that.
    QFETCH(QString, action);
    QFETCH(QString, port);
    RelayRig rig;
    rig.control.ON_Click();
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0001"));
    rig.session.cmdClose_Click();
    if (port == "not a tty") {
        const QString node = rig.config.path() + "/not-a-tty";
        if (::mknod(node.toLocal8Bit().constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root");
        QVERIFY(rig.config.mapPort(6, node));
    }
    rig.panel.port = "6";
    act(rig, action);
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::PortUnusable});
    for (int index = 0; index < 8; ++index) {
        QCOMPARE(rig.control.marker(index), QStringLiteral("0"));
        QCOMPARE(rig.panel.shown[index], 0);
    }
}

void TestRelaySwitching::indicatorChangesBeforeTheLineIsSent()
{
    // The indicator turns on before anything is sent; the line cannot go out, so it turns back.
    RelayRig rig;
    rig.panel.onLine[0] = "300";
    rig.control.Releu_Click(1);
    QCOMPARE(rig.panel.events, (QStringList{"on 2", "fault 5", "off 2"}));
    QCOMPARE(rig.control.marker(1), QString());
}

void TestRelaySwitching::shutDownStepsAreIndependent_data()
{
    QTest::addColumn<QString>("throwOnSlot"); // the slot text whose writing throws
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("relay 1 off throws") << "1" << QByteArray::fromHex("ff0000");
    QTest::newRow("all off throws") << "0" << QByteArray::fromHex("ff0100");
}

void TestRelaySwitching::shutDownStepsAreIndependent()
{
    // Whatever one step meets, the next runs: the relays go off and the port is closed.
    QFETCH(QString, throwOnSlot);
    QFETCH(QByteArray, wire);
    RelayRig rig;
    rig.control.ON_Click();
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0001"));
    rig.panel.throwOnSlot = throwOnSlot;
    rig.control.switchOffAndClose();
    QCOMPARE(rig.pty.read(3), wire);
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::InternalError});
}

void TestRelaySwitching::cutLineShowsItsRelaysOff_data()
{
    QTest::addColumn<QString>("before"); // the action that goes out whole first
    QTest::addColumn<QString>("cut");    // the action whose line the board stops reading in
    QTest::addColumn<int>("room");       // bytes of it the board takes
    QTest::addColumn<QString>("offEnd"); // the off line's last field
    QTest::addColumn<QByteArray>("completion");
    QTest::addColumn<QString>("shown"); // the indicators after relay 5 on, from relay 1
    QTest::newRow("all on again, cut after 1")
        << "all on"
        << "all on" << 1 << "0" << QByteArray::fromHex("0000") << "00001000";
    QTest::newRow("all on again, cut after 2")
        << "all on"
        << "all on" << 2 << "0" << QByteArray::fromHex("00") << "00001000";
    QTest::newRow("relay 3 on, cut after 1")
        << "all off"
        << "relay 3" << 1 << "0" << QByteArray::fromHex("0300") << "00001000";
    QTest::newRow("relay 3 off, cut after 2")
        << "all on"
        << "relay 3" << 2 << "0" << QByteArray::fromHex("00") << "11011111";
    QTest::newRow("off line ending in 9, relay 3 on, cut after 2")
        << "all off"
        << "relay 3" << 2 << "9" << QByteArray::fromHex("09") << "00001000";
}

void TestRelaySwitching::cutLineShowsItsRelaysOff()
{
    // A line the board stopped reading in is completed toward off before the next line: its
    // relays are shown off, whatever it asked for, and the board reads the next line in step.
    QFETCH(QString, before);
    QFETCH(QString, cut);
    QFETCH(int, room);
    QFETCH(QString, offEnd);
    QFETCH(QByteArray, completion);
    QFETCH(QString, shown);
    RelayRig rig;
    QVERIFY(rig.isValid());
    rig.panel.offLine[2] = offEnd;
    act(rig, before);
    QCOMPARE(rig.pty.read(3).size(), 3);
    const int filler = rig.pty.fillLeaving(room);
    QVERIFY(filler >= 0);
    act(rig, cut);
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::WriteFailed});
    QCOMPARE(rig.pty.read(filler + room).size(), filler + room); // the board reads again

    rig.panel.faults.clear();
    rig.control.SwitchRelay(5, RelayControl::kOn);
    QCOMPARE(rig.pty.read(completion.size() + 3), completion + QByteArray::fromHex("ff0501"));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>());
    QString markers;
    QString pictures;
    for (int index = 0; index < 8; ++index) {
        markers += rig.control.marker(index);
        pictures += QString::number(rig.panel.shown[index]);
    }
    QCOMPARE(markers, shown);
    QCOMPARE(pictures, shown);
}

void TestRelaySwitching::outOfStepLeavesIndicators()
{
    // The completion fails as well: the next click is refused with 8019, nothing is sent, and
    // the indicators show what they showed before it.
    RelayRig rig;
    QVERIFY(rig.isValid());
    rig.control.ON_Click();
    QCOMPARE(rig.pty.read(3).size(), 3);
    const int filler = rig.pty.fillLeaving(1);
    QVERIFY(filler >= 0);
    rig.control.Releu_Click(2); // relay 3 off: cut after its first byte
    rig.control.Releu_Click(3); // relay 4 off: the completion waits and fails
    rig.panel.faults.clear();
    QCOMPARE(rig.pty.read(filler + 1).size(), filler + 1);
    rig.control.Releu_Click(4);
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::OutOfStep});
    for (int index = 0; index < 8; ++index)
        QCOMPARE(rig.control.marker(index), QString("1"));
    // The operator closes the port: the next click goes out as asked.
    rig.session.cmdClose_Click();
    rig.control.Releu_Click(4);
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0500"));
    QCOMPARE(rig.control.marker(4), QString("0"));
}

QTEST_GUILESS_MAIN(TestRelaySwitching)
#include "tst_relay_switching.moc"
