// SPDX-License-Identifier: MIT
// Sending the command lines: the bytes that reach the wire for each field text, what a line
// that cannot be sent whole does, and how failures are shown.
#include "relay_rig.h"

#include <QtTest>

using namespace tervalo;
using Line = RelayControl::Line;

class TestCommandLines : public QObject
{
    Q_OBJECT
private slots:
    void fieldTextsGiveBytes_data();
    void fieldTextsGiveBytes();
    void invalidByteSendsNothingOfTheLine_data();
    void invalidByteSendsNothingOfTheLine();
    void closedPortIsOpenedFirst();
    void missingPortShowsOnlyTheOpening_data();
    void missingPortShowsOnlyTheOpening();
    void lostDeviceBackGetsTheWholeLine_data();
    void lostDeviceBackGetsTheWholeLine();
    void lostDeviceStillGoneIsShownOnce_data();
    void lostDeviceStillGoneIsShownOnce();
    void secondFailureShownOnceNamingTheOpenDevice();
    void fieldsAreReadAtEverySend();

private:
    // One row for each of the two lines.
    static void addLineRows()
    {
        QTest::addColumn<int>("line");
        QTest::newRow("on line") << int(Line::On);
        QTest::newRow("off line") << int(Line::Off);
    }
    static void send(RelayRig &rig, Line line)
    {
        line == Line::On ? rig.control.Cm_Deschide() : rig.control.Cm_Inchide();
    }
};

void TestCommandLines::fieldTextsGiveBytes_data()
{
    QTest::addColumn<QString>("f0");
    QTest::addColumn<QString>("f1");
    QTest::addColumn<QString>("f2");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("255 3 1") << "255"
                             << "3"
                             << "1" << QByteArray::fromHex("ff0301");
    QTest::newRow("empty and abc are 0") << ""
                                         << "abc"
                                         << "0" << QByteArray::fromHex("000000");
    QTest::newRow("blanks count for nothing") << " 7 "
                                              << "1 2"
                                              << "\t1\n"
                                              << QByteArray::fromHex("070c01");
    QTest::newRow("halves to even") << "2.5"
                                    << "3.5"
                                    << "2.6" << QByteArray::fromHex("020403");
    QTest::newRow("comma and letters end it") << "1,5"
                                              << "12ab"
                                              << "-0.4" << QByteArray::fromHex("010c00");
    QTest::newRow("hex and octal") << "&HFF"
                                   << "&O10"
                                   << "&h0A" << QByteArray::fromHex("ff080a");
    QTest::newRow("exponent") << "2.55E2"
                              << "1e1"
                              << "0" << QByteArray::fromHex("ff0a00");
    QTest::newRow("255.4 and -0.5") << "255.4"
                                    << "-0.5"
                                    << "0.5" << QByteArray::fromHex("ff0000");
}

void TestCommandLines::fieldTextsGiveBytes()
{
    QFETCH(QString, f0);
    QFETCH(QString, f1);
    QFETCH(QString, f2);
    QFETCH(QByteArray, wire);
    for (const Line line : {Line::On, Line::Off}) {
        RelayRig rig;
        QVERIFY(rig.isValid());
        for (int field = 0; field < 3; ++field)
            rig.panel.setLineText(line, field, QStringList{f0, f1, f2}.at(field));
        send(rig, line);
        QCOMPARE(rig.pty.read(3), wire);
        QCOMPARE(rig.panel.faultNumbers(), QList<int>());
    }
}

void TestCommandLines::invalidByteSendsNothingOfTheLine_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    for (const Line line : {Line::On, Line::Off}) {
        const char *name = line == Line::On ? "on" : "off";
        for (int field : {0, 2}) {
            QTest::addRow("%s field %d: 256", name, field) << int(line) << field << "256" << 5;
            QTest::addRow("%s field %d: -1", name, field) << int(line) << field << "-1" << 5;
            QTest::addRow("%s field %d: 255.5", name, field) << int(line) << field << "255.5" << 5;
            QTest::addRow("%s field %d: 1E10", name, field) << int(line) << field << "1E10" << 6;
        }
    }
}

void TestCommandLines::invalidByteSendsNothingOfTheLine()
{
    // Half a line would make the board misread the next one: nothing of it goes out, and the
    // operator is told why.
    QFETCH(int, line);
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(int, number);
    RelayRig rig;
    rig.panel.setLineText(Line(line), field, text);
    send(rig, Line(line));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{number});
    QVERIFY(QString::fromStdString(rig.panel.faults.front().description).size() > 10);
    QCOMPARE(rig.pty.read(1, 200), QByteArray());

    // The next valid line goes out whole.
    rig.panel.setLineText(Line(line), field, "255");
    send(rig, Line(line));
    QCOMPARE(rig.pty.read(3).size(), 3);
}

