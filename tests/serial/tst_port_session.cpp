// SPDX-License-Identifier: MIT
// Opening and closing the port from the window's fields: every failing step is shown, in step
// order, and the opening goes on; a port that names nothing usable resets the indicators.
#include "relay_rig.h"

#include <QSerialPort>
#include <QtTest>

using namespace tervalo;

// Fills the port and settings fields of the panel, has the session open the port, then looks at
// the fault numbers the panel gathered, the state of the comm object and the order of the panel's
// events. Each test builds a RelayRig of its own, so nothing carries over between tests or rows.
// Within a test, faults and events pile up, so a test that looks at one later step clears them
// first.
class TestPortSession : public QObject
{
    Q_OBJECT
private slots:
    void portNumberText_data();
    void portNumberText();
    void notANumberNamesNoPort_data();
    void notANumberNamesNoPort();
    void refusedNumberKeepsThePortBefore_data();
    void refusedNumberKeepsThePortBefore();
    void refusedSettingsOpenWithThePrevious();
    void missingDeviceResetsIndicators();
    void otherFailuresLeaveIndicators();
    void everyFailingStepInOrder();
    void enteringSettingsFieldClosesOpenPort();
    void enteringSettingsFieldWhileClosed();
};

void TestPortSession::portNumberText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("3") << "3" << 3;
    // Halves go to the even neighbour: cutting off would turn 3.5 into 3, and rounding halves up
    // would turn 2.5 into 3.
    QTest::newRow("2.5 rounds to even 2") << "2.5" << 2;
    QTest::newRow("3.5 rounds to even 4") << "3.5" << 4;
    QTest::newRow("blanks before") << "   4" << 4;
    QTest::newRow("hex") << "&H6" << 6;
}

void TestPortSession::portNumberText()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    RelayRig rig;
    QVERIFY(rig.isValid());
    // The expected number leads to the pseudo terminal, so the opening has a real device behind
    // it; CommPort below then tells which number the text became.
    QVERIFY(rig.config.mapPort(port, rig.pty.slavePath()));
    rig.panel.port = text;
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>());
    QVERIFY(rig.comm.PortOpen());
    QCOMPARE(int(rig.comm.CommPort()), port);
    QVERIFY(!rig.panel.events.contains("reset"));
}

void TestPortSession::notANumberNamesNoPort_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("abc") << "abc";
    QTest::newRow("COM3") << "COM3";
    QTest::newRow("0") << "0";
}

void TestPortSession::notANumberNamesNoPort()
{
    // A text without a number is port 0, which names no port: one message, from the opening,
    // and nothing is sent anywhere, also not to a port set before.
    QFETCH(QString, text);
    RelayRig rig;
    rig.panel.port = text;
    rig.session.OpenPort();
    // The whole list is compared, so a second message from the same opening would fail here too.
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::PortUnusable});
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.panel.events.count("reset"), 1);

    // Makes 5 the number set before. The text must then fail again rather than fall back to 5,
    // unlike the refused numbers in the next test, which keep the old port.
    rig.panel.port = "5";
    rig.session.OpenPort();
    rig.session.cmdClose_Click();
    rig.panel.port = text;
    // Drops the faults of the first part, so that the list below holds those of the last opening.
    rig.panel.faults.clear();
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::PortUnusable});
    QVERIFY(!rig.comm.PortOpen());
}

void TestPortSession::refusedNumberKeepsThePortBefore_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    // 256 and -1 fit in a signed 16-bit number but are refused as ports. 32768 is one above the
    // largest such number, 32767, and -40000 is below the smallest, -32768, so those two overflow
    // before they can be tried as a port.
    QTest::newRow("256") << "256" << int(errc::PortUnusable);
    QTest::newRow("-1") << "-1" << int(errc::PortUnusable);
    QTest::newRow("32768: beyond 16 bits") << "32768" << int(errc::Overflow);
    QTest::newRow("-40000") << "-40000" << int(errc::Overflow);
}

