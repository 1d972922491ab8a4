// SPDX-License-Identifier: MIT
// The serial device map built from sysfs and the registry operations over it, on fixture device
// trees laid out as the kernel lays out /sys: class/tty/<name> links into devices/, and each
// device's driver link points into bus/<bus>/drivers/.

#include "device_map.h"
#include "startup.h"
#include "sys_tree.h"

#include <QRegularExpression>
#include <QtTest>

namespace fs = std::filesystem;
using namespace tervalo::reg;

namespace {

// Checks the serial device map on Linux at three levels: the list of entries, the registry calls
// that serve it, and the start-up search for a port on top of those calls. Each fixture tty is one
// text, its name followed by its driver and bus, from which SysTree builds a directory tree. The
// last test uses the machine's real /sys instead. This helper turns entries into name=data texts
// in the order received, so comparing two lists checks the order too.
QStringList shown(const std::vector<tervalo::DeviceMapEntry> &entries)
{
    QStringList list;
    for (const auto &entry : entries)
        list << QString::fromStdString(entry.name + '=' + entry.data);
    return list;
}

const QString kFtdi0 = QStringLiteral("ttyUSB0 ftdi_sio usb-serial");
const QString kFtdi1 = QStringLiteral("ttyUSB1 ftdi_sio usb-serial");
const QString kCh340 = QStringLiteral("ttyUSB0 ch341-uart usb-serial");
const QString kAcm = QStringLiteral("ttyACM0 cdc_acm usb");

} // namespace

class TestDeviceMapLinux : public QObject
{
    Q_OBJECT

private slots:
    void deviceMap_data();
    void deviceMap();
    void findVcpPort_data();
    void findVcpPort();
    void openStatus_data();
    void openStatus();
    void queryAndClose();
    void thisMachine();
};

void TestDeviceMapLinux::deviceMap_data()
{
    QTest::addColumn<QStringList>("ttys");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("FTDI adapter") << QStringList{kFtdi0} << QStringList{"\\Device\\VCP0=COM33"};
    // The ttys are handed over in reverse, yet entry 0 is ttyUSB0: the order follows the kernel's
    // numbers, not that of creation.
    QTest::newRow("two FTDI adapters")
        << QStringList{kFtdi1, kFtdi0}
        << QStringList{"\\Device\\VCP0=COM33", "\\Device\\VCP1=COM34"};
    // As text, ttyUSB10 would sort before ttyUSB2; here the numbers decide. The port is 33 plus
    // the kernel number, so 2 gives COM35 and 10 gives COM43, while the VCP index just counts 0,
    // 1.
    QTest::newRow("kernel number order")
        << QStringList{"ttyUSB10 ftdi_sio usb-serial", "ttyUSB2 ftdi_sio usb-serial"}
        << QStringList{"\\Device\\VCP0=COM35", "\\Device\\VCP1=COM43"};
    QTest::newRow("CH340") << QStringList{kCh340} << QStringList{"\\Device\\USBSERIAL0=COM33"};
    QTest::newRow("ACM") << QStringList{kAcm} << QStringList{"\\Device\\USBSER000=COM65"};
    // The last figure tells whether there is hardware: the ttys with 0 are left out. The entry
    // index counts only those kept, so ttyS3 becomes Serial1, but its port still follows the
    // kernel number and is COM4.
    QTest::newRow("built-in UARTs with hardware only")
        << QStringList{"ttyS0 port serial-base 4", "ttyS1 serial8250 platform 0",
                       "ttyS3 serial8250 platform 4", "ttyS2 serial8250 platform 0"}
        << QStringList{"\\Device\\Serial0=COM1", "\\Device\\Serial1=COM4"};
    // These have no device or driver in the fixture, so they give no entry.
    QTest::newRow("consoles") << QStringList{"tty0", "console", "ptmx"} << QStringList{};
    // For ttyUSB40 the sum 33 + 40 = 73 lies beyond COM65, which belongs to ttyACM0, so the tty
    // gets no port and no entry.
    QTest::newRow("device no port number names")
        << QStringList{"ttyUSB40 ftdi_sio usb-serial", "ttyUSB3 ftdi_sio usb-serial"}
        << QStringList{"\\Device\\VCP0=COM36"};
    // Entries come grouped by kind, not by port number. Each kind counts from 0 by itself: the
    // FTDI adapter is ttyUSB1 but VCP0, because the CH340 at ttyUSB0 counts as USBSERIAL.
    QTest::newRow("all kinds") << QStringList{kCh340, kFtdi1, kAcm, "ttyS0 port serial-base 4",
                                              "tty1"}
                               << QStringList{"\\Device\\VCP0=COM34", "\\Device\\USBSER000=COM65",
                                              "\\Device\\USBSERIAL0=COM33",
                                              "\\Device\\Serial0=COM1"};
    QTest::newRow("no ttys") << QStringList{} << QStringList{};
}

