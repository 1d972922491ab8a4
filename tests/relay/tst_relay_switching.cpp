// SPDX-License-Identifier: MIT
// Switching relays: the number slots, the indicators and the one line each action sends.
#include "relay_rig.h"

#include <QSerialPort>
#include <QtTest>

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
    void otherOpeningFailureKeepsRequestedState();
    void indicatorChangesBeforeTheLineIsSent();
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

void TestRelaySwitching::otherOpeningFailureKeepsRequestedState()
{
    RelayRig rig;
    auto *other = new QSerialPort(rig.pty.slavePath());
    QVERIFY(other->open(QIODevice::ReadWrite));
    rig.control.Releu_Click(3);
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::DeviceBusy});
    QCOMPARE(rig.control.marker(3), QStringLiteral("1"));
    delete other;
    rig.control.Releu_Click(3); // the next click switches off and sends the off line
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0400"));
}

void TestRelaySwitching::indicatorChangesBeforeTheLineIsSent()
{
    RelayRig rig;
    rig.panel.onLine[0] = "300"; // the line cannot be sent
    rig.control.Releu_Click(1);
    QCOMPARE(rig.panel.events, (QStringList{"on 2", "fault 5"}));
    QCOMPARE(rig.control.marker(1), QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(TestRelaySwitching)
#include "tst_relay_switching.moc"
