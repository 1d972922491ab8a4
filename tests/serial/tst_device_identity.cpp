// SPDX-License-Identifier: MIT
// Knowing the device before a byte goes to it: identities over fixture device trees laid out as
// the kernel lays out /sys for USB serial adapters (no USB hardware here), their record in a
// state file, the process table's controlling terminals, and the serial port control refusing
// a pseudo-terminal made anew under the same name. Those cases free and take again a
// pseudo-terminal number, so this test runs alone (RUN_SERIAL).

#include "config_dir.h"
#include "device_identity.h"
#include "mscomm.h"
#include "terminal.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tervalo::DeviceIdentity;

namespace {

// An adapter as the tree shows it: "VVVV:PPPP SERIAL SOCKET INTERFACE", "-" for no serial.
struct Adapter
{
    std::string ids;
    std::string serial;
    std::string socket;
    std::string interface;
};

Adapter adapter(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    return {parts.at(0).toStdString(),
            parts.at(1) == QLatin1String("-") ? std::string() : parts.at(1).toStdString(),
            parts.at(2).toStdString(), parts.at(3).toStdString()};
}

// /sys and /dev in a throwaway folder: class/tty/<tty> links to the tty below its usb-serial
// port, below the interface, below the USB device that has the ids.
class UsbTree
{
public:
    UsbTree() : root(m_dir.path().toStdString()), sys(root / "sys"), dev(root / "dev") {}

    void plug(const std::string &tty, const Adapter &a) const
    {
        const fs::path usb = sys / "devices" / "pci0000:00" / "usb1" / a.socket;
        const fs::path port = usb / (a.socket + ':' + a.interface) / tty;
        fs::create_directories(port / "tty" / tty);
        std::ofstream(usb / "idVendor") << a.ids.substr(0, 4) << '\n';
        std::ofstream(usb / "idProduct") << a.ids.substr(5, 4) << '\n';
        if (!a.serial.empty())
            std::ofstream(usb / "serial") << a.serial << '\n';
        fs::create_directory_symlink("../..", port / "tty" / tty / "device");
        fs::create_directories(sys / "class" / "tty");
        fs::create_directory_symlink(port / "tty" / tty, sys / "class" / "tty" / tty);
        fs::create_directories(dev);
        std::ofstream(dev / tty).put('\0');
    }
    void unplug(const std::string &tty) const
    {
        fs::remove_all(sys / "devices");
        fs::remove(sys / "class" / "tty" / tty);
        fs::remove(dev / tty);
    }
    std::optional<DeviceIdentity> identify(const std::string &tty) const
    {
        return tervalo::identifyDevice(dev / tty, sys);
    }
    bool isValid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;

public:
    const fs::path root;
    const fs::path sys;
    const fs::path dev;
};

std::int64_t coarseNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Until the file system's clock has moved past `since`: a node made afterwards has a later
// change time.
bool clockPassed(std::int64_t since)
{
    QDeadlineTimer deadline(5000);
    while (coarseNow() <= since && !deadline.hasExpired())
        QThread::usleep(500);
    return coarseNow() > since;
}

} // namespace

class TestDeviceIdentity : public QObject
{
    Q_OBJECT

private slots:
    void sameBoard_data();
    void sameBoard();
    void nodeMadeAnew();
    void record_data();
    void record();
    void controllingTerminalInTable();
    void reopeningRefusesAnotherDevice();
    void earlierRunsRecord();
    void controllingTerminalNotOpened();
};