void TestDeviceMapLinux::deviceMap()
{
    QFETCH(QStringList, ttys);
    QFETCH(QStringList, expected);

    SysTree tree;
    // A tree that could not be built ends the test here, so that it is not taken for a wrong map.
    QVERIFY(tree.build(ttys));
    QCOMPARE(shown(tree.entries()), expected);
}

void TestDeviceMapLinux::findVcpPort_data()
{
    QTest::addColumn<QStringList>("ttys");
    QTest::addColumn<QStringList>("links"); // per-user port map entries "<n> <tty>"
    QTest::addColumn<int>("expected");

    QTest::newRow("FTDI at ttyUSB0") << QStringList{kFtdi0} << QStringList{} << 33;
    // The search goes through all VCP entries and keeps the last one's port, so the second adapter
    // wins with 34.
    QTest::newRow("two FTDI adapters") << QStringList{kFtdi0, kFtdi1} << QStringList{} << 34;
    QTest::newRow("ttyUSB2 and ttyUSB10")
        << QStringList{"ttyUSB10 ftdi_sio usb-serial", "ttyUSB2 ftdi_sio usb-serial"}
        << QStringList{} << 43;
    // The CH340 is listed as USBSERIAL0. The search looks only for VCP entries, so it finds
    // nothing and gives 0.
    QTest::newRow("CH340 alone") << QStringList{kCh340} << QStringList{} << 0;
    QTest::newRow("ACM alone") << QStringList{kAcm} << QStringList{} << 0;
    // The user's own entry replaces the fixed number: ttyUSB0 is proposed as 5 and no longer as
    // 33.
    QTest::newRow("per-user COM5") << QStringList{kFtdi0} << QStringList{"5 ttyUSB0"} << 5;
    // The entry concerns the CH340 only, so the FTDI adapter keeps its fixed 33.
    QTest::newRow("per-user entry for another device")
        << QStringList{kFtdi0, "ttyUSB1 ch341-uart usb-serial"} << QStringList{"5 ttyUSB1"} << 33;
    QTest::newRow("nothing plugged in")
        << QStringList{"ttyS0 port serial-base 4"} << QStringList{} << 0;
    // Port 33 is the other adapter now: proposing it would name a device that is no FTDI.
    QTest::newRow("fixed number taken over by another device")
        << QStringList{kFtdi0, "ttyUSB1 ch341-uart usb-serial"} << QStringList{"33 ttyUSB1"} << 0;
    // Number 33 now leads to the CH340, but the FTDI adapter can still be reached by its own
    // entry, so 7 is proposed and not 0.
    QTest::newRow("fixed number taken over, own entry elsewhere")
        << QStringList{kFtdi0, "ttyUSB1 ch341-uart usb-serial"}
        << QStringList{"33 ttyUSB1", "7 ttyUSB0"} << 7;
    // 34 would be ttyUSB1 by the fixed rule, but the user's entry points it at ttyUSB0. The answer
    // is still an FTDI adapter, though not the one the number suggests.
    QTest::newRow("second adapter's number taken over by the first")
        << QStringList{kFtdi0, kFtdi1} << QStringList{"34 ttyUSB0"} << 34;
}

void TestDeviceMapLinux::findVcpPort()
{
    QFETCH(QStringList, ttys);
    QFETCH(QStringList, links);
    QFETCH(int, expected);

    SysTree tree;
    QVERIFY(tree.build(ttys, links));
    tervalo::DeviceMapRegistry registry(tree.sys, tree.config, tree.dev);
    QCOMPARE(int(Startup::FindVcpPort(registry.api())), expected);
    // The proposal names an FTDI adapter through the port map, as the opening will find it.
    if (expected != 0) {
        // A separate map over the same directories, so the port is looked up afresh and not taken
        // from the registry object being tested.
        const tervalo::PortMap map(tree.config, tree.dev);
        const auto device = map.deviceFor(expected);
        QVERIFY(device);
        std::error_code ec;
        // Resolves links down to the device node itself, whose file name is the kernel's name and
        // can be looked up in the fixture list.
        const auto real = std::filesystem::canonical(*device, ec).filename().string();
        // Exactly one fixture line must name this tty with the ftdi_sio driver. The blank after
        // the name keeps ttyUSB1 from matching ttyUSB10.
        QVERIFY2(
            !ec && QString::fromStdString(real).startsWith(QStringLiteral("ttyUSB")) &&
                ttys.filter(QString::fromStdString(real) + QStringLiteral(" ftdi_sio")).size() == 1,
            real.c_str());
    }
}

