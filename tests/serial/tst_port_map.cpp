// SPDX-License-Identifier: MIT
// Port numbers to devices and back: the per-user port map, the fixed scheme, and nothing else.
#include "config_dir.h"
#include "port_map.h"
#include "pseudo_terminal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tervalo;

// Checks the mapping in both directions, from a number to a device path and from a path back to
// its number. Each map test builds its own PortMap from a configuration folder and a device
// folder; temporary folders, a made-up path and a pseudo terminal take the place of the real ones,
// so the machine's own ports don't matter. The last test works on the process environment instead
// and puts the saved value back at its end.
class TestPortMap : public QObject
{
    Q_OBJECT
private slots:
    void fixedScheme_data();
    void fixedScheme();
    void mapEntryWinsOverFixedScheme();
    void mapEntryToRealDeviceNamesItsPort();
    void onlyExactEntryNamesCount();
    void userConfigDirFollowsXdg();
};

void TestPortMap::fixedScheme_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("device"); // "" for none
    // Rows sit at both ends of each range of 32: 1 to 32 give ttyS, 33 to 64 ttyUSB, 65 to 96
    // ttyACM. The suffix counts from the start of its range, so 64 gives 64 - 33 = 31.
    QTest::newRow("0") << 0 << "";
    QTest::newRow("1") << 1 << "ttyS0";
    QTest::newRow("32") << 32 << "ttyS31";
    QTest::newRow("33") << 33 << "ttyUSB0";
    QTest::newRow("64") << 64 << "ttyUSB31";
    QTest::newRow("65") << 65 << "ttyACM0";
    QTest::newRow("96") << 96 << "ttyACM31";
    QTest::newRow("97") << 97 << "";
    QTest::newRow("255") << 255 << "";
    QTest::newRow("256") << 256 << "";
    QTest::newRow("-1") << -1 << "";
}

void TestPortMap::fixedScheme()
{
    QFETCH(int, port);
    QFETCH(QString, device);
    QTemporaryDir dev;
    // The device folder is empty, so a path found here shows that deviceFor doesn't need the
    // device to exist.
    const PortMap map("", dev.path().toStdString());
    const auto found = map.deviceFor(port);
    QCOMPARE(found.has_value(), !device.isEmpty());
    if (found) {
        QCOMPARE(QString::fromStdString(found->string()), dev.path() + "/" + device);
        // Back from the device to the number.
        QCOMPARE(map.portFor(*found), port);
    }
}

void TestPortMap::mapEntryWinsOverFixedScheme()
{
    ConfigDir config;
    QTemporaryDir dev;
    QFile usb0(dev.path() + "/ttyUSB0");
    QVERIFY(usb0.open(QIODevice::WriteOnly));
    QVERIFY(config.mapPort(5, usb0.fileName()));
    const PortMap map(config.path().toStdString(), dev.path().toStdString());
    // The answer is the path of the map entry itself, not of the file it points to.
    QCOMPARE(QString::fromStdString(map.deviceFor(5)->string()), config.portMapDir() + "/COM5");
    // By the fixed scheme ttyUSB0 is 33, so 5 can come only from the entry.
    QCOMPARE(map.portFor(usb0.fileName().toStdString()), 5);
    // Added after the map was built and still found, so entries are looked up at the call.
    QVERIFY(config.mapPort(33, dev.path() + "/elsewhere")); // a map entry for 33 wins too
    QCOMPARE(QString::fromStdString(map.deviceFor(33)->string()), config.portMapDir() + "/COM33");
}

void TestPortMap::mapEntryToRealDeviceNamesItsPort()
{
    // Device files are compared by identity, not by name.
    ConfigDir config;
    Pty pty;
    QVERIFY(config.mapPort(12, pty.slavePath()));
    // With no such device folder, the fixed scheme can't supply the 12.
    const PortMap map(config.path().toStdString(), "/nonexistent-tervalo-dev");
    QCOMPARE(map.portFor(pty.slavePath().toStdString()), 12);
}

void TestPortMap::onlyExactEntryNamesCount()
{
    ConfigDir config;
    Pty pty;
    QVERIFY(QDir().mkpath(config.portMapDir()));
    // A leading zero, lower case, a trailing blank and number 0 each miss the exact form.
    for (const char *name : {"COM05", "com6", "COM7 ", "COM0"})
        QVERIFY(QFile::link(pty.slavePath(), config.portMapDir() + "/" + QLatin1String(name)));
    const PortMap map(config.path().toStdString(), "/nonexistent-tervalo-dev");
    for (int port : {5, 6, 7}) // the fixed scheme answers, not the odd entries
        QVERIFY(map.deviceFor(port)->string().starts_with("/nonexistent-tervalo-dev/ttyS"));
    QCOMPARE(map.portFor(pty.slavePath().toStdString()), 0);
}

void TestPortMap::userConfigDirFollowsXdg()
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/some/where");
    QCOMPARE(QString::fromStdString(userConfigDir().string()), QStringLiteral("/some/where"));
    // A relative path doesn't count, and the folder falls back to .config under HOME.
    qputenv("XDG_CONFIG_HOME", "relative/ignored");
    QCOMPARE(QString::fromStdString(userConfigDir().string()),
             QString::fromLocal8Bit(qgetenv("HOME")) + "/.config");
    qputenv("XDG_CONFIG_HOME", saved);
}

QTEST_GUILESS_MAIN(TestPortMap)
#include "tst_port_map.moc"