void TestDeviceIdentity::sameBoard_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("same");

    const QString ftdi = QStringLiteral("0403:6001 A50285BI 1-2 1.0");
    const QString ch340 = QStringLiteral("1a86:7523 - 1-2 1.0");
    QTest::newRow("same adapter, same socket") << ftdi << ftdi << true;
    QTest::newRow("same adapter, another socket") << ftdi << "0403:6001 A50285BI 1-3.4 1.0" << true;
    QTest::newRow("another adapter of the model") << ftdi << "0403:6001 A10KL2X9 1-2 1.0" << false;
    QTest::newRow("another model") << ftdi << ch340 << false;
    QTest::newRow("another model, same serial") << ftdi << "067b:2303 A50285BI 1-2 1.0" << false;
    QTest::newRow("no serial, same socket") << ch340 << ch340 << true;
    QTest::newRow("no serial, another socket") << ch340 << "1a86:7523 - 1-3 1.0" << false;
    // Two adapters without serial numbers in one socket cannot be told apart by anything the
    // system shows: taken as the same board.
    QTest::newRow("no serial, another adapter in the socket") << ch340 << ch340 << true;
    QTest::newRow("other port of a two-port adapter") << "0403:6010 FT2XYZ 1-2 1.0"
                                                      << "0403:6010 FT2XYZ 1-2 1.1" << false;
    QTest::newRow("serial number gone") << ftdi << "0403:6001 - 1-2 1.0" << false;
}