void TestDeviceMapLinux::openStatus_data()
{
    QTest::addColumn<Key>("root");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<std::uint32_t>("access");
    QTest::addColumn<Status>("status");

    const QByteArray map = Startup::kSerialCommKey;
    QTest::newRow("serial device map") << kLocalMachine << map << kKeyRead << kSuccess;
    // Windows ignores letter case in key paths, and code written for it may rely on that.
    QTest::newRow("any letter case")
        << kLocalMachine << QByteArray("hardware\\DeviceMap\\serialcomm") << kKeyRead << kSuccess;
    QTest::newRow("query access only") << kLocalMachine << map << kKeyQueryValue << kSuccess;
    // Only the full path of the map can be opened. Its parent, which a real registry would have,
    // counts as not found.
    QTest::newRow("parent key") << kLocalMachine << QByteArray("HARDWARE\\DEVICEMAP") << kKeyRead
                                << kFileNotFound;
    QTest::newRow("subkey") << kLocalMachine << map + "\\VCP" << kKeyRead << kFileNotFound;
    // A predefined root that lacks the key gives not found, while a handle that is no root at all,
    // as in the last two rows, gives invalid handle.
    QTest::newRow("other root") << kCurrentUser << map << kKeyRead << kFileNotFound;
    // The map can only be read, so asking for write rights as well fails the whole open.
    QTest::newRow("write access") << kLocalMachine << map << kKeyReadWrite << kAccessDenied;
    QTest::newRow("no root") << Key(0) << map << kKeyRead << kInvalidHandle;
    QTest::newRow("unknown handle") << Key(0x1234) << map << kKeyRead << kInvalidHandle;
}

void TestDeviceMapLinux::openStatus()
{
    QFETCH(Key, root);
    QFETCH(QByteArray, path);
    QFETCH(std::uint32_t, access);
    QFETCH(Status, status);

    SysTree tree;
    QVERIFY(tree.build({kFtdi0}));
    tervalo::DeviceMapRegistry registry(tree.sys, tree.config, tree.dev);
    // Starts as a value that is neither 0 nor a handle, so the check for 0 after a failure proves
    // that openKey wrote it.
    Key key = 0xDEAD;
    QCOMPARE(registry.openKey(root, path.constData(), 0, access, &key), status);
    if (status == kSuccess) {
        // Handles given out must be non-zero and below the predefined roots, or one could be
        // mistaken for a root.
        QVERIFY(key != 0 && key < kClassesRoot);
        QCOMPARE(registry.closeKey(key), kSuccess);
    } else {
        QCOMPARE(key, Key(0));
    }
}