void TestCommandLines::closedPortIsOpenedFirst()
{
    RelayRig rig;
    QVERIFY(!rig.comm.PortOpen());
    rig.control.Cm_Deschide();
    QVERIFY(rig.comm.PortOpen());
    rig.control.Cm_Inchide();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0101ff0100"));
    QVERIFY(rig.panel.faults.empty());
}

void TestCommandLines::missingPortShowsOnlyTheOpening_data()
{
    addLineRows();
}

void TestCommandLines::missingPortShowsOnlyTheOpening()
{
    QFETCH(int, line);
    RelayRig rig;
    rig.session.OpenPort(); // port 5 accepted once
    rig.session.cmdClose_Click();
    rig.panel.port = "6"; // names no device
    send(rig, Line(line));
    // One message from the opening; the failed writes behind it add none.
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::PortUnusable});
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
}

void TestCommandLines::lostDeviceBackGetsTheWholeLine_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<bool>("sameName");
    for (const Line line : {Line::On, Line::Off}) {
        const char *name = line == Line::On ? "on line" : "off line";
        QTest::addRow("%s, adapter back under a new name", name) << int(line) << false;
        QTest::addRow("%s, adapter back under the same name", name) << int(line) << true;
    }
}

void TestCommandLines::lostDeviceBackGetsTheWholeLine()
{
    // The adapter was pulled out and plugged in again while the port stood open: the line goes
    // to the device that is there now, whole, and nobody needs to hear of the loss.
    QFETCH(int, line);
    QFETCH(bool, sameName);
    RelayRig rig;
    send(rig, Line(line));
    const QByteArray wire = rig.pty.read(3);
    QCOMPARE(wire.size(), 3);

    Pty other;
    Pty &device = sameName ? rig.pty : other;
    if (sameName) {
        if (!rig.pty.hangUp())
            QSKIP("hanging up a terminal needs root");
    } else {
        rig.pty.closeMaster();
        QVERIFY(rig.config.mapPort(RelayRig::kPort, other.slavePath()));
    }
    send(rig, Line(line));
    QCOMPARE(device.read(3), wire);
    QCOMPARE(device.read(1, 200), QByteArray());
    QCOMPARE(rig.panel.faultNumbers(), QList<int>());
    QVERIFY(rig.comm.PortOpen());
}

void TestCommandLines::lostDeviceStillGoneIsShownOnce_data()
{
    addLineRows();
}

void TestCommandLines::lostDeviceStillGoneIsShownOnce()
{
    // Still gone: the one attempt to open it again says that the device is missing, and nothing
    // more is shown for the line.
    QFETCH(int, line);
    RelayRig rig;
    send(rig, Line(line));
    QCOMPARE(rig.pty.read(3).size(), 3);
    rig.pty.closeMaster(); // unplugged; its name soon belongs to somebody else
    QVERIFY(rig.config.mapPort(RelayRig::kPort, rig.config.path() + "/unplugged"));
    send(rig, Line(line));
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::PortUnusable});
    QVERIFY(!rig.comm.PortOpen());

    Pty replug;
    QVERIFY(rig.config.mapPort(RelayRig::kPort, replug.slavePath()));
    send(rig, Line(line));
    QCOMPARE(replug.read(3).size(), 3);
    QCOMPARE(rig.panel.faults.size(), size_t(1));
}

void TestCommandLines::secondFailureShownOnceNamingTheOpenDevice()
{
    // The device went away; the one opening afresh finds another device, which takes nothing.
    // That failure is shown, once, and it names the device that refused.
    RelayRig rig;
    rig.control.Cm_Deschide();
    QCOMPARE(rig.pty.read(3).size(), 3);
    const QString lostPath = rig.pty.slavePath();
    Pty stuck; // made first, so that it cannot take over the lost device's name
    QVERIFY(stuck.fillUp());
    rig.pty.closeMaster();
    QVERIFY(rig.config.mapPort(RelayRig::kPort, stuck.slavePath()));
    rig.control.Cm_Deschide();
    QCOMPARE(rig.panel.faultNumbers(), QList<int>{errc::WriteFailed});
    const QString text = QString::fromStdString(rig.panel.faults.front().description);
    QVERIFY2(text.contains(stuck.slavePath() + ")") && !text.contains(lostPath + ")"),
             qPrintable(text));
    QVERIFY(!rig.comm.PortOpen());
}

void TestCommandLines::fieldsAreReadAtEverySend()
{
    RelayRig rig;
    rig.control.Cm_Inchide();
    rig.panel.offLine = {"170", "2", "85"};
    rig.control.Cm_Inchide();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100aa0255"));
}

QTEST_GUILESS_MAIN(TestCommandLines)
#include "tst_command_lines.moc"
