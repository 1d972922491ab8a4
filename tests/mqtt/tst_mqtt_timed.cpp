// SPDX-License-Identifier: MIT
// tervalo-mqtt keeping time, as a whole program against a Mosquitto of the test's own and the
// relay board simulator (whose log stamps every line the board took): timed commands from the
// broker and from a tervalo-switch it serves, a newer command cancelling the pending half, the
// longest on-time that any "on" ends at and publishes OFF, interlocks through MQTT and what its
// watchers hear, pulses too short for the board, a hostile client's payloads, and the stop with a
// pending half.

#include "endpoint_requester.h"
#include "timed_rig.h"

#include <QFileInfo>

using namespace timed;

class TestMqttTimed : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void timedCommand_data();
    void timedCommand();
    void newerCommandCancels_data();
    void newerCommandCancels();
    void longestOnTime_data();
    void longestOnTime();
    void repeatedOnKeepsTheClock();
    void leftOnUnderALimit();
    void interlock();
    void watchersHearTheKeepersLines();
    void pulseTooShortForTheBoard_data();
    void pulseTooShortForTheBoard();
    void hostileClient();
    void stopWithAPendingHalf_data();
    void stopWithAPendingHalf();
};

void TestMqttTimed::init()
{
#ifndef RELAY_SIM
    QSKIP("the relay board simulator is not built");
#endif
}

void TestMqttTimed::timedCommand_data()
{
    QTest::addColumn<int>("relay");
    QTest::addColumn<QByteArray>("payload"); // empty: tervalo-switch sends `args`
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<int>("ms");
    QTest::addColumn<QList<QByteArray>>("states"); // relay's (relay 1's for all) after the start

    QTest::newRow("on for seconds")
        << 3 << QByteArray(R"({"state":"ON","for":0.6})") << QStringList{}
        << QStringList{"relay 3 on", "relay 3 off"} << 600 << QList<QByteArray>{"ON", "OFF"};
    QTest::newRow("a power cycle, for a duration")
        << 4 << QByteArray(R"({"state":"OFF","for":"700ms"})") << QStringList{}
        << QStringList{"relay 4 off", "relay 4 on"} << 700 << QList<QByteArray>{"OFF", "ON"};
    QTest::newRow("all relays") << 0 << QByteArray(R"({"for":0.5,"state":"on"})") << QStringList{}
                                << QStringList{"all relays on", "all relays off"} << 500
                                << QList<QByteArray>{"ON", "OFF"};
    QTest::newRow("from a program it serves")
        << 2 << QByteArray() << QStringList{"2", "on", "600ms"}
        << QStringList{"relay 2 on", "relay 2 off"} << 600 << QList<QByteArray>{"ON", "OFF"};
}

