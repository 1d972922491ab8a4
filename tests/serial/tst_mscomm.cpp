// SPDX-License-Identifier: MIT
// The serial port control against real pseudo-terminals.
#include "config_dir.h"
#include "mscomm.h"
#include "node_mode.h"
#include "pseudo_terminal.h"
#include "usb_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace tervalo;

namespace {

// The second path is one that should not exist, so a port number is meant to find a device only
// where a test maps it, whatever ports the machine has.
PortMap mapIn(const ConfigDir &config)
{
    return PortMap(config.path().toStdString(), "/nonexistent-tervalo-dev");
}

// A control whose port 5 is a pseudo-terminal.
struct PortRig
{
    // The order of these members matters: comm is built from config, so config must come first.
    // Destruction runs the other way, so the control goes before the terminal and the directory it
    // uses.
    ConfigDir config;
    Pty pty;
    MSComm comm{mapIn(config)};

    PortRig()
    {
        // The entry is written after comm was built, so these tests rely on the control seeing map
        // changes made later. Both results are dropped here; a failure shows when a test opens the
        // port.
        config.mapPort(5, pty.slavePath());
        (void)comm.setCommPort(5);
    }
    // setPortOpen() gives a fault or nothing, so an empty result means success. The same holds for
    // the negated calls throughout these tests.
    bool open() { return !comm.setPortOpen(true); }
};

} // namespace

class TestMSComm : public QObject
{
    Q_OBJECT
private slots:
    void settingsText_data();
    void settingsText();
    void refusedSettingsKeepThePrevious();
    void settingsReachTheDevice_data();
    void settingsReachTheDevice();
    void commPortRange_data();
    void commPortRange();
    void openFailures_data();
    void openFailures();
    void busyDevice();
    void everyByteArrivesAloneAndInOrder();
    void closeLosesNothing();
    void outputWhileClosed();
    void deviceVanishesWhileOpen();
    void characterDeviceThatIsNoTerminal();
    void lostDeviceIsClosedWithoutAnyWrite_data();
    void lostDeviceIsClosedWithoutAnyWrite();
    void modeChangedWhileOpening_data();
    void modeChangedWhileOpening();
};

void TestMSComm::settingsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("shipped") << "9600,N,8,1" << true;
    QTest::newRow("lower-case parity") << "19200,e,7,2" << true;
    QTest::newRow("mark parity") << "4800,M,8,1" << true;
    QTest::newRow("space parity, 5 bits") << "300,S,5,1" << true;
    QTest::newRow("blanks around parts") << " 9600 , N , 8 , 1 " << true;
    QTest::newRow("abc") << "abc" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("three parts") << "9600,N,8" << false;
    QTest::newRow("five parts") << "9600,N,8,1,1" << false;
    QTest::newRow("speed not a number") << "fast,N,8,1" << false;
    QTest::newRow("speed zero") << "0,N,8,1" << false;
    QTest::newRow("speed negative") << "-9600,N,8,1" << false;
    QTest::newRow("speed with fraction") << "9600.5,N,8,1" << false;
    QTest::newRow("parity X") << "9600,X,8,1" << false;
    QTest::newRow("nine data bits") << "9600,N,9,1" << false;
    QTest::newRow("four data bits") << "9600,N,4,1" << false;
    QTest::newRow("three stop bits") << "9600,N,8,3" << false;
}

void TestMSComm::settingsText()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    ConfigDir config;
    MSComm comm(mapIn(config));
    // No port is chosen or opened here, so the text has to be judged by itself, before any device
    // is involved.
    const Fault fault = comm.setSettings(text);
    QCOMPARE(!fault.has_value(), accepted);
    if (fault)
        QCOMPARE(fault->number, errc::SettingsRefused);
}

void TestMSComm::refusedSettingsKeepThePrevious()
{
    PortRig rig;
    QVERIFY(rig.pty.isValid());
    // A value set on purpose, so that the check after the refusal cannot be met by a setting the
    // control started with.
    QVERIFY(!rig.comm.setSettings("19200,N,8,1"));
    QVERIFY(rig.comm.setSettings("abc").has_value());
    QCOMPARE(rig.comm.Settings(), QStringLiteral("19200,N,8,1"));
    QVERIFY(rig.open());
    termios t{};
    // On a pseudo-terminal the master side reports the settings made on the slave side, so this
    // reads what the control really set, not what it remembers.
    QCOMPARE(tcgetattr(rig.pty.masterHandle(), &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B19200));
}

