// SPDX-License-Identifier: MIT
// tervalo-mqtt at start, as a whole program against a Mosquitto of the test's own and the relay
// board simulator (and once the libmodbus board): the states restored with --at-start restore
// after a stop or a kill (never a pulse's "on", never the broker's retained states, a file that
// cannot be believed taken for none), a board that comes later, and the relay rules it starts
// with: names in the discovery configs, the rules the window stored.

#include "timed_rig.h"
#ifdef TERVALO_TEST_MODBUS_BOARD
#include "modbus_board_rig.h"
#endif

#include <QJsonDocument>
#include <QJsonObject>

using namespace timed;

class TestMqttRestore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void namesInDiscovery();
    void rulesFromTheStore();
    void restoreAtStart_data();
    void restoreAtStart();
    void restoreOnceTheBoardIsThere();
    void restoreOnAModbusBoard();
};

void TestMqttRestore::init()
{
#ifndef RELAY_SIM
    QSKIP("the relay board simulator is not built");
#endif
}

// The relays' names are the switches' names in Home Assistant, with a default_entity_id of their
// own; a relay renamed keeps its unique_id, and one whose name is gone is "Relay N" again.
void TestMqttRestore::namesInDiscovery()
{
    TimedRig rig;
    QVERIFY(rig.start());
    QVERIFY2(rig.startBridge({"--rules", "1 name=pump; 3 name=Garden.Door pulse=2s"}),
             rig.errors().constData());
    const auto config = [&](int relay, std::size_t from) {
        const auto message = rig.probe->waitFor(
            [&](const Received &m) { return m.topic == configTopic(relay); }, kWaitMs, from);
        return message ? QJsonDocument::fromJson(message->payload).object() : QJsonObject();
    };
    QJsonObject pump = config(1, 0);
    QCOMPARE(pump.value("name").toString(), QStringLiteral("pump"));
    QCOMPARE(pump.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_rig_port5_pump"));
    QCOMPARE(pump.value("unique_id").toString(), QStringLiteral("tervalo_rig_port5_relay1"));
    QJsonObject door = config(3, 0);
    QCOMPARE(door.value("name").toString(), QStringLiteral("Garden.Door"));
    QCOMPARE(door.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_rig_port5_garden_door"));
    const QJsonObject plain = config(2, 0);
    QCOMPARE(plain.value("name").toString(), QStringLiteral("Relay 2"));
    QVERIFY(!plain.contains("default_entity_id"));
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(!config(relay, 0).contains("object_id"));
    QCOMPARE(rig.stopBridge(), 0);

    // Renamed in the configuration file.
    QTemporaryDir dir;
    QFile file(dir.filePath("mqtt-5.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("rules = 1 name=well\nrules = 2 name=fan\n");
    file.close();
    const std::size_t from = rig.probe->count();
    QVERIFY2(rig.startBridge({"--config", file.fileName()}), rig.errors().constData());
    pump = config(1, from);
    QCOMPARE(pump.value("name").toString(), QStringLiteral("well"));
    QCOMPARE(pump.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_rig_port5_well"));
    QCOMPARE(pump.value("unique_id").toString(), QStringLiteral("tervalo_rig_port5_relay1"));
    QCOMPARE(config(2, from).value("name").toString(), QStringLiteral("fan"));
    door = config(3, from);
    QCOMPARE(door.value("name").toString(), QStringLiteral("Relay 3"));
    QVERIFY(!door.contains("default_entity_id"));
    QCOMPARE(door.value("unique_id").toString(), QStringLiteral("tervalo_rig_port5_relay3"));
    QCOMPARE(rig.stopBridge(), 0);
}

// Given no rules of its own, the bridge keeps the ones the window stored for the port; stored
// rules that cannot be read keep it from starting, before the board or the broker is touched.
void TestMqttRestore::rulesFromTheStore()
{
    TimedRig rig;
    QVERIFY(rig.start());
    rig.storeRules(QStringLiteral("2 name=fan longest=500ms"));
    QVERIFY2(rig.startBridge(), rig.errors().constData());
    const auto fan =
        rig.probe->waitFor([](const Received &m) { return m.topic == configTopic(2); }, kWaitMs);
    QVERIFY(fan);
    QCOMPARE(QJsonDocument::fromJson(fan->payload).object().value("name").toString(),
             QStringLiteral("fan"));
    QVERIFY(rig.publish(2, "ON"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 2 off")));
    QVERIFY(rig.lasted(QStringLiteral("relay 2 on"), QStringLiteral("relay 2 off"), 500));
    QCOMPARE(rig.stopBridge(), 0);
    // Its own replace them.
    QVERIFY2(rig.startBridge({"--rules", "2 name=well"}), rig.errors().constData());
    QVERIFY(rig.logged("relay rules: relay 2 (well)"));
    QCOMPARE(rig.stopBridge(), 0);

    rig.storeRules(QStringLiteral("2 name=fan; 3 name=FAN"));
    const qsizetype before = rig.settledLines().size();
    rig.bridge.setProcessEnvironment(rig.environment());
    rig.bridge.start(QStringLiteral(MQTT_BINARY),
                     {"--broker", rig.broker.address(), "--port", "5", "--host-name", "rig"});
    QVERIFY(rig.bridge.waitForFinished(kWaitMs));
    QCOMPARE(rig.bridge.exitCode(), 1);
    const QByteArray said = rig.bridge.readAllStandardError();
    QVERIFY2(said.contains("8072 The relay rules stored for port 5 (\"Relee5\" in ") &&
                 said.contains("rule 2 ('3 name=FAN'): the name 'FAN' is relay 2's already"),
             said.constData());
    QCOMPARE(rig.settledLines().size(), before);
}

void TestMqttRestore::restoreAtStart_data()
{
    QTest::addColumn<Commands>("commands");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QByteArray>("saved"); // the file's first line once they are published
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("atStop");
    QTest::addColumn<QByteArray>("file"); // written over the bridge's own before the restart
    QTest::addColumn<QStringList>("restored");
    QTest::addColumn<QString>("said"); // a part of the log at the restart

    const QByteArray allOff = "state off off off off off off off off\n";
    const QByteArray twoOn = "state off on off off off off off off\n";
    const QStringList twoRestored{"relay 1 off", "relay 3 off", "relay 4 off", "relay 5 off",
                                  "relay 6 off", "relay 7 off", "relay 8 off", "relay 2 on"};
    QTest::newRow("as published")
        << Commands{{2, "ON"}, {4, "ON"}, {4, "OFF"}, {7, "ON"}} << QString()
        << QByteArray("state off on off off off off on off\n") << int(SIGTERM) << QStringList{}
        << QByteArray() << QStringList{"relay 1 off", "relay 3 off", "relay 4 off", "relay 5 off",
                                       "relay 6 off", "relay 8 off", "relay 2 on",  "relay 7 on"}
        << "restoring the relays as last published: 2, 7 on, the others off";
    QTest::newRow("a pulse's on is not restored")
        << Commands{{3, R"({"state":"ON","for":60})"}, {2, "ON"}} << QString() << twoOn
        << int(SIGTERM) << QStringList{"relay 3 off"} << QByteArray() << twoRestored
        << "2 on, the others off";
    QTest::newRow("nor when the bridge was killed")
        << Commands{{3, R"({"state":"ON","for":60})"}, {2, "ON"}} << QString() << twoOn
        << int(SIGKILL) << QStringList{} << QByteArray() << twoRestored << "2 on, the others off";
    QTest::newRow("a power cycle stays off")
        << Commands{{5, "ON"}, {5, R"({"state":"OFF","for":60})"}} << QString() << allOff
        << int(SIGTERM) << QStringList{} << QByteArray() << QStringList{"all relays off"} << "";
    QTest::newRow("a relay under a longest on-time, killed")
        << Commands{{5, "ON"}, {6, "ON"}} << QStringLiteral("5 longest=1h")
        << QByteArray("state off off off off off on off off\n") << int(SIGKILL) << QStringList{}
        << QByteArray() << QStringList{"relay 1 off", "relay 2 off", "relay 3 off", "relay 4 off",
                                       "relay 5 off", "relay 7 off", "relay 8 off", "relay 6 on"}
        << "6 on, the others off";
    QTest::newRow("a group with two on, rules changed")
        << Commands{} << QStringLiteral("group 1,2") << allOff << int(SIGTERM) << QStringList{}
        << QByteArray("state on on off off off off off on\n")
        << QStringList{"relay 1 off", "relay 2 off", "relay 3 off", "relay 4 off",
                       "relay 5 off", "relay 6 off", "relay 7 off", "relay 8 on"}
        << "relays 1,2 are an interlock group, and more than one was on";
    QTest::newRow("a corrupt file: all off, said once")
        << Commands{{2, "ON"}} << QString() << twoOn << int(SIGTERM) << QStringList{}
        << QByteArray("state on \x01\n") << QStringList{"all relays off"}
        << "cannot be used: its first line is not";
    QTest::newRow("a link: all off")
        << Commands{{2, "ON"}} << QString() << twoOn << int(SIGTERM) << QStringList{}
        << QByteArray("link") << QStringList{"all relays off"}
        << "is a link, not a file of the bridge's own";
}

// The states last published come back when the bridge starts again with --at-start restore, from
// its own file, never the broker's; what was on only for a while comes back off.
void TestMqttRestore::restoreAtStart()
{
    QFETCH(Commands, commands);
    QFETCH(QString, rules);
    QFETCH(QByteArray, saved);
    QFETCH(int, signal);
    QFETCH(QStringList, atStop);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, restored);
    QFETCH(QString, said);
    TimedRig rig;
    QVERIFY(rig.start());
    QStringList args{"--at-start", "restore", "--state-folder", rig.stateFolder()};
    if (!rules.isEmpty())
        args << "--rules" << rules;
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    // Nothing to restore the first time: all off.
    QCOMPARE(rig.settledLines(), QStringList{"all relays off"});
    QVERIFY2(rig.logged("no states to restore yet"), rig.errors().constData());
    for (const auto &[relay, payload] : commands)
        QVERIFY(rig.publish(relay, payload));
    // In the file once published, however the bridge ends (each row's commands are such that
    // what the file must hold at their end is none of what it held before).
    const auto firstLine = [&] {
        QFile current(rig.restoreFile());
        return current.open(QIODevice::ReadOnly) ? current.readLine() : QByteArray();
    };
    QVERIFY2(waitUntil([&] { return firstLine() == saved; }, kWaitMs), firstLine().constData());
    const qsizetype before = rig.settledLines().size();
    QCOMPARE(rig.stopBridge(signal), signal == SIGKILL ? -1 : 0);
    // Nothing of the stop but the offs owed.
    QCOMPARE(rig.settledLines().mid(before), atStop);
    if (file == "link") {
        QVERIFY(QFile::rename(rig.restoreFile(), rig.restoreFile() + QStringLiteral(".real")));
        QVERIFY(QFile::link(rig.restoreFile() + QStringLiteral(".real"), rig.restoreFile()));
    } else if (!file.isEmpty()) {
        QFile over(rig.restoreFile());
        QVERIFY(over.open(QIODevice::WriteOnly));
        over.write(file);
    }
    // The broker's retained states say otherwise: the bridge never believes them.
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(rig.probe->publish(stateTopic(relay), "ON", true));
    QVERIFY(waitUntil(
        [&] {
            for (int relay = 1; relay <= 8; ++relay) {
                if (rig.last(stateTopic(relay)) != "ON")
                    return false;
            }
            return true;
        },
        kWaitMs));

    const std::size_t from = rig.probe->count();
    const qsizetype again = rig.settledLines().size();
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    QCOMPARE(rig.settledLines().mid(again), restored);
    if (!said.isEmpty())
        QVERIFY2(rig.logged(said.toUtf8()), rig.errors().constData());
    QCOMPARE(rig.errors().count("cannot be used"), file.startsWith("state on \x01") ? 1 : 0);
    for (int relay = 1; relay <= 8; ++relay) {
        const QByteArray state =
            restored.contains(QStringLiteral("relay %1 on").arg(relay)) ? "ON" : "OFF";
        QVERIFY2(waitUntil([&] { return rig.last(stateTopic(relay), from) == state; }, kWaitMs),
                 qPrintable(stateTopic(relay)));
    }
    QCOMPARE(rig.stopBridge(), 0);
}

// A board that is not there when the bridge starts gets its relays restored once it is, and the
// file is not written over meanwhile.
void TestMqttRestore::restoreOnceTheBoardIsThere()
{
    TimedRig rig;
    QVERIFY(rig.start(QStringLiteral("ff"), false));
    QVERIFY(QDir().mkpath(rig.stateFolder()));
    const QByteArray states = "state off on off off off on off off\n";
    QFile file(rig.restoreFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(states + "written 2026-12-18T14:30:10.123Z\n");
    file.close();
    const std::size_t from = rig.probe->count();
    rig.bridge.setProcessEnvironment(rig.environment());
    rig.bridge.start(QStringLiteral(MQTT_BINARY),
                     {"--broker", rig.broker.address(), "--port", "5", "--host-name", "rig",
                      "--at-start", "restore", "--state-folder", rig.stateFolder()});
    QVERIFY(rig.probe->waitFor(topic("board/availability"), "offline", kWaitMs, from));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), states);
    file.close();
    QVERIFY(rig.mapBoard());
    QVERIFY(rig.probe->waitFor(topic("board/availability"), "online", kWaitMs, from));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 6 on")));
    QCOMPARE(rig.settledLines(),
             (QStringList{"relay 1 off", "relay 3 off", "relay 4 off", "relay 5 off", "relay 7 off",
                          "relay 8 off", "relay 2 on", "relay 6 on"}));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(6), from) == "ON"; }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), states);
}

// The same against a Modbus board played by libmodbus: what the board lost (a power cut) comes
// back as last published.
void TestMqttRestore::restoreOnAModbusBoard()
{
#ifndef TERVALO_TEST_MODBUS_BOARD
    QSKIP("the libmodbus board is not built");
#else
    ModbusBoardRig board({"--coils", "8"});
    QVERIFY(board.isValid());
    TimedRig rig;
    QVERIFY(rig.startWithDevice(board.devicePath()));
    QTemporaryDir state;
    const QStringList args{"--board", "modbus",         "--at-start",
                           "restore", "--state-folder", state.path()};
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    QVERIFY(board.waitForState(QStringLiteral("coils 00000000")));
    QVERIFY(rig.publish(2, "ON"));
    QVERIFY(rig.publish(5, "ON"));
    QVERIFY(rig.publish(7, R"({"state":"ON","for":3600})"));
    QVERIFY(board.waitForState(QStringLiteral("coils 01001010")));
    QCOMPARE(rig.stopBridge(), 0);
    // The stop writes the pulse's off alone.
    QVERIFY(board.waitForState(QStringLiteral("coils 01001000")));
    // The board loses its coils.
    for (const int coil : {2, 5})
        board.command(QStringLiteral("set %1 0").arg(coil));
    QVERIFY(board.waitForState(QStringLiteral("coils 00000000")));
    const std::size_t from = rig.probe->count();
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    QVERIFY2(board.waitForState(QStringLiteral("coils 01001000")), rig.errors() + board.output());
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(2), from) == "ON"; }, kWaitMs));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(7), from) == "OFF"; }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
#endif
}

QTEST_GUILESS_MAIN(TestMqttRestore)
#include "tst_mqtt_restore.moc"