void TestDeviceIdentity::sameBoard()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, same);

    UsbTree tree;
    QVERIFY(tree.isValid());
    tree.plug("ttyUSB0", adapter(before));
    const auto first = tree.identify("ttyUSB0");
    QVERIFY(first && first->usb);
    QCOMPARE(first->usb->serial, adapter(before).serial);
    tree.unplug("ttyUSB0");
    QVERIFY(!tree.identify("ttyUSB0"));
    QVERIFY(clockPassed(first->ctimeSec * 1'000'000'000 + first->ctimeNsec));
    tree.plug("ttyUSB0", adapter(after));
    const auto second = tree.identify("ttyUSB0");
    QVERIFY(second && second->usb);
    QCOMPARE(tervalo::sameBoard(*first, *second), same);
    // As another run finds it in the state file.
    const auto recorded = tervalo::parseDeviceRecord(tervalo::deviceRecord(*first));
    QCOMPARE(recorded, first);
    QCOMPARE(tervalo::sameBoard(*recorded, *second), same);
    // The words name both.
    const std::string words = tervalo::describeDevice(*second);
    QVERIFY2(words.find(adapter(after).ids) != std::string::npos &&
                 words.find("socket " + adapter(after).socket) != std::string::npos,
             words.c_str());
}

void TestDeviceIdentity::nodeMadeAnew()
{
    // Not on USB (a pseudo-terminal, a built-in UART): the node alone tells it, and one made
    // anew under the same name is another device.
    UsbTree tree;
    QVERIFY(tree.isValid());
    fs::create_directories(tree.dev / "pts");
    std::ofstream(tree.dev / "pts" / "3").put('\0');
    const auto first = tervalo::identifyDevice(tree.dev / "pts" / "3", tree.sys);
    QVERIFY(first && !first->usb);
    const auto again = tervalo::identifyDevice(tree.dev / "pts" / "3", tree.sys);
    QVERIFY(again && tervalo::sameBoard(*first, *again));
    fs::remove(tree.dev / "pts" / "3");
    QVERIFY(clockPassed(first->ctimeSec * 1'000'000'000 + first->ctimeNsec));
    std::ofstream(tree.dev / "pts" / "3").put('\0');
    const auto made = tervalo::identifyDevice(tree.dev / "pts" / "3", tree.sys);
    QVERIFY(made);
    QVERIFY(!tervalo::sameBoard(*first, *made));
    // A node that only has a tty's name is not that tty: the tree's number must agree.
    tree.plug("ttyUSB0", adapter(QStringLiteral("0403:6001 A50285BI 1-2 1.0")));
    std::ofstream(tree.sys / "class" / "tty" / "ttyUSB0" / "dev") << "188:0\n";
    const auto named = tree.identify("ttyUSB0");
    QVERIFY(named && !named->usb);
}

void TestDeviceIdentity::record_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("valid");
    QTest::newRow("node") << "device 34816 1734530000.5" << true;
    QTest::newRow("usb with serial")
        << "device 48640 1734530000.123456789 usb 0403:6001 1-1.2 1.0 serial=A5%20B" << true;
    QTest::newRow("usb without serial") << "device 48640 1.0 usb 1a86:7523 1-2 1.0" << true;
    QTest::newRow("no time") << "device 48640" << false;
    QTest::newRow("nanoseconds too many") << "device 1 1.1000000000" << false;
    QTest::newRow("bad ids") << "device 1 1.0 usb 0403-6001 1-2 1.0" << false;
    QTest::newRow("bad escape") << "device 1 1.0 usb 0403:6001 1-2 1.0 serial=%4" << false;
    QTest::newRow("empty serial") << "device 1 1.0 usb 0403:6001 1-2 1.0 serial=" << false;
    QTest::newRow("other word") << "state on off" << false;
}

void TestDeviceIdentity::record()
{
    QFETCH(QString, line);
    QFETCH(bool, valid);
    const auto parsed = tervalo::parseDeviceRecord(line.toStdString());
    QCOMPARE(parsed.has_value(), valid);
    if (parsed)
        QCOMPARE(QString::fromStdString(tervalo::deviceRecord(*parsed)), line);
}

void TestDeviceIdentity::controllingTerminalInTable()
{
    // /proc/<pid>/stat: the command in parentheses may hold blanks and parentheses; tty_nr is
    // the seventh field, major in bits 8 to 15, minor in bits 0 to 7 and 20 to 31.
    QTemporaryDir proc;
    QVERIFY(proc.isValid());
    const fs::path root = proc.path().toStdString();
    const auto process = [&](const char *pid, const std::string &stat) {
        fs::create_directories(root / pid);
        std::ofstream(root / pid / "stat") << stat << '\n';
    };
    process("1", "1 (init) S 0 1 1 0 -1 4194560 0");
    process("200", "200 (a (b) c) S 1 200 200 " + std::to_string(136 << 8 | 3) + " 200 0");
    process("300", "300 (big) S 1 300 300 " + std::to_string((136 << 8) | 4 | (1 << 20)) + " 0");
    process("self", "garbage");
    const auto rdev = [](unsigned major, unsigned minor) {
        return std::uint64_t(makedev(major, minor));
    };
    QVERIFY(tervalo::isControllingTerminal(rdev(136, 3), root));
    QVERIFY(tervalo::isControllingTerminal(rdev(136, 260), root));
    QVERIFY(!tervalo::isControllingTerminal(rdev(136, 5), root));
    QVERIFY(!tervalo::isControllingTerminal(rdev(188, 0), root));
}

void TestDeviceIdentity::reopeningRefusesAnotherDevice()
{
    ConfigDir config;
    auto first = std::make_unique<Terminal>();
    QVERIFY(config.isValid() && first->master >= 0);
    const QString path = first->path;
    // The port names the terminal through a link of the user's own that stays as it is.
    QTemporaryDir links;
    const QString board = links.path() + QStringLiteral("/board");
    QVERIFY(QFile::link(path, board));
    QVERIFY(config.mapPort(101, board));
    tervalo::MSComm comm(tervalo::PortMap(config.path().toStdString(), "/dev"));
    QVERIFY(!comm.setCommPort(101));
    QVERIFY(!comm.setPortOpen(true));
    const auto opened = comm.openIdentity();
    QVERIFY(opened && !opened->usb);
    QVERIFY(!comm.setPortOpen(false));

    // Gone, and its number given to a newcomer's terminal.
    first.reset();
    QVERIFY(clockPassed(opened->ctimeSec * 1'000'000'000 + opened->ctimeNsec));
    auto newcomer = Terminal::named(path);
    if (!newcomer)
        QSKIP("another program keeps taking the pseudo-terminal number; nothing to test");
    const tcflag_t before = newcomer->localFlags();
    QVERIFY(before & ICANON);
    const tervalo::Fault refused = comm.setPortOpen(true);
    QVERIFY(refused);
    QCOMPARE(refused->number, tervalo::errc::AnotherDevice);
    QVERIFY2(QString::fromStdString(refused->description)
                 .contains(QStringLiteral("now names another device")),
             refused->description.c_str());
    QVERIFY(!comm.PortOpen());
    QVERIFY(comm.deviceRefused());
    // Nothing written, its settings as they were.
    QCOMPARE(newcomer->pending(), QByteArray());
    QCOMPARE(newcomer->localFlags(), before);
    // Refused again at every try, until it is accepted.
    QCOMPARE(comm.setPortOpen(true)->number, tervalo::errc::AnotherDevice);
    QVERIFY(comm.acceptRefusedDevice());
    QVERIFY(!comm.setPortOpen(true));
    QVERIFY(comm.PortOpen());
}

void TestDeviceIdentity::earlierRunsRecord()
{
    ConfigDir config;
    Terminal recorded;
    Terminal now;
    QVERIFY(config.isValid() && recorded.master >= 0 && now.master >= 0);
    const auto old = tervalo::identifyDevice(recorded.path.toStdString());
    QVERIFY(old);
    QTemporaryDir links;
    const QString board = links.path() + QStringLiteral("/board");
    QVERIFY(QFile::link(now.path, board));
    QVERIFY(config.mapPort(101, board));
    QVERIFY(clockPassed(coarseNow()));

    struct Case
    {
        const char *what;
        std::optional<tervalo::RecordedDevice> record;
        bool accept;
        std::int32_t expected;
    };
    const tervalo::RecordedDevice other{*old, coarseNow()};
    const tervalo::RecordedDevice same{*tervalo::identifyDevice(now.path.toStdString()),
                                       coarseNow()};
    for (const Case &c :
         {Case{"nothing recorded", std::nullopt, false, 0},
          Case{"this device recorded", same, false, 0},
          Case{"another device recorded", other, false, tervalo::errc::AnotherDevice},
          Case{"another device, accepted", other, true, 0}}) {
        tervalo::MSComm comm(tervalo::PortMap(config.path().toStdString(), "/dev"));
        comm.setDeviceRecords([&c](const std::string &) { return c.record; });
        comm.setAcceptHint(QStringLiteral("accept it"));
        if (c.accept)
            comm.acceptNextDevice();
        QVERIFY(!comm.setCommPort(101));
        const tervalo::Fault fault = comm.setPortOpen(true);
        QVERIFY2(fault.value_or(tervalo::RuntimeError{}).number == c.expected, c.what);
        if (fault) {
            const QString text = QString::fromStdString(fault->description);
            QVERIFY2(text.contains(QStringLiteral("than the one Tervalo last used")) &&
                         text.endsWith(QStringLiteral(". accept it")),
                     fault->description.c_str());
            QCOMPARE(now.pending(), QByteArray());
        }
    }
    // Pointing the port-map entry at the device anew, after the record, names it for the port.
    QVERIFY(clockPassed(other.recordedAt));
    QVERIFY(config.mapPort(101, now.path));
    tervalo::MSComm comm(tervalo::PortMap(config.path().toStdString(), "/dev"));
    comm.setDeviceRecords([&other](const std::string &) { return other; });
    QVERIFY(!comm.setCommPort(101));
    QVERIFY(!comm.setPortOpen(true));
}

void TestDeviceIdentity::controllingTerminalNotOpened()
{
    ConfigDir config;
    Terminal terminal;
    QVERIFY(config.isValid() && terminal.master >= 0);
    QVERIFY(config.mapPort(101, terminal.path));
    const QByteArray path = QFile::encodeName(terminal.path);
    // A session of its own whose controlling terminal it is, as a login's shell has it.
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::setsid();
        const int fd = ::open(path.constData(), O_RDWR); // no O_NOCTTY: it becomes the session's
        const char done = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    const auto end = qScopeGuard([&] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
    });
    char done = 0;
    QCOMPARE(::read(ready[0], &done, 1), ssize_t(1));
    QCOMPARE(done, '1');

    tervalo::MSComm comm(tervalo::PortMap(config.path().toStdString(), "/dev"));
    comm.acceptNextDevice(); // accepting does not let it through either
    QVERIFY(!comm.setCommPort(101));
    const tervalo::Fault fault = comm.setPortOpen(true);
    QVERIFY(fault);
    QCOMPARE(fault->number, tervalo::errc::ControllingTerminal);
    QVERIFY(!comm.PortOpen());
    QCOMPARE(terminal.pending(), QByteArray());
}

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