void TestMSComm::settingsReachTheDevice_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("twoStop");
    // A pseudo-terminal forces 8 bits without parity, so those are checked by the settings table
    // only; speed and stop bits reach it as set.
    QTest::newRow("9600,N,8,1") << "9600,N,8,1" << int(B9600) << false;
    QTest::newRow("19200,E,7,2") << "19200,E,7,2" << int(B19200) << true;
    QTest::newRow("115200,O,6,1") << "115200,O,6,1" << int(B115200) << false;
}

void TestMSComm::settingsReachTheDevice()
{
    QFETCH(QString, text);
    QFETCH(int, speed);
    QFETCH(bool, twoStop);
    PortRig rig;
    QVERIFY(!rig.comm.setSettings(text));
    QVERIFY(rig.open());
    termios t{};
    QCOMPARE(tcgetattr(rig.pty.masterHandle(), &t), 0);
    // Both sides are termios speed constants such as B9600, which need not equal the number
    // written in the settings text.
    QCOMPARE(int(cfgetospeed(&t)), speed);
    // CSTOPB set means two stop bits, clear means one.
    QCOMPARE(bool(t.c_cflag & CSTOPB), twoStop);
}

void TestMSComm::commPortRange_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0, no port") << 0 << true;
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("1") << 1 << true;
    QTest::newRow("255") << 255 << true;
    QTest::newRow("256") << 256 << false;
    QTest::newRow("32767") << 32767 << false;
}

void TestMSComm::commPortRange()
{
    QFETCH(int, port);
    QFETCH(bool, accepted);
    ConfigDir config;
    MSComm comm(mapIn(config));
    // Port 9 is set first to show what a refusal leaves behind: 256 gives a fault and CommPort()
    // still says 9, while 0 is accepted and replaces it.
    QVERIFY(!comm.setCommPort(9));
    // The column is an int, but the control takes 16 bits. 32767 is the largest value that passes
    // this cast unchanged, so a larger row would test another number.
    const Fault fault = comm.setCommPort(std::int16_t(port));
    QCOMPARE(!fault.has_value(), accepted);
    QCOMPARE(int(comm.CommPort()), accepted ? port : 9);
    if (fault)
        QCOMPARE(fault->number, errc::PortUnusable);
}

void TestMSComm::openFailures_data()
{
    QTest::addColumn<QString>("entry"); // what COM3 of the port map is: "", "dangling", "file"
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("number");
    QTest::newRow("port 0, no port chosen") << "" << 0 << int(errc::PortUnusable);
    // 200 lies in the range setCommPort() accepts, and the test requires it to be accepted; the
    // fault may come only at opening, when no device is found for it.
    QTest::newRow("number outside every scheme") << "" << 200 << int(errc::PortUnusable);
    QTest::newRow("fixed-scheme device missing") << "" << 33 << int(errc::PortUnusable);
    QTest::newRow("map entry pointing nowhere") << "dangling" << 3 << int(errc::PortUnusable);
    QTest::newRow("map entry to a plain file") << "file" << 3 << int(errc::PortUnusable);
}

void TestMSComm::openFailures()
{
    QFETCH(QString, entry);
    QFETCH(int, port);
    QFETCH(int, number);
    ConfigDir config;
    if (entry == "dangling")
        QVERIFY(config.mapPort(3, config.path() + "/gone"));
    // The file really exists and can be opened, so only its not being a serial device can stop the
    // port. It is closed at the end of this block, before the control tries it.
    if (entry == "file") {
        QFile plain(config.path() + "/plain");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        QVERIFY(config.mapPort(3, plain.fileName()));
    }
    MSComm comm(mapIn(config));
    // For port 0 nothing is set, which also checks that a new control starts without a port.
    if (port != 0)
        QVERIFY(!comm.setCommPort(std::int16_t(port)));
    const Fault fault = comm.setPortOpen(true);
    QVERIFY(fault.has_value());
    QCOMPARE(fault->number, number);
    QVERIFY(!comm.PortOpen());
    if (port != 0) // the operator is told which port failed
        QVERIFY(QString::fromStdString(fault->description).contains(QString::number(port)));
}

void TestMSComm::busyDevice()
{
    PortRig rig;
    // QSerialPort opens a device for exclusive use, so it stands in for another program that holds
    // the port.
    QSerialPort other(rig.pty.slavePath());
    QVERIFY(other.open(QIODevice::ReadWrite));
    const Fault fault = rig.comm.setPortOpen(true);
    QVERIFY(fault.has_value());
    // A device in use has its own number, apart from the PortUnusable given for one that is
    // missing or of the wrong kind.
    QCOMPARE(fault->number, errc::DeviceBusy);
    QVERIFY(QString::fromStdString(fault->description).contains(rig.pty.slavePath()));
    QVERIFY(!rig.comm.PortOpen());
    other.close();
    QVERIFY(rig.open()); // free again: it opens
}