void TestPortSession::refusedNumberKeepsThePortBefore()
{
    // One message; the opening goes on with the number set before.
    QFETCH(QString, text);
    QFETCH(int, number);
    RelayRig rig;
    // Opens with the rig's own fields first, which sets kPort, and closes again so that the next
    // OpenPort is a full opening.
    rig.session.OpenPort();
    rig.session.cmdClose_Click();
    rig.panel.port = text;
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{number});
    QCOMPARE(int(rig.comm.CommPort()), RelayRig::kPort);
    QVERIFY(rig.comm.PortOpen());
    // The unusable number resets the indicators although the port does open in the end; an
    // overflow leaves them.
    QCOMPARE(rig.panel.events.contains("reset"), number == errc::PortUnusable);
}

void TestPortSession::refusedSettingsOpenWithThePrevious()
{
    RelayRig rig;
    rig.panel.settings = "abc";
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::SettingsRefused});
    QVERIFY(rig.comm.PortOpen());
    // The refused text leaves the settings already in force, and the port opens with them.
    QCOMPARE(rig.comm.Settings(), QStringLiteral("9600,N,8,1"));
}

void TestPortSession::missingDeviceResetsIndicators()
{
    RelayRig rig;
    rig.control.ON_Click();
    rig.session.cmdClose_Click();
    // Takes what the earlier steps sent off the terminal, or the last check would mistake it for
    // output of the failed opening.
    rig.pty.read(3);
    rig.panel.port = "9"; // accepted number, no device behind it
    rig.panel.events.clear();
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::PortUnusable});
    QVERIFY(!rig.comm.PortOpen());
    // The message comes first, then the reset, then the relays in rising order. Relays count from
    // 1 in the events, while markers count from 0.
    QStringList expected{"fault 8002", "reset"};
    for (int relay = 1; relay <= 8; ++relay)
        expected << QStringLiteral("off %1").arg(relay);
    QCOMPARE(rig.panel.events, expected);
    for (int index = 0; index < 8; ++index)
        QCOMPARE(rig.control.marker(index), QStringLiteral("0"));
    QCOMPARE(rig.pty.read(1, 200), QByteArray()); // the reset sends nothing
}

void TestPortSession::otherFailuresLeaveIndicators()
{
    RelayRig rig;
    // Holds the device for the whole test, so the session finds it present but busy.
    QSerialPort other(rig.pty.slavePath());
    QVERIFY(other.open(QIODevice::ReadWrite));
    // With the indicators on, an unwanted reset would show as marker 0 going back to "0".
    rig.control.setAllIndicators(true);
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::DeviceBusy});
    QVERIFY(!rig.panel.events.contains("reset"));
    QCOMPARE(rig.control.marker(0), QStringLiteral("1"));
}

void TestPortSession::everyFailingStepInOrder()
{
    RelayRig rig;
    // 40000 overflows and Q is no parity letter, so both fields are refused. No usable port was
    // set before in this rig, so the opening that still follows fails as well, giving three
    // faults.
    rig.panel.port = "40000";
    rig.panel.settings = "9600,Q,8,1";
    rig.session.OpenPort();
    QCOMPARE(rig.panel.faultNumbers(),
             (QList<int>{errc::Overflow, errc::SettingsRefused, errc::PortUnusable}));
}

void TestPortSession::enteringSettingsFieldClosesOpenPort()
{
    RelayRig rig;
    rig.session.OpenPort();
    QVERIFY(rig.comm.PortOpen());
    rig.control.setAllIndicators(true);
    // Forgets the events so far, so the list below can hold just what entering the field causes.
    rig.panel.events.clear();
    rig.session.Text2_GotFocus();
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.panel.events.isEmpty()); // no message, indicators as they were
    QCOMPARE(rig.control.marker(3), QStringLiteral("1"));
}

void TestPortSession::enteringSettingsFieldWhileClosed()
{
    RelayRig rig;
    // Nothing was opened before, so closing has to pass silently on a closed port.
    rig.session.Text2_GotFocus();
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.panel.events.isEmpty());
}

QTEST_GUILESS_MAIN(TestPortSession)
#include "tst_port_session.moc"