void TestDeviceMapLinux::queryAndClose()
{
    SysTree tree;
    // The user's entry gives the adapter port 3, so the value is COM3: four characters and a NUL,
    // the 5 bytes expected below.
    QVERIFY(tree.build({kFtdi0}, {"3 ttyUSB0"}));
    tervalo::DeviceMapRegistry registry(tree.sys, tree.config, tree.dev);
    Key key = 0;
    Key other = 0;
    QCOMPARE(registry.openKey(kLocalMachine, Startup::kSerialCommKey, 0, kKeyRead, &key), kSuccess);
    QCOMPARE(registry.openKey(kLocalMachine, Startup::kSerialCommKey, 0, kKeyRead, &other),
             kSuccess);
    // Opening the same key twice gives two handles, which the closing checks further down depend
    // on.
    QVERIFY(key != other);

    // Type and size without a buffer: the size counts the NUL.
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    QCOMPARE(registry.queryValue(key, "\\Device\\VCP0", nullptr, &type, nullptr, &size), kSuccess);
    QCOMPARE(type, kTypeSz);
    QCOMPARE(size, 5u);

    // A buffer one byte short is left alone and the size needed comes back.
    char buffer[16];
    // Fills the buffer with a marker byte, so that any write beyond what is allowed shows up.
    std::memset(buffer, 'x', sizeof buffer);
    size = 4;
    QCOMPARE(registry.queryValue(key, "\\Device\\VCP0", nullptr, &type,
                                 reinterpret_cast<std::uint8_t *>(buffer), &size),
             kMoreData);
    QCOMPARE(size, 5u);
    QCOMPARE(QByteArray(buffer, 4), QByteArray("xxxx"));

    size = sizeof buffer;
    // Value names ignore letter case too. The size passed in is the whole buffer and comes back as
    // the 5 bytes written.
    QCOMPARE(registry.queryValue(key, "\\device\\vcp0", nullptr, &type,
                                 reinterpret_cast<std::uint8_t *>(buffer), &size),
             kSuccess);
    QCOMPARE(size, 5u);
    // The sixth byte is still the marker, so nothing was written after the NUL. The length is
    // given because the text has a NUL inside.
    QCOMPARE(QByteArray(buffer, 6), QByteArray("COM3\0x", 6));

    // A marker again: a value that is not found must leave the caller's type alone.
    type = 77;
    QCOMPARE(registry.queryValue(key, "\\Device\\VCP1", nullptr, &type, nullptr, &size),
             kFileNotFound);
    QCOMPARE(type, 77u);
    // A null name stands for a key's default value in the Windows call. This key has none, so the
    // answer is not found, not a crash.
    QCOMPARE(registry.queryValue(key, nullptr, nullptr, &type, nullptr, &size), kFileNotFound);
    // The reserved argument must be null; a pointer to a zero is refused as well.
    std::uint32_t reserved = 0;
    QCOMPARE(registry.queryValue(key, "\\Device\\VCP0", &reserved, &type, nullptr, &size),
             kInvalidParameter);

    // Closing one handle leaves the other working; a closed handle is refused.
    QCOMPARE(registry.closeKey(key), kSuccess);
    QCOMPARE(registry.queryValue(key, "\\Device\\VCP0", nullptr, &type, nullptr, &size),
             kInvalidHandle);
    // Closing a second time is refused and must not disturb the other handle, which is used next.
    QCOMPARE(registry.closeKey(key), kInvalidHandle);
    QCOMPARE(registry.queryValue(other, "\\Device\\VCP0", nullptr, &type, nullptr, &size),
             kSuccess);

    // The map is read at each query: an adapter pulled out is gone from an open key.
    tree.unplug("ttyUSB0");
    QCOMPARE(registry.queryValue(other, "\\Device\\VCP0", nullptr, &type, nullptr, &size),
             kFileNotFound);
    QCOMPARE(registry.closeKey(other), kSuccess);
}

void TestDeviceMapLinux::thisMachine()
{
    const auto entries = tervalo::serialDeviceMap("/sys", tervalo::PortMap::forUser());
    // The index may be any run of digits, so this checks the form of the names and not how many
    // ports the machine has. With no ports the loop below has nothing to check and the test goes
    // on.
    const QRegularExpression name(
        QStringLiteral(R"(^\\Device\\(VCP|USBSER|USBSERIAL|Serial)\d+$)"));
    const QRegularExpression data(QStringLiteral("^COM[1-9][0-9]*$"));
    for (const auto &entry : entries) {
        QVERIFY2(name.match(QString::fromStdString(entry.name)).hasMatch(), entry.name.c_str());
        QVERIFY2(data.match(QString::fromStdString(entry.data)).hasMatch(), entry.data.c_str());
    }

    std::error_code ec;
    // Steps with an error code, so a missing or unreadable directory ends the loop instead of
    // throwing.
    for (fs::directory_iterator it("/sys/class/tty", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        // If the link cannot be read the path is empty and matches no driver. A match skips the
        // test, since the expected answer 0 holds only with no FTDI adapter present.
        if (fs::read_symlink(it->path() / "device" / "driver", linkError).filename() == "ftdi_sio")
            QSKIP("an FTDI adapter is plugged in");
    }
    QCOMPARE(int(Startup::FindVcpPort()), 0);
}

// No application object is created: the tests work on files and plain calls and need no event
// loop.
QTEST_APPLESS_MAIN(TestDeviceMapLinux)
#include "tst_devicemap_linux.moc"