void TestMSComm::everyByteArrivesAloneAndInOrder()
{
    PortRig rig;
    QVERIFY(rig.open());
    // All 256 values go through because a terminal not in raw mode treats some of them specially:
    // 0x0A could arrive as 0x0D 0x0A, and the comparison would fail at that value.
    for (int value = 0; value < 256; ++value) {
        QVERIFY(!rig.comm.setOutput(std::uint8_t(value)));
        // No event loop runs here: each byte must already be with the system.
        QCOMPARE(rig.pty.read(1, 1000), QByteArray(1, char(value)));
    }
    // Each read took just one byte, so a surplus byte after the last value would show only here.
    QCOMPARE(rig.pty.readAvailable(), QByteArray());
}

void TestMSComm::closeLosesNothing()
{
    PortRig rig;
    QVERIFY(rig.open());
    for (const std::uint8_t byte : {0xFF, 0x01, 0x00, 0xFF, 0x00, 0x00})
        QVERIFY(!rig.comm.setOutput(byte));
    // The port is closed straight after the last write and the bytes are read only afterwards, so
    // closing must not throw away what is still on its way.
    QVERIFY(!rig.comm.setPortOpen(false));
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
}

void TestMSComm::outputWhileClosed()
{
    ConfigDir config;
    MSComm comm(mapIn(config));
    const Fault fault = comm.setOutput(0xFF);
    QVERIFY(fault.has_value());
    QCOMPARE(fault->number, errc::PortNotOpen);
    // Closing a port that is not open counts as a fault as well, with the same number as writing
    // to it.
    QCOMPARE(comm.setPortOpen(false)->number, errc::PortNotOpen);
}

void TestMSComm::deviceVanishesWhileOpen()
{
    PortRig rig;
    QVERIFY(rig.open());
    QVERIFY(!rig.comm.setOutput(0xFF));
    QVERIFY(!rig.comm.deviceLost());
    const QString lostPath = rig.pty.slavePath();
    // A new device under the same port number before anything is written: the message is about
    // the device that went away, not the one the port number leads to now. (Made first, so
    // that it cannot take over the lost device's name.)
    Pty replug;
    // Closing the master side hangs up the terminal, which is how an unplugged adapter looks to
    // the open port.
    rig.pty.closeMaster();
    QVERIFY(rig.config.mapPort(5, replug.slavePath()));
    const Fault fault = rig.comm.setOutput(0x01);
    QVERIFY(fault.has_value());
    QCOMPARE(fault->number, errc::WriteFailed);
    const QString text = QString::fromStdString(fault->description);
    // The closing bracket ends the path, so that one name cannot match the start of another:
    // "/dev/pts/1" is contained in "/dev/pts/12", but "/dev/pts/1)" is not.
    QVERIFY2(text.contains(lostPath + ")"), qPrintable(text));
    QVERIFY2(!text.contains(replug.slavePath() + ")"), qPrintable(text));
    QVERIFY(!rig.comm.PortOpen());
    // The failed write closes the port by itself, and the loss stays on record while it is closed.
    // Only the successful opening below clears it.
    QVERIFY(rig.comm.deviceLost());

    // The next opening takes the new device.
    QVERIFY(rig.open());
    QVERIFY(!rig.comm.deviceLost());
    QVERIFY(!rig.comm.setOutput(0x42));
    QCOMPARE(replug.read(1), QByteArray("\x42"));
}