// A timed command's first half goes out at once and its second no sooner than asked, from the
// bridge itself; both are published, whoever asked.
void TestMqttTimed::timedCommand()
{
    QFETCH(int, relay);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, args);
    QFETCH(QStringList, told);
    QFETCH(int, ms);
    QFETCH(QList<QByteArray>, states);
    START(rig);
    const std::size_t from = rig.probe->count();
    if (payload.isEmpty()) {
        int status = -1;
        const QString said = rig.runSwitch(args, &status);
        // Its ok is the first half's: it does not stay for the second.
        QVERIFY2(status == 0, qPrintable(said));
    } else {
        QVERIFY(rig.publish(relay, payload));
    }
    QVERIFY(rig.boardTakes(told[1], 1));
    QCOMPARE(rig.settledLines().mid(1), told);
    // The start's own all off comes first.
    QVERIFY(
        rig.lasted(told[0], told[1], ms, 1, told[1] == QLatin1String("all relays off") ? 2 : 1));
    const int shown = relay == 0 ? 1 : relay;
    QVERIFY(waitUntil([&] { return rig.all(stateTopic(shown), from) == states; }, kWaitMs));
    if (relay == 0)
        QVERIFY(waitUntil([&] { return rig.all(stateTopic(8), from) == states; }, kWaitMs));
    QVERIFY2(rig.logged("the second half of a timed line"), rig.errors().constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqttTimed::newerCommandCancels_data()
{
    QTest::addColumn<Commands>("commands"); // relay, payload
    QTest::addColumn<QStringList>("told");  // before the clock's lines

    QTest::newRow("off at once") << Commands{{3, R"({"state":"ON","for":0.6})"}, {3, "OFF"}}
                                 << QStringList{"relay 3 on", "relay 3 off"};
    QTest::newRow("on again: it stays on")
        << Commands{{3, R"({"state":"ON","for":0.6})"}, {3, "ON"}}
        << QStringList{"relay 3 on", "relay 3 on"};
    QTest::newRow("a power cycle ended by an off")
        << Commands{{3, R"({"state":"OFF","for":0.6})"}, {3, "OFF"}}
        << QStringList{"relay 3 off", "relay 3 off"};
    QTest::newRow("all off cancels every pending half")
        << Commands{{3, R"({"state":"ON","for":0.6})"},
                    {4, R"({"state":"OFF","for":0.6})"},
                    {0, "OFF"}}
        << QStringList{"relay 3 on", "relay 4 off", "all relays off"};
    QTest::newRow("another relay's line cancels nothing")
        << Commands{{3, R"({"state":"ON","for":0.6})"}, {4, "ON"}}
        << QStringList{"relay 3 on", "relay 4 on", "relay 3 off"};
    QTest::newRow("a newer timed line: its own time")
        << Commands{{3, R"({"state":"ON","for":60})"}, {3, R"({"state":"ON","for":0.3})"}}
        << QStringList{"relay 3 on", "relay 3 on", "relay 3 off"};
}

// A newer command for the relay cancels its pending half; a timed line of the test's own, asked
// after the commands and longer than theirs, is the clock: once its second half is out, a half
// that had not been cancelled would have been out before it.
void TestMqttTimed::newerCommandCancels()
{
    QFETCH(Commands, commands);
    QFETCH(QStringList, told);
    START(rig);
    const std::size_t from = rig.probe->count();
    for (const auto &[relay, payload] : commands)
        QVERIFY(rig.publish(relay, payload));
    QVERIFY(rig.boardTakes(told.last(), 1, told.mid(0).count(told.last())));
    QVERIFY(rig.publish(6, R"({"state":"ON","for":1.2})"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 6 off"), 1));
    QCOMPARE(rig.settledLines().mid(1), (told + QStringList{"relay 6 on", "relay 6 off"}));
    // What was published follows the board.
    const QByteArray lastState = told.last().endsWith(QLatin1String(" on")) ? "ON" : "OFF";
    const int relay = told.last().startsWith(QLatin1String("all")) ? 3 : commands.first().first;
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(relay), from) == lastState; }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqttTimed::longestOnTime_data()
{
    QTest::addColumn<QByteArray>("payload"); // empty: tervalo-switch 3 on
    QTest::newRow("a plain ON") << QByteArray("ON");
    QTest::newRow("a longer timed ON ends at it") << QByteArray(R"({"state":"ON","for":3600})");
    QTest::newRow("ON from a program it serves") << QByteArray();
}

// Any "on" goes off after the relay's longest on-time, whoever sent it, and OFF is published.
void TestMqttTimed::longestOnTime()
{
    QFETCH(QByteArray, payload);
    START(rig, {"--rules", "3 name=pump longest=700ms"});
    const std::size_t from = rig.probe->count();
    if (payload.isEmpty()) {
        int status = -1;
        // Names are each program's own: this one has none.
        const QString said = rig.runSwitch({"3", "on"}, &status);
        QVERIFY2(status == 0, qPrintable(said));
    } else {
        QVERIFY(rig.publish(3, payload));
    }
    QVERIFY(rig.boardTakes(QStringLiteral("relay 3 off"), 1));
    QCOMPARE(rig.settledLines().mid(1), (QStringList{"relay 3 on", "relay 3 off"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 3 on"), QStringLiteral("relay 3 off"), 700));
    QVERIFY(waitUntil(
        [&] {
            return rig.all(stateTopic(3), from) == QList<QByteArray>{"ON", "OFF"};
        },
        kWaitMs));
    QVERIFY2(rig.logged("relay 3 off (255 3 0): its longest on-time is up"),
             rig.errors().constData());
    // The programs it serves are told whose rules hold.
    int status = -1;
    const QString said = rig.runSwitch({"--state"}, &status);
    QVERIFY2(said.contains(QStringLiteral("rules in force: tervalo-mqtt's, the program that holds "
                                          "the device: relay 3 at most 700ms on")),
             qPrintable(said));
    QCOMPARE(rig.stopBridge(), 0);
}

// Another "on" meanwhile does not start the time again. The clocks are timed lines of the test's
// own: relay 6's ends 1.4 s after the second ON went out, later than the limit counted from the
// first (1.5 s after it, 0.6 s before the second), sooner than one counted from the second.
void TestMqttTimed::repeatedOnKeepsTheClock()
{
    START(rig, {"--rules", "3 longest=1500ms"});
    QVERIFY(rig.publish(3, "ON"));
    QVERIFY(rig.publish(7, R"({"state":"ON","for":0.6})"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 7 off"), 1));
    QVERIFY(rig.publish(3, "ON"));
    QVERIFY(rig.publish(6, R"({"state":"ON","for":1.4})"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 6 off"), 1));
    QCOMPARE(rig.settledLines().mid(1),
             (QStringList{"relay 3 on", "relay 7 on", "relay 7 off", "relay 3 on", "relay 6 on",
                          "relay 3 off", "relay 6 off"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 3 on"), QStringLiteral("relay 3 off"), 1500));
    QCOMPARE(rig.stopBridge(), 0);
}

// A relay the last holder left on (its state file says so) counts toward its longest on-time from
// the start of a bridge that keeps the relays: a limit that nobody keeps must not exist.
void TestMqttTimed::leftOnUnderALimit()
{
    TimedRig rig;
    QVERIFY(rig.start());
    QVERIFY2(rig.startBridge({"--keep-relays"}), rig.errors().constData());
    QVERIFY(rig.publish(3, "ON"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 3 on")));
    QCOMPARE(rig.stopBridge(), 0);
    QCOMPARE(rig.settledLines(), QStringList{"relay 3 on"});
    const std::size_t from = rig.probe->count();
    QVERIFY2(rig.startBridge({"--keep-relays", "--rules", "3 longest=600ms"}),
             rig.errors().constData());
    QVERIFY(rig.boardTakes(QStringLiteral("relay 3 off")));
    QCOMPARE(rig.settledLines(), (QStringList{"relay 3 on", "relay 3 off"}));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(3), from) == "OFF"; }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    QCOMPARE(rig.settledLines(), (QStringList{"relay 3 on", "relay 3 off"}));
}

// At most one relay of a group is on, through MQTT as from anyone: the other goes off first, and
// the relay goes on a dead time later; all ON leaves the group as it is.
void TestMqttTimed::interlock()
{
    START(rig, {"--rules", "group 5,6 dead=400ms"});
    const std::size_t from = rig.probe->count();
    QVERIFY(rig.publish(5, "ON"));
    QVERIFY(rig.publish(6, "ON"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 6 on"), 1));
    QCOMPARE(rig.settledLines().mid(1), (QStringList{"relay 5 on", "relay 5 off", "relay 6 on"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 5 off"), QStringLiteral("relay 6 on"), 400));
    QVERIFY(waitUntil(
        [&] {
            return rig.all(stateTopic(5), from) == QList<QByteArray>{"ON", "OFF"};
        },
        kWaitMs));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(6), from) == "ON"; }, kWaitMs));
    // A program it serves keeps the group too.
    int status = -1;
    QString said = rig.runSwitch({"-q", "5", "on"}, &status);
    QVERIFY2(status == 0, qPrintable(said));
    QCOMPARE(rig.settledLines().mid(4), (QStringList{"relay 6 off", "relay 5 on"}));
    QVERIFY(rig.lasted(QStringLiteral("relay 6 off"), QStringLiteral("relay 5 on"), 400, 1, 2));

    const std::size_t allFrom = rig.probe->count();
    QVERIFY(rig.publish(0, "ON"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 8 on"), 6));
    QCOMPARE(rig.settledLines().mid(6), (QStringList{"relay 1 on", "relay 2 on", "relay 3 on",
                                                     "relay 4 on", "relay 7 on", "relay 8 on"}));
    for (const int relay : {1, 2, 3, 4, 7, 8})
        QVERIFY(waitUntil([&] { return rig.last(stateTopic(relay), allFrom) == "ON"; }, kWaitMs));
    QVERIFY(rig.all(stateTopic(6), allFrom).isEmpty());
    QCOMPARE(rig.stopBridge(), 0);
}

// A program that watches the bridge hears every line the keeper writes of its own, as any line:
// an interlock's off, a second half, a longest on-time's off.
void TestMqttTimed::watchersHearTheKeepersLines()
{
    START(rig, {"--rules", "5 longest=900ms; group 1,2"});
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));
    tervalo::endpoint::Requester watcher(QFileInfo(rig.device()).canonicalFilePath());
    watcher.setSharedFolder(QString());
    const bool found = waitUntil([&] { return watcher.connectToHolder(200); }, kWaitMs);
    qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY(found);
    QStringList heard;
    QObject::connect(&watcher, &tervalo::endpoint::Requester::lineSwitched,
                     [&](const tervalo::endpoint::SwitchLine &line) {
                         heard << QStringLiteral("relay %1 %2")
                                      .arg(line.relay)
                                      .arg(line.on ? QStringLiteral("on") : QStringLiteral("off"));
                     });
    bool known = false;
    QObject::connect(&watcher, &tervalo::endpoint::Requester::statesKnown, [&] { known = true; });
    QVERIFY(watcher.watch());
    QVERIFY(waitUntil([&] { return known; }, kWaitMs));
    QVERIFY(rig.publish(3, R"({"state":"ON","for":0.3})"));
    QVERIFY(rig.publish(5, "ON"));
    QVERIFY(rig.publish(1, "ON"));
    QVERIFY(rig.publish(2, "ON"));
    const QStringList expected{"relay 3 on", "relay 5 on",  "relay 1 on", "relay 1 off",
                               "relay 2 on", "relay 3 off", "relay 5 off"};
    QVERIFY2(waitUntil([&] { return heard.size() >= expected.size(); }, kWaitMs),
             qPrintable(heard.join(", ")));
    QCOMPARE(heard, expected);
    QCOMPARE(rig.settledLines().mid(1), expected);
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqttTimed::pulseTooShortForTheBoard_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("relay");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    QTest::newRow("a Modbus board's answer time")
        << "modbus" << 2 << QByteArray(R"({"state":"ON","for":0.2})")
        << "8070 A pulse of 200ms is shorter than the board (modbus) can take: each write is "
           "answered within 500ms, so give at least 500ms; nothing is sent";
    QTest::newRow("an a0 board's all, frame by frame")
        << "a0" << 0 << QByteArray(R"({"state":"ON","for":"50ms"})")
        << "8070 A pulse of 50ms is shorter than the board (a0) can take: its frames go 10ms "
           "apart, one a relay, so give at least 80ms; nothing is sent";
}

// Refused with the board's own reason on the error topic, nothing sent; a long enough one goes.
void TestMqttTimed::pulseTooShortForTheBoard()
{
    QFETCH(QString, board);
    QFETCH(int, relay);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    TimedRig rig;
    QVERIFY(rig.start(board));
    QVERIFY2(rig.startBridge({"--board", board}), rig.errors().constData());
    const std::size_t from = rig.probe->count();
    QVERIFY(rig.publish(relay, payload));
    const auto said = rig.probe->waitFor(
        [](const Received &m) { return m.topic == topic("error"); }, kWaitMs, from);
    QVERIFY(said);
    QCOMPARE(QString::fromUtf8(said->payload), error);
    // Nothing went to the board: a command after it is the only one published.
    QVERIFY(rig.publish(3, R"({"state":"ON","for":"1s"})"));
    QVERIFY(waitUntil(
        [&] {
            return rig.all(stateTopic(3), from) == QList<QByteArray>{"ON", "OFF"};
        },
        kWaitMs));
    for (int other = 1; other <= 8; ++other) {
        if (other != 3)
            QVERIFY2(rig.all(stateTopic(other), from).isEmpty(), qPrintable(stateTopic(other)));
    }
    QCOMPARE(rig.stopBridge(), 0);
}

// A client of the broker that publishes garbage, huge payloads and durations out of range gets
// each refused (the timed ones on the error topic, with why), never more than one error message
// a command, and the bridge goes on as before; the last valid timed command is the one kept.
void TestMqttTimed::hostileClient()
{
    START(rig);
    const qint64 pid = rig.bridge.processId();
    const QList<QByteArray> refused{
        R"({"state":"ON","for":0.01})",
        R"({"state":"ON","for":1e300})",
        R"({"state":"ON","for":-5})",
        R"({"state":"ON","for":"100d"})",
        R"({"state":"ON","for":2.0001})",
        R"({"state":"ON","for":"2"})",
        R"({"state":"ON","relay":1})",
        R"({"state":"ON")",
        R"({"state":["ON"]})",
        QByteArray("{\xff\xfe}", 4),
        QByteArray("{") + QByteArray(126, '['),
    };
    const std::size_t from = rig.probe->count();
    for (int round = 0; round < 20; ++round) {
        for (const QByteArray &payload : refused)
            QVERIFY(rig.publish(1 + round % 7, payload));
        // Past what a command may be: not even copied.
        QVERIFY(
            rig.publish(2, QByteArray("{\"state\":\"ON\",\"for\":") + QByteArray(200, '1') + "}"));
        QVERIFY(rig.publish(3, QByteArray(64 * 1024, '{')));
        QVERIFY(rig.publish(3, R"({"state":"ON","for":86400})"));
    }
    // The bridge is there and keeps its order: a command after the flood comes after it.
    QVERIFY(rig.publish(4, "ON"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 4 on"), 1));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(4), from) == "ON"; }, kWaitMs));
    const QStringList flood = rig.settledLines().mid(1);
    QCOMPARE(flood, QStringList(20, QStringLiteral("relay 3 on")) + QStringList{"relay 4 on"});
    const QList<QByteArray> errors = rig.all(topic("error"), from);
    QVERIFY(!errors.isEmpty());
    QVERIFY(errors.size() <= 20 * refused.size());
    for (const QByteArray &error : errors)
        QVERIFY2(error.startsWith("5 A timed command for relay ") && error.size() < 300,
                 error.constData());
    QCOMPARE(rig.bridge.processId(), pid);
    // The 24 h one is still pending: the stop switches relay 3 off first.
    QCOMPARE(rig.stopBridge(), 0);
    QCOMPARE(rig.settledLines().mid(1 + flood.size()),
             (QStringList{"relay 3 off", "relay 1 off", "all relays off"}));
}

void TestMqttTimed::stopWithAPendingHalf_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("signal");
    QTest::addColumn<Commands>("commands");
    QTest::addColumn<QStringList>("switched"); // tervalo-switch's, after the commands
    QTest::addColumn<QStringList>("before");   // the board's lines after the start's
    QTest::addColumn<QStringList>("atStop");

    const Commands pulse{{3, R"({"state":"ON","for":60})"}};
    const QStringList shutDown{"relay 3 off", "relay 1 off", "all relays off"};
    QTest::newRow("SIGTERM: the off goes out, then the shut-down")
        << QStringList{} << int(SIGTERM) << pulse << QStringList{} << QStringList{"relay 3 on"}
        << shutDown;
    QTest::newRow("SIGINT") << QStringList{} << int(SIGINT) << pulse << QStringList{}
                            << QStringList{"relay 3 on"} << shutDown;
    QTest::newRow("SIGHUP") << QStringList{} << int(SIGHUP) << pulse << QStringList{}
                            << QStringList{"relay 3 on"} << shutDown;
    QTest::newRow("keep-relays: the pending off alone")
        << QStringList{"--keep-relays"} << int(SIGTERM)
        << Commands{{3, R"({"state":"ON","for":60})"}, {4, "ON"}} << QStringList{}
        << QStringList{"relay 3 on", "relay 4 on"} << QStringList{"relay 3 off"};
    QTest::newRow("keep: a pending on never")
        << QStringList{"--at-start", "keep"} << int(SIGTERM)
        << Commands{{3, "ON"}, {3, R"({"state":"OFF","for":60})"}} << QStringList{}
        << QStringList{"relay 3 on", "relay 3 off"} << QStringList{};
    QTest::newRow("keep-relays: a longest on-time's off")
        << QStringList{"--keep-relays", "--rules", "3 longest=1h"} << int(SIGTERM)
        << Commands{{3, "ON"}} << QStringList{} << QStringList{"relay 3 on"}
        << QStringList{"relay 3 off"};
    QTest::newRow("keep-relays: a timed line of a program it serves")
        << QStringList{"--keep-relays"} << int(SIGTERM) << Commands{}
        << QStringList{"3", "on", "60s"} << QStringList{"relay 3 on"} << QStringList{"relay 3 off"};
}

// Stopped with a pending second half, the bridge writes its off before anything else of the stop
// (and with the relays kept, that off alone), never a pending on; relay 3's last state is
// published before "offline".
void TestMqttTimed::stopWithAPendingHalf()
{
    QFETCH(QStringList, args);
    QFETCH(int, signal);
    QFETCH(Commands, commands);
    QFETCH(QStringList, switched);
    QFETCH(QStringList, before);
    QFETCH(QStringList, atStop);
    TimedRig rig;
    QVERIFY(rig.start());
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    const bool keep =
        args.contains(QStringLiteral("--keep-relays")) || args.contains(QStringLiteral("keep"));
    const QStringList started = keep ? QStringList{} : QStringList{"all relays off"};
    QCOMPARE(rig.settledLines(), started);
    const std::size_t from = rig.probe->count();
    for (const auto &[relay, payload] : commands)
        QVERIFY(rig.publish(relay, payload));
    if (!switched.isEmpty()) {
        int status = -1;
        const QString said = rig.runSwitch(switched, &status);
        QVERIFY2(status == 0, qPrintable(said));
    }
    QVERIFY(rig.boardTakes(before.last(), started.size(), before.count(before.last())));
    QCOMPARE(rig.settledLines(), started + before);
    const QByteArray lastBefore = before.last().endsWith(QLatin1String(" on")) ? "ON" : "OFF";
    const int relay = before.last().startsWith(QLatin1String("relay 4")) ? 4 : 3;
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(relay), from) == lastBefore; }, kWaitMs));
    QCOMPARE(rig.stopBridge(signal), 0);
    QCOMPARE(rig.settledLines(), started + before + atStop);
    const auto messages = rig.probe->messages();
    std::size_t lastState = 0;
    std::size_t offline = 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (messages[i].topic == stateTopic(3))
            lastState = i;
        if (messages[i].topic == topic("availability") && messages[i].payload == "offline")
            offline = i;
    }
    QCOMPARE(messages.at(lastState).payload, QByteArray("OFF"));
    QVERIFY(offline > lastState);
}

QTEST_GUILESS_MAIN(TestMqttTimed)
#include "tst_mqtt_timed.moc"