void TestMSComm::characterDeviceThatIsNoTerminal()
{
    // A character device without terminal settings, made here: the null device's numbers.
    ConfigDir config;
    const QString node = config.path() + "/not-a-tty";
    // Making a device node takes a privilege that ordinary users lack, so a failure here skips the
    // test.
    if (::mknod(node.toLocal8Bit().constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        QSKIP("making a device node needs root");
    QVERIFY(config.mapPort(3, node));
    MSComm comm(mapIn(config));
    QVERIFY(!comm.setCommPort(3));
    const Fault fault = comm.setPortOpen(true);
    QVERIFY(fault.has_value());
    QCOMPARE(fault->number, errc::PortUnusable);
    const QString text = QString::fromStdString(fault->description);
    // The number is the same as for a missing device, so only the text shows that the node was
    // found and turned down for what it is.
    QVERIFY2(text.contains("not a serial device") && text.contains(node), qPrintable(text));
    QVERIFY(!comm.PortOpen());
}

void TestMSComm::lostDeviceIsClosedWithoutAnyWrite_data()
{
    QTest::addColumn<bool>("sameName");
    QTest::newRow("device gone") << false;
    QTest::newRow("device back under the same name") << true;
}

void TestMSComm::lostDeviceIsClosedWithoutAnyWrite()
{
    // Nobody writes: the open port itself shows that its device went away, and the port is
    // closed so that its lock no longer keeps anyone from the device.
    QFETCH(bool, sameName);
    PortRig rig;
    QVERIFY(rig.open());
    QVERIFY(!rig.comm.setOutput(0xFF));
    if (sameName) {
        // A hang-up cuts off the open port but keeps the terminal and its name, so the same path
        // can be opened again below. Closing the master would take the name away.
        if (!rig.pty.hangUp())
            QSKIP("hanging up a terminal needs root");
    } else {
        rig.pty.closeMaster();
        // The map entry now leads nowhere, so port 5 no longer names a device that could be opened
        // in place of the lost one.
        QVERIFY(rig.config.mapPort(5, rig.config.path() + "/unplugged"));
    }
    // This wait runs the event loop, so the control can notice the loss with no call from the
    // test. It ends as soon as the port is closed and fails after 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.comm.PortOpen(), 10000);
    QVERIFY(rig.comm.deviceLost());
    if (!sameName)
        return;

    // Free for another program, and for the next opening.
    QSerialPort other(rig.pty.slavePath());
    // This opening is exclusive too, so it succeeds only if the control has really let go of the
    // device.
    QVERIFY2(other.open(QIODevice::ReadWrite), qPrintable(other.errorString()));
    other.close();
    // The 0xFF sent before the hang-up may still be waiting on the master side. Left there, it
    // would be read below in place of 0x42.
    rig.pty.readAvailable();
    QVERIFY(rig.open());
    QVERIFY(!rig.comm.setOutput(0x42));
    QCOMPARE(rig.pty.read(1), QByteArray("\x42"));
}

void TestMSComm::modeChangedWhileOpening_data()
{
    QTest::addColumn<bool>("usb");          // the tree takes the terminal for a USB adapter
    QTest::addColumn<bool>("openedBefore"); // this run opened the port on it before
    QTest::addColumn<int>("number");        // 0: opened
    // The node's change time moved between its identification and its opening, its inode did
    // not: the device is identified once more. A USB adapter is known by what it is, so it is
    // the same board; a pseudo-terminal is known by its node's change time alone, so once one
    // was opened on the port, the same node with a new change time is taken for another one.
    QTest::newRow("a first opening") << false << false << 0;
    QTest::newRow("a USB adapter opened before") << true << true << 0;
    QTest::newRow("a pseudo-terminal opened before") << false << true << int(errc::AnotherDevice);
}

void TestMSComm::modeChangedWhileOpening()
{
    QFETCH(bool, usb);
    QFETCH(bool, openedBefore);
    QFETCH(int, number);
    PortRig rig;
    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    if (usb) {
        QVERIFY(plugUsbAdapter(sys.path().toStdString(),
                               QFileInfo(rig.pty.slavePath()).fileName().toStdString()));
        rig.comm.setSysRoot(sys.path().toStdString());
    }
    if (openedBefore) {
        QVERIFY(rig.open());
        QVERIFY(!rig.comm.setPortOpen(false));
    }
    bool changed = false;
    rig.comm.setBeforeOpenForTests([&] { changed = changeMode(rig.pty.slavePath()); });
    const Fault fault = rig.comm.setPortOpen(true);
    QVERIFY(changed);
    QCOMPARE(fault ? fault->number : 0, number);
    QCOMPARE(rig.comm.PortOpen(), number == 0);
    QCOMPARE(rig.comm.openIdentity().has_value(), number == 0);
    if (usb)
        QVERIFY(rig.comm.openIdentity()->usb);
    if (number == 0) {
        // The identity recorded is the node as it is now: the next opening takes it without a
        // word.
        QVERIFY(!rig.comm.setOutput(0x42));
        QCOMPARE(rig.pty.read(1), QByteArray("\x42"));
        QVERIFY(!rig.comm.setPortOpen(false));
        rig.comm.setBeforeOpenForTests({});
        QVERIFY(rig.open());
    } else {
        QVERIFY2(QString::fromStdString(fault->description).contains(QStringLiteral("another")),
                 fault->description.c_str());
        QCOMPARE(rig.pty.readAvailable(), QByteArray());
    }
}

// No display is needed, but the application object this creates is: the wait for a lost device
// depends on its event handling.
QTEST_GUILESS_MAIN(TestMSComm)
#include "tst_mscomm.moc"
