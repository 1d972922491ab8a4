// SPDX-License-Identifier: MIT
// tervalo-mqtt as a whole program against a real Mosquitto started by the test (127.0.0.1, a
// free port, nothing on disk) and a pseudo-terminal board: commands and the bytes they send, the
// states and when they are published, discovery, availability and the Last Will, what is
// ignored, a broker that goes away and comes back, a board that is unplugged and plugged in
// again, the shut-down on signals, TLS with a password, and tervalo-switch beside the bridge.

#ifdef TERVALO_TEST_MODBUS_BOARD
#include "modbus_board_rig.h"
#endif
#include "board_player.h"
#include "bridge_options.h"
#include "bridge_rig.h"
#include "config_dir.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "process_signal.h"
#include "pseudo_terminal.h"
#include "topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace bridge_rig;

constexpr int kWaitMs = 15000;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray data;
    for (const int value : values)
        data.append(char(value));
    return data;
}

// The bridge's rig with a pseudo-terminal as port 5. Rigs that stand for several machines share
// one broker.
class Rig : public BridgeRig
{
public:
    explicit Rig(std::shared_ptr<Broker> shared = {}) : BridgeRig(kWaitMs, std::move(shared))
    {
        config.mapPort(kPort, pty.slavePath());
        // The bridge must not inherit the board's side: an unplugged board would live on in it.
        ::fcntl(pty.masterHandle(), F_SETFD, FD_CLOEXEC);
    }

    bool isValid() const { return BridgeRig::isValid() && pty.isValid(); }

    Pty pty;
};

// Every state the start publishes (all off) has arrived: what comes after it can be counted.
bool startUpSettled(const Probe &probe)
{
    for (int relay = 1; relay <= 8; ++relay) {
        if (!probe.waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "OFF", kWaitMs))
            return false;
    }
    return true;
}

// What the bridge, as the holder of the board's device, tells a program that asks "state".
QByteArray askState(Rig &rig)
{
    return rig.askState(rig.pty.slavePath());
}

// The bridge started and online, with the start-up line read off the board.
#define START_ONLINE(rig, probe, ...)                                                              \
    QVERIFY(rig.isValid());                                                                        \
    QVERIFY(rig.broker.start());                                                                   \
    auto probe = rig.connectProbe();                                                               \
    QVERIFY(probe->isConnected());                                                                 \
    rig.startBridge(__VA_ARGS__);                                                                  \
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());

} // namespace

class TestMqtt : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void startUpDiscoveryAndRetainedStates();
    void noDiscoveryAndOwnPrefix();
    void ignored_data();
    void ignored();
    void retainedCommandIgnored();
    void lastWillOnKill();
    void shutDownOnSignal_data();
    void shutDownOnSignal();
    void keepRelays();
    void brokerStoppedAndStarted();
    void brokerAbsentAtStartAndAtStop();
    void unplugAndReplug_data();
    void unplugAndReplug();
    void tlsWithPassword();
    void wrongPassword();
    void usageErrors_data();
    void usageErrors();
    void configFile();
    void switchBesideTheBridge();
    void servedLinesSummarised();
    void twoMachinesOneBroker_data();
    void twoMachinesOneBroker();
    void refusedSubscription();
    void birthMessageAnswered();
    void floodThenStop_data();
    void floodThenStop();
    void oversizedPayloadNotCopied();
    void secondBridgeForOnePort();
    void brokerThatDropsEveryConnection();
    void brokerThatNeverAnswers();
    void defaultTopicNamesTheMachine();
    void boardStopsReadingMidLine_data();
    void boardStopsReadingMidLine();
    void boardKinds_data();
    void boardKinds();
    void modbusReadAtStart();
    void joinersHearWhatTheStartSwitched_data();
    void joinersHearWhatTheStartSwitched();
    void modbusFailedWrite_data();
    void modbusFailedWrite();
    void modbusSilentBoard();
    void fourCoilBoard();
    void twoBridgesAtOnce();
    void twoBridgesForAPortWithoutADevice();
    void twoBridgesForADeviceThatComesLater();
    void runtimeFolderOpenToOthers();
    void endpointThatIsALink();
    void junkUnderTheBaseNotRead();
    void ignoredMessagesSummarised();
    void brokerThatNeverGrantsTheSubscription();
    void statesPublishedOnce();
    void removeDiscovery();

private:
    // Starts the bridge that a whole table shares, once, and reads its start-up line.
    void startShared();

    std::unique_ptr<Rig> m_shared;
    std::unique_ptr<Probe> m_sharedProbe;
};

void TestMqtt::startShared()
{
    if (m_shared)
        return;
    m_shared = std::make_unique<Rig>();
    QVERIFY(m_shared->isValid());
    QVERIFY(m_shared->broker.start());
    m_sharedProbe = m_shared->connectProbe();
    QVERIFY(m_sharedProbe->isConnected());
    m_shared->startBridge();
    QVERIFY(m_sharedProbe->waitFor(topic("availability"), "online", kWaitMs));
    QCOMPARE(m_shared->pty.read(3, kWaitMs), bytes({255, 0, 0}));
    // What the start publishes has all arrived before a row counts what comes after it.
    QVERIFY(startUpSettled(*m_sharedProbe));
    QVERIFY(m_sharedProbe->waitFor(
        [](const Received &m) {
            return m.topic == QLatin1String("homeassistant/switch/tervalo_rig_port5_relay8/config");
        },
        kWaitMs));
}

void TestMqtt::commands_data()
{
    QTest::addColumn<QString>("rest");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("first"); // relays whose state follows
    QTest::addColumn<int>("last");
    QTest::addColumn<QByteArray>("state");

    QTest::newRow("ON") << "relay/3/set" << QByteArray("ON") << bytes({255, 3, 1}) << 3 << 3
                        << QByteArray("ON");
    QTest::newRow("off") << "relay/3/set" << QByteArray("off") << bytes({255, 3, 0}) << 3 << 3
                         << QByteArray("OFF");
    QTest::newRow("1") << "relay/8/set" << QByteArray("1") << bytes({255, 8, 1}) << 8 << 8
                       << QByteArray("ON");
    QTest::newRow("0") << "relay/8/set" << QByteArray("0") << bytes({255, 8, 0}) << 8 << 8
                       << QByteArray("OFF");
    QTest::newRow("TRUE") << "relay/1/set" << QByteArray("TRUE") << bytes({255, 1, 1}) << 1 << 1
                          << QByteArray("ON");
    QTest::newRow("False") << "relay/1/set" << QByteArray("False") << bytes({255, 1, 0}) << 1 << 1
                           << QByteArray("OFF");
    QTest::newRow("all On") << "all/set" << QByteArray("On") << bytes({255, 0, 1}) << 1 << 8
                            << QByteArray("ON");
    QTest::newRow("all true") << "all/set" << QByteArray("true") << bytes({255, 0, 1}) << 1 << 8
                              << QByteArray("ON");
    QTest::newRow("all 0") << "all/set" << QByteArray("0") << bytes({255, 0, 0}) << 1 << 8
                           << QByteArray("OFF");
    QTest::newRow("relay 5 oN") << "relay/5/set" << QByteArray("oN") << bytes({255, 5, 1}) << 5 << 5
                                << QByteArray("ON");
}

void TestMqtt::commands()
{
    QFETCH(QString, rest);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, line);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QByteArray, state);

    // One bridge for the whole table.
    startShared();
    if (QTest::currentTestFailed())
        return;
    Rig &rig = *m_shared;
    Probe &probe = *m_sharedProbe;
    const std::size_t from = probe.count();
    QVERIFY(probe.publish(topic(rest), payload));
    QCOMPARE(rig.pty.read(3, kWaitMs), line);
    for (int relay = first; relay <= last; ++relay) {
        const QString stateTopic = topic(QStringLiteral("relay/%1/state").arg(relay));
        QVERIFY2(probe.waitFor(stateTopic, state, kWaitMs, from), qPrintable(stateTopic));
    }
    // Nothing more than the one line.
    QTest::qWait(50);
    QCOMPARE(rig.pty.readAvailable(), QByteArray());

    if (QTest::currentDataTag() == QLatin1String("relay 5 oN")) {
        // The table's last row: a probe that comes now is told every state, retained and true.
        auto late = rig.connectProbe({topic("relay/+/state")});
        QVERIFY(late->isConnected());
        QVERIFY(waitUntil([&] { return late->count() >= 8; }, kWaitMs));
        for (const Received &m : late->messages()) {
            QVERIFY(m.retained);
            const QByteArray expected = m.topic.endsWith(QLatin1String("/5/state")) ? "ON" : "OFF";
            QCOMPARE(m.payload, expected);
        }
        QCOMPARE(rig.stopBridge(), 0);
        m_sharedProbe.reset();
        m_shared.reset();
    }
}

void TestMqtt::startUpDiscoveryAndRetainedStates()
{
    Rig rig;
    START_ONLINE(rig, probe);
    // All off first, so that every state published is true.
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "OFF", kWaitMs));

    for (int relay = 1; relay <= 8; ++relay) {
        const QString config =
            QStringLiteral("homeassistant/switch/tervalo_rig_port5_relay%1/config").arg(relay);
        const auto message =
            probe->waitFor([&](const Received &m) { return m.topic == config; }, kWaitMs);
        QVERIFY2(message, qPrintable(config));
        const QJsonObject json = QJsonDocument::fromJson(message->payload).object();
        QCOMPARE(json.value("unique_id").toString(),
                 QStringLiteral("tervalo_rig_port5_relay%1").arg(relay));
        QCOMPARE(json.value("command_topic").toString(),
                 topic(QStringLiteral("relay/%1/set").arg(relay)));
        QCOMPARE(json.value("state_topic").toString(),
                 topic(QStringLiteral("relay/%1/state").arg(relay)));
        // Available while both the bridge and the board are.
        const QJsonArray availability = json.value("availability").toArray();
        QCOMPARE(availability.size(), 2);
        QCOMPARE(availability.at(0).toObject().value("topic").toString(), topic("availability"));
        QCOMPARE(availability.at(1).toObject().value("topic").toString(),
                 topic("board/availability"));
        QCOMPARE(json.value("availability_mode").toString(), QStringLiteral("all"));
        QCOMPARE(json.value("payload_on").toString(), QStringLiteral("ON"));
        QCOMPARE(json.value("payload_off").toString(), QStringLiteral("OFF"));
        const QJsonObject device = json.value("device").toObject();
        QCOMPARE(device.value("identifiers").toArray().first().toString(),
                 QStringLiteral("tervalo_rig_port5"));
        QVERIFY(!device.value("name").toString().isEmpty());
        QVERIFY(!device.value("model").toString().isEmpty());
        QCOMPARE(device.value("sw_version").toString(), QStringLiteral(PROJECT_VERSION));
    }

    // What a newcomer is told: availability, the configs and the states, all retained.
    auto late = rig.connectProbe();
    QVERIFY(late->isConnected());
    QVERIFY(waitUntil([&] { return late->count() >= 18; }, kWaitMs));
    for (const Received &m : late->messages())
        QVERIFY2(m.retained, qPrintable(m.topic));
    QVERIFY(late->waitFor(topic("availability"), "online", 0));
    QVERIFY(late->waitFor(topic("board/availability"), "online", 0));
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::noDiscoveryAndOwnPrefix()
{
    {
        Rig rig;
        START_ONLINE(rig, probe, {QStringLiteral("--no-discovery")});
        QVERIFY(probe->waitFor(topic("relay/8/state"), "OFF", kWaitMs));
        QTest::qWait(200);
        for (const Received &m : probe->messages())
            QVERIFY2(!m.topic.startsWith(QLatin1String("homeassistant/")), qPrintable(m.topic));
        QCOMPARE(rig.stopBridge(), 0);
    }
    {
        Rig rig;
        QVERIFY(rig.broker.start());
        auto probe = rig.connectProbe({QStringLiteral("ha/#"), QStringLiteral("lab/#")});
        QVERIFY(probe->isConnected());
        rig.startBridge({QStringLiteral("--discovery-prefix"), QStringLiteral("ha"),
                         QStringLiteral("--topic"), QStringLiteral("lab/bench one")});
        const auto config = probe->waitFor(
            [](const Received &m) {
                return m.topic == QLatin1String("ha/switch/lab_bench-20one_relay2/config");
            },
            kWaitMs);
        QVERIFY(config);
        QCOMPARE(
            QJsonDocument::fromJson(config->payload).object().value("command_topic").toString(),
            QStringLiteral("lab/bench one/relay/2/set"));
        QVERIFY(probe->publish(QStringLiteral("lab/bench one/relay/2/set"), "ON"));
        QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 0, 0, 255, 2, 1}));
        QVERIFY(probe->waitFor(QStringLiteral("lab/bench one/relay/2/state"), "ON", kWaitMs));
        QCOMPARE(rig.stopBridge(), 0);
    }
}

void TestMqtt::ignored_data()
{
    QTest::addColumn<QString>("rest");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("a word") << "relay/3/set" << QByteArray("maybe") << QByteArray("not ON, OFF");
    QTest::newRow("empty") << "relay/3/set" << QByteArray() << QByteArray("not ON, OFF");
    QTest::newRow("blank before") << "relay/3/set" << QByteArray(" ON")
                                  << QByteArray("not ON, OFF");
    QTest::newRow("line end after")
        << "relay/3/set" << QByteArray("ON\n") << QByteArray("not ON, OFF");
    QTest::newRow("2") << "relay/3/set" << QByteArray("2") << QByteArray("not ON, OFF");
    QTest::newRow("NUL inside") << "all/set" << QByteArray("O\0N", 3) << QByteArray("not ON, OFF");
    QTest::newRow("17 bytes") << "relay/3/set" << QByteArray("ONONONONONONONONO")
                              << QByteArray("too long");
    QTest::newRow("100 kB") << "all/set" << QByteArray(100000, 'N') << QByteArray("too long");
    // Not a command topic: the bridge subscribes to its command topics by name, so the broker
    // never hands it these (empty: nothing is said).
    QTest::newRow("relay 9") << "relay/9/set" << QByteArray("ON") << QByteArray();
    QTest::newRow("relay 0") << "relay/0/set" << QByteArray("ON") << QByteArray();
    QTest::newRow("relay 03") << "relay/03/set" << QByteArray("ON") << QByteArray();
    QTest::newRow("no set") << "relay/3" << QByteArray("ON") << QByteArray();
    QTest::newRow("below set") << "relay/3/set/x" << QByteArray("ON") << QByteArray();
    QTest::newRow("all/sett") << "all/sett" << QByteArray("ON") << QByteArray();
    QTest::newRow("100 kB elsewhere") << "hello" << QByteArray(100000, 'x') << QByteArray();
    QTest::newRow("other") << "hello" << QByteArray("ON") << QByteArray();
}

void TestMqtt::ignored()
{
    QFETCH(QString, rest);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, logged);

    // One bridge for the whole table.
    startShared();
    if (QTest::currentTestFailed())
        return;
    Rig &rig = *m_shared;
    Probe &probe = *m_sharedProbe;
    const std::size_t from = probe.count();
    QVERIFY(probe.publish(topic(rest), payload));
    // A good command after it: the only line at the board is that one, and the only state.
    QVERIFY(probe.publish(topic("relay/7/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 7, 1}));
    QVERIFY(probe.waitFor(topic("relay/7/state"), "ON", kWaitMs, from));
    const auto messages = probe.messages();
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (messages[i].topic.endsWith(QLatin1String("/state")))
            QCOMPARE(messages[i].topic, topic("relay/7/state"));
    }
    if (logged.isEmpty())
        QVERIFY2(!rig.errors().contains("on \"" + topic(rest).toUtf8() + '"'),
                 rig.errors().constData());
    else
        QVERIFY(waitUntil([&] { return rig.errors().contains(logged); }, kWaitMs));
    // Back to off for the next row.
    QVERIFY(probe.publish(topic("relay/7/set"), "OFF"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 7, 0}));
    QTest::qWait(20);
    QCOMPARE(rig.pty.readAvailable(), QByteArray());

    if (QTest::currentDataTag() == QLatin1String("other")) {
        QCOMPARE(rig.stopBridge(), 0);
        m_sharedProbe.reset();
        m_shared.reset();
    }
}

void TestMqtt::retainedCommandIgnored()
{
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    // A stale command kept by the broker, replayed to the bridge when it subscribes.
    QVERIFY(probe->publish(topic("relay/4/set"), "ON", true));
    QVERIFY(probe->publish(topic("all/set"), "ON", true));
    QVERIFY(probe->waitFor(topic("all/set"), "ON", kWaitMs));
    rig.startBridge();
    QVERIFY(probe->waitFor(topic("availability"), "online", kWaitMs));
    QVERIFY(waitUntil([&] { return rig.errors().count("a retained command") >= 2; }, kWaitMs));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QTest::qWait(100);
    QCOMPARE(rig.pty.readAvailable(), QByteArray());
    QVERIFY(!probe->waitFor(topic("relay/4/state"), "ON", 0));
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::lastWillOnKill()
{
    Rig rig;
    START_ONLINE(rig, probe);
    const std::size_t from = probe->count();
    QCOMPARE(rig.stopBridge(SIGKILL), -1);
    QVERIFY(probe->waitFor(topic("availability"), "offline", kWaitMs, from));
    // Retained: a newcomer is told as well.
    auto late = rig.connectProbe({topic("availability")});
    QVERIFY(late->waitFor([](const Received &m) { return m.payload == "offline" && m.retained; },
                          kWaitMs));
}

void TestMqtt::shutDownOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestMqtt::shutDownOnSignal()
{
    QFETCH(int, signal);
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(probe->publish(topic("all/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 1}));
    QVERIFY(probe->waitFor(topic("relay/8/state"), "ON", kWaitMs));
    const std::size_t from = probe->count();
    QCOMPARE(rig.stopBridge(signal), 0);
    // The window's shut-down: relay 1 off, then all off.
    QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
    const auto offline = probe->waitFor(topic("availability"), "offline", kWaitMs, from);
    QVERIFY(offline);
    // Every state off before "offline", all of them said by the bridge itself (not the Will).
    const auto messages = probe->messages();
    std::set<QString> off;
    for (std::size_t i = from; i < messages.size() && messages[i].topic != topic("availability");
         ++i) {
        if (messages[i].payload == "OFF")
            off.insert(messages[i].topic);
    }
    QCOMPARE(int(off.size()), 8);
    QVERIFY2(!rig.broker.log().contains("disconnected due to") &&
                 !rig.broker.log().contains("closed its connection"),
             rig.broker.log().constData());
}

void TestMqtt::keepRelays()
{
    Rig rig;
    START_ONLINE(rig, probe, {QStringLiteral("--keep-relays")});
    // Nothing switched, nothing claimed.
    QTest::qWait(300);
    QCOMPARE(rig.pty.readAvailable(), QByteArray());
    for (const Received &m : probe->messages())
        QVERIFY2(!m.topic.endsWith(QLatin1String("/state")), qPrintable(m.topic));
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 2, 1}));
    QVERIFY(probe->waitFor(topic("relay/2/state"), "ON", kWaitMs));
    const std::size_t from = probe->count();
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY(probe->waitFor(topic("availability"), "offline", kWaitMs, from));
    QCOMPARE(rig.pty.read(1, 300), QByteArray());
    int states = 0;
    for (const Received &m : probe->messages())
        states += m.topic.endsWith(QLatin1String("/state"));
    QCOMPARE(states, 1);
}

void TestMqtt::brokerStoppedAndStarted()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    probe.reset();
    rig.broker.kill();
    QTest::qWait(300);
    // Nothing is kept on disk: whatever the broker holds now, the bridge published again.
    QVERIFY(rig.broker.start());
    probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    QVERIFY2(probe->waitFor(topic("availability"), "online", 20000), rig.errors().constData());
    QVERIFY(probe->waitFor(topic("relay/5/state"), "OFF", kWaitMs));
    QVERIFY(probe->waitFor(
        [](const Received &m) {
            return m.topic.startsWith(QLatin1String("homeassistant/switch/"));
        },
        kWaitMs));
    QVERIFY(probe->publish(topic("relay/6/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 6, 1}));
    QVERIFY(probe->waitFor(topic("relay/6/state"), "ON", kWaitMs));
    QVERIFY(rig.errors().contains("next attempt in 1 s"));
    // The library's words within a line of the bridge's, without their own full stop.
    QVERIFY2(!rig.errors().contains(".;"), rig.errors().constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::brokerAbsentAtStartAndAtStop()
{
    Rig rig;
    QVERIFY(rig.isValid());
    // No broker yet: the board is made safe all the same, and the bridge keeps trying.
    rig.startBridge();
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(waitUntil([&] { return rig.errors().contains("next attempt in 2 s"); }, kWaitMs));
    QCOMPARE(rig.errors().count("next attempt in 1 s"), 1); // each attempt logged once
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    QVERIFY2(probe->waitFor(topic("relay/1/state"), "OFF", 20000), rig.errors().constData());
    QVERIFY(probe->waitFor(topic("availability"), "online", kWaitMs));
    // Gone again at the stop: the shut-down lines still go out, and the exit is clean.
    probe.reset();
    rig.broker.kill();
    QCOMPARE(rig.stopBridge(), 0);
    QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
}

void TestMqtt::unplugAndReplug_data()
{
    QTest::addColumn<bool>("keepRelays");
    QTest::newRow("all off when back") << false;
    QTest::newRow("relays kept: unknown when back") << true;
}

void TestMqtt::unplugAndReplug()
{
    QFETCH(bool, keepRelays);
    Rig rig;
    START_ONLINE(rig, probe, keepRelays ? QStringList{"--keep-relays"} : QStringList{});
    if (!keepRelays)
        QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(probe->waitFor(topic("board/availability"), "online", kWaitMs));
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 2, 1}));
    QVERIFY(probe->waitFor(topic("relay/2/state"), "ON", kWaitMs));

    // Unplugged: the device hangs up and its name goes away (the name itself is not reused here,
    // since the kernel may hand a freed pseudo-terminal's number to anybody). No command: the
    // bridge notices by itself.
    std::size_t from = probe->count();
    QVERIFY(rig.config.mapPort(kPort, rig.runtimeDir() + QStringLiteral("/gone")));
    rig.pty.closeMaster();
    QVERIFY2(probe->waitFor(topic("board/availability"), "offline", kWaitMs, from),
             rig.errors().constData());
    // A command meanwhile fails with an error, and no state claims anything.
    QVERIFY(probe->publish(topic("relay/3/set"), "ON"));
    const auto error =
        probe->waitFor([&](const Received &m) { return m.topic == topic("error"); }, kWaitMs, from);
    QVERIFY2(error, rig.errors().constData());
    QVERIFY2(QRegularExpression(QStringLiteral("^80\\d\\d \\S"))
                 .match(QString::fromUtf8(error->payload))
                 .hasMatch(),
             error->payload.constData());
    QVERIFY(!error->retained);

    // Plugged in again (here: another device under the same port number), and again no command.
    Pty again;
    ::fcntl(again.masterHandle(), F_SETFD, FD_CLOEXEC);
    const std::size_t back = probe->count();
    QVERIFY(rig.config.mapPort(kPort, again.slavePath()));
    QVERIFY2(probe->waitFor(topic("board/availability"), "online", kWaitMs, back),
             rig.errors().constData());
    // What the states say now is true: all off as at start, or unknown with the relays kept.
    const QByteArray state = keepRelays ? "None" : "OFF";
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY2(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), state, kWaitMs,
                                back),
                 qPrintable(QStringLiteral("relay %1").arg(relay)));
    if (!keepRelays)
        QCOMPARE(again.read(3, kWaitMs), bytes({255, 0, 0}));
    // The bridge itself was online throughout.
    for (std::size_t i = from; i < probe->messages().size(); ++i)
        QVERIFY(probe->messages()[i].topic != topic("availability"));
    // Nothing but states and availability in between: the command sent while it was gone is
    // not carried out later.
    for (std::size_t i = from; i < probe->messages().size(); ++i) {
        const Received m = probe->messages()[i];
        QVERIFY2(m.topic != topic("relay/3/state") || m.payload == state, m.payload.constData());
    }

    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QCOMPARE(again.read(3, kWaitMs), bytes({255, 2, 1}));
    QVERIFY(probe->waitFor(topic("relay/2/state"), "ON", kWaitMs, back));
    QCOMPARE(rig.stopBridge(), 0);
    if (!keepRelays)
        QCOMPARE(again.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
    QCOMPARE(again.readAvailable(), QByteArray());
    // Its own error messages coming back are not taken for anything.
    QVERIFY2(!rig.errors().contains("ignored"), rig.errors().constData());
}

namespace {

// A CA and a server certificate for 127.0.0.1, made now; a password file for user "relay".
bool makeTlsAndPasswords(const QString &dir)
{
    const auto run = [&](const QString &program, const QStringList &args) {
        QProcess process;
        process.setWorkingDirectory(dir);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        if (!process.waitForFinished(kWaitMs) || process.exitCode() != 0) {
            qWarning().noquote() << program << args.join(' ') << process.readAll();
            return false;
        }
        return true;
    };
    QFile ext(dir + QStringLiteral("/san.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    // A broker started as root reads its files as the user "mosquitto".
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                   QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                   QFile::ExeGroup);
    const auto readable = [&] {
        for (const char *name : {"ca.crt", "server.crt", "server.key", "passwd"})
            QFile::setPermissions(dir + QLatin1Char('/') + QLatin1String(name),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                      QFile::ReadGroup);
        return true;
    };
    const QString openssl = QStringLiteral("openssl");
    return run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=Tervalo test CA", "-keyout", "ca.key", "-out", "ca.crt"}) &&
           run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                         "-keyout", "server.key", "-out", "server.csr"}) &&
           run(openssl,
               {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.crt"}) &&
           run(QStringLiteral("mosquitto_passwd"),
               {"-b", "-c", "passwd", "relay", "s3cret word"}) &&
           readable();
}

} // namespace

namespace {

// A file of the broker's in its folder, readable by the user it drops to when started as root.
bool writeBrokerFile(const QString &dir, const QString &name, const QByteArray &text)
{
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                   QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                   QFile::ExeGroup);
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                               QFile::ReadGroup);
}

// Access rules that refuse what the bridge subscribes to, through Mosquitto's dynamic security
// plugin (its acl_file checks reading at delivery and grants every subscription): anonymous
// clients (the bridge) may publish anything but subscribe only under homeassistant/; the user
// "admin" (the probe) may do anything.
// Where Debian puts the plugin: under the multiarch library folder.
QString dynamicSecurityPlugin()
{
    const QString name = QStringLiteral("mosquitto_dynamic_security.so");
    for (const QString &folder : QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs)) {
        const QString path = QStringLiteral("/usr/lib/%1/%2").arg(folder, name);
        if (QFile::exists(path))
            return path;
    }
    return QFile::exists(QStringLiteral("/usr/lib/") + name) ? QStringLiteral("/usr/lib/") + name
                                                             : QString();
}

bool makeAccessRules(const QString &dir, QStringList *config)
{
    const QString path = dir + QStringLiteral("/dynsec.json");
    QProcess init;
    init.setProcessChannelMode(QProcess::MergedChannels);
    init.start(QStringLiteral("mosquitto_ctrl"),
               {QStringLiteral("dynsec"), QStringLiteral("init"), path, QStringLiteral("admin"),
                QStringLiteral("admin word")});
    if (!init.waitForFinished(kWaitMs) || init.exitCode() != 0) {
        qWarning().noquote() << "mosquitto_ctrl:" << init.readAll();
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject rules = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const auto acl = [](const char *type, const char *topic) {
        return QJsonObject{{QStringLiteral("acltype"), QLatin1String(type)},
                           {QStringLiteral("topic"), QLatin1String(topic)},
                           {QStringLiteral("allow"), true}};
    };
    QJsonArray roles = rules.value(QStringLiteral("roles")).toArray();
    QJsonObject admin = roles.at(0).toObject();
    QJsonArray adminAcls = admin.value(QStringLiteral("acls")).toArray();
    adminAcls.append(acl("publishClientSend", "#"));
    admin.insert(QStringLiteral("acls"), adminAcls);
    roles.replace(0, admin);
    roles.append(QJsonObject{
        {QStringLiteral("rolename"), QStringLiteral("anonymous")},
        {QStringLiteral("acls"),
         QJsonArray{acl("publishClientSend", "#"), acl("subscribePattern", "homeassistant/#")}}});
    rules.insert(QStringLiteral("roles"), roles);
    rules.insert(
        QStringLiteral("groups"),
        QJsonArray{QJsonObject{{QStringLiteral("groupname"), QStringLiteral("anonymous")},
                               {QStringLiteral("roles"),
                                QJsonArray{QJsonObject{{QStringLiteral("rolename"), "anonymous"}}}},
                               {QStringLiteral("clients"), QJsonArray{}}}});
    rules.insert(QStringLiteral("anonymousGroup"), QStringLiteral("anonymous"));
    if (!writeBrokerFile(dir, QStringLiteral("dynsec.json"), QJsonDocument(rules).toJson()))
        return false;
    *config << QStringLiteral("allow_anonymous true")
            << QStringLiteral("plugin %1").arg(dynamicSecurityPlugin())
            << QStringLiteral("plugin_opt_config_file %1").arg(path);
    return true;
}

} // namespace

void TestMqtt::refusedSubscription()
{
    Rig rig;
    QVERIFY(rig.isValid());
    if (dynamicSecurityPlugin().isEmpty())
        QSKIP("Mosquitto's dynamic security plugin is not installed");
    const QString dir = rig.broker.folder();
    QVERIFY(makeAccessRules(dir, &rig.broker.extra));
    QVERIFY2(rig.broker.start(), rig.broker.log().constData());
    auto probe = rig.connectProbe({QStringLiteral("tervalo/#")},
                                  {QStringLiteral("admin"), "admin word", QString()});
    QVERIFY(probe->isConnected());
    rig.startBridge();
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    // Refused, logged, said offline, and tried again on the reconnect schedule.
    QVERIFY2(waitUntil([&] { return rig.errors().contains("next attempt in 2 s"); }, kWaitMs),
             rig.errors().constData());
    const QByteArray log = rig.errors();
    QVERIFY2(log.count("the broker refused the subscription to the command topics "
                       "tervalo/rig/port5/all/set and tervalo/rig/port5/relay/N/set (return code "
                       "0x80)") >= 2,
             log.constData());
    QVERIFY(probe->waitFor(topic("availability"), "offline", kWaitMs));
    // Never a claim to listen.
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QVERIFY(probe->waitFor(topic("relay/2/set"), "ON", kWaitMs));
    for (const Received &m : probe->messages())
        QVERIFY2(m.topic != topic("availability") || m.payload == "offline", m.payload.constData());
    QCOMPARE(rig.pty.readAvailable(), QByteArray());
    QCOMPARE(rig.stopBridge(), 0);
    QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
}

void TestMqtt::birthMessageAnswered()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    const auto config = [](int relay) {
        return QStringLiteral("homeassistant/switch/tervalo_rig_port5_relay%1/config").arg(relay);
    };
    const auto state = [](int relay) { return topic(QStringLiteral("relay/%1/state").arg(relay)); };
    for (int relay = 1; relay <= 8; ++relay) {
        QVERIFY(probe->waitFor(state(relay), "OFF", kWaitMs));
        QVERIFY(
            probe->waitFor([&](const Received &m) { return m.topic == config(relay); }, kWaitMs));
    }
    QVERIFY(probe->publish(topic("relay/4/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 4, 1}));
    QVERIFY(probe->waitFor(state(4), "ON", kWaitMs));

    // A broker that keeps nothing restarted, or the configs deleted: nothing retained is left.
    for (int relay = 1; relay <= 8; ++relay) {
        QVERIFY(probe->publish(config(relay), QByteArray(), true));
        QVERIFY(probe->publish(state(relay), QByteArray(), true));
    }
    QVERIFY(probe->waitFor(state(8), QByteArray(), kWaitMs));
    const std::size_t from = probe->count();
    // Home Assistant's birth message: everything comes back, the states as they are.
    QVERIFY(probe->publish(QStringLiteral("homeassistant/status"), "online"));
    for (int relay = 1; relay <= 8; ++relay) {
        const auto back = probe->waitFor(
            [&](const Received &m) { return m.topic == config(relay) && !m.payload.isEmpty(); },
            kWaitMs, from);
        QVERIFY2(back, qPrintable(config(relay)));
        QCOMPARE(QJsonDocument::fromJson(back->payload)
                     .object()
                     .value("origin")
                     .toObject()
                     .value("name")
                     .toString(),
                 QStringLiteral("Tervalo"));
        QVERIFY2(probe->waitFor(state(relay), relay == 4 ? "ON" : "OFF", kWaitMs, from),
                 qPrintable(state(relay)));
    }
    QVERIFY(probe->waitFor(topic("availability"), "online", kWaitMs, from));
    QVERIFY(waitUntil([&] { return rig.errors().contains("Home Assistant started"); }, kWaitMs));
    // Retained again: a newcomer is told.
    auto late = rig.connectProbe({QStringLiteral("homeassistant/switch/#")});
    QVERIFY(late->isConnected());
    QVERIFY(waitUntil([&] { return late->count() >= 8; }, kWaitMs));
    // Nothing was switched for it.
    QCOMPARE(rig.pty.readAvailable(), QByteArray());
    QCOMPARE(rig.stopBridge(), 0);
}

namespace {

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 statusKb(qint64 pid, const QByteArray &name)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Reads what arrives at a pseudo-terminal's master side on a thread of its own, as a board
// that always reads. On a busy machine an ordinary thread may not run for seconds, and the
// bridge's write would then time out as at a board that stopped reading: the thread asks for
// real-time scheduling (tests run as root), and reads at its ordinary priority when refused. It
// sleeps in poll() whenever nothing has arrived.
class BoardReader
{
public:
    explicit BoardReader(int fd) : m_fd(fd), m_thread([this] { run(); })
    {
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(m_thread.native_handle(), SCHED_FIFO, &param);
    }
    ~BoardReader()
    {
        m_stop = true;
        m_thread.join();
    }
    qsizetype size() const
    {
        std::lock_guard lock(m_mutex);
        return m_data.size();
    }
    QByteArray take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_data, QByteArray());
    }

private:
    void run()
    {
        char buffer[4096];
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(m_mutex);
                m_data.append(buffer, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return;
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QByteArray m_data;
    std::thread m_thread;
};

} // namespace

void TestMqtt::floodThenStop_data()
{
    QTest::addColumn<bool>("settle"); // wait for the states to settle before the stop
    QTest::newRow("stop as the last line arrives") << false;
    QTest::newRow("stop after the states settled") << true;
}

void TestMqtt::floodThenStop()
{
    QFETCH(bool, settle);
    Rig rig;
    QVERIFY(rig.isValid());
    // Every command reaches the bridge, however far behind it is.
    rig.broker.extra = {QStringLiteral("max_queued_messages 0")};
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe({topic("relay/+/state"), topic("availability")});
    QVERIFY(probe->isConnected());
    rig.startBridge();
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    QByteArray board = rig.pty.read(3, kWaitMs);
    QCOMPARE(board, bytes({255, 0, 0}));
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "OFF", kWaitMs));
    const qint64 pid = rig.bridge.processId();
    const qint64 resting = statusKb(pid, "VmRSS");
    QVERIFY(resting > 0);

    // Nine publishers at once, one per command topic (all/set is one command in nine), each a
    // few thousand ONs and OFFs as fast as the broker takes them.
    constexpr int kPerTopic = 11000;
    QElapsedTimer took;
    took.start();
    std::vector<std::unique_ptr<QProcess>> publishers;
    QRandomGenerator random(24);
    for (int relay = 0; relay <= 8; ++relay) {
        QByteArray lines;
        for (int i = 0; i < kPerTopic; ++i)
            lines += random.bounded(2) ? "ON\n" : "OFF\n";
        const QString path = rig.runtimeDir() + QStringLiteral("/commands%1").arg(relay);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(lines) == lines.size());
        file.close();
        auto publisher = std::make_unique<QProcess>();
        publisher->setStandardInputFile(path);
        publisher->setProcessChannelMode(QProcess::MergedChannels);
        publisher->start(
            QStringLiteral("mosquitto_pub"),
            {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
             QString::number(rig.broker.port()), QStringLiteral("-q"), QStringLiteral("1"),
             QStringLiteral("-t"),
             relay == 0 ? topic("all/set") : topic(QStringLiteral("relay/%1/set").arg(relay)),
             QStringLiteral("-l")});
        publishers.push_back(std::move(publisher));
    }
    // The board reads on a thread of its own, so that a test held up by a busy machine never
    // makes a board that stops reading.
    BoardReader reader(rig.pty.masterHandle());
    QVERIFY(waitUntil(
        [&] {
            for (const auto &publisher : publishers) {
                if (publisher->state() != QProcess::NotRunning)
                    return false;
            }
            return true;
        },
        180000));
    for (const auto &publisher : publishers)
        QVERIFY2(publisher->exitCode() == 0, publisher->readAll().constData());
    // Every command is with the broker now; one more after them, which the bridge logs as
    // ignored, says when it has dealt with all of them.
    QVERIFY(probe->publish(topic("relay/1/set"), "end of the flood"));
    QVERIFY2(
        waitUntil([&] { return rig.errors().contains("ignored \"end of the flood\""); }, 180000),
        qPrintable(QStringLiteral("%1 bytes at the board").arg(reader.size())));
    // On a machine busy enough to stop everything for 2 s, a line may have met the serial
    // layer's write timeout: reported "not sent", its state not published, and only its first
    // bytes at the board. Lines start with 255 (no other byte of a line is), so the board's
    // whole lines are told apart from such a cut one; the bridge must agree with those.
    const auto wholeLines = [](const QByteArray &bytes) {
        std::vector<std::pair<int, int>> lines;
        const QList<QByteArray> parts = bytes.split(char(255));
        for (qsizetype k = 1; k < parts.size(); ++k) {
            if (parts[k].size() == 2)
                lines.emplace_back(static_cast<unsigned char>(parts[k][0]),
                                   static_cast<unsigned char>(parts[k][1]));
        }
        return lines;
    };
    board += reader.take();
    const auto lines = wholeLines(board);
    const int notSent = int(rig.errors().count(") not sent: "));
    if (notSent > 0)
        qWarning("%d lines not sent during the flood (the serial write timeout)", notSent);
    QVERIFY(board.startsWith(bytes({255, 0, 0})));
    QVERIFY2(
        int(lines.size()) <= 1 + 9 * kPerTopic && int(lines.size()) + notSent >= 1 + 9 * kPerTopic,
        qPrintable(QStringLiteral("%1 whole lines, %2 not sent").arg(lines.size()).arg(notSent)));
    // What the board was told last, relay by relay.
    std::array<QByteArray, 8> last;
    for (const auto &[relay, on] : lines) {
        QVERIFY(relay <= 8 && on <= 1);
        for (int r = relay == 0 ? 1 : relay; r <= (relay == 0 ? 8 : relay); ++r)
            last[std::size_t(r - 1)] = on ? "ON" : "OFF";
    }

    if (settle) {
        // The states at the broker come to be the board's, and the memory is back at rest.
        const auto lastAtBroker = [&] {
            std::array<QByteArray, 8> seen;
            for (const Received &m : probe->messages()) {
                for (int r = 1; r <= 8; ++r) {
                    if (m.topic == topic(QStringLiteral("relay/%1/state").arg(r)))
                        seen[std::size_t(r - 1)] = m.payload;
                }
            }
            return seen;
        };
        QVERIFY(waitUntil([&] { return lastAtBroker() == last; }, kWaitMs));
        const qint64 after = statusKb(pid, "VmRSS");
        const qint64 peak = statusKb(pid, "VmHWM");
        qInfo("bridge memory: %lld kB at rest, %lld kB after the flood, peak %lld kB", resting,
              after, peak);
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps what is freed in its quarantine: memory returning to its resting
        // size is a figure of the plain build only.
        QVERIFY2(after - resting <= 2048,
                 qPrintable(QStringLiteral("%1 kB at rest, %2 kB after").arg(resting).arg(after)));
#endif
    }

    // The stop: relay 1 off, all off, the final states acknowledged, then offline.
    QCOMPARE(rig.stopBridge(), 0);
    // The lines sent were logged at most once a second (and the stop's two each).
    const qint64 seconds = took.elapsed() / 1000;
    QVERIFY2(rig.errors().count("tervalo-mqtt: sent ") <= seconds + 5,
             qPrintable(QStringLiteral("%1 lines in %2 s")
                            .arg(rig.errors().count("tervalo-mqtt: sent "))
                            .arg(seconds)));
    QVERIFY(waitUntil([&] { return reader.size() >= 6; }, kWaitMs));
    QCOMPARE(reader.take(), bytes({255, 1, 0, 255, 0, 0}));
    auto late = rig.connectProbe({topic("relay/+/state"), topic("availability")});
    QVERIFY(late->isConnected());
    QVERIFY(waitUntil([&] { return late->count() >= 9; }, kWaitMs));
    for (const Received &m : late->messages()) {
        QVERIFY(m.retained);
        QCOMPARE(m.payload,
                 m.topic == topic("availability") ? QByteArray("offline") : QByteArray("OFF"));
    }
}

void TestMqtt::oversizedPayloadNotCopied()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    const qint64 pid = rig.bridge.processId();
    const qint64 resting = statusKb(pid, "VmHWM");
    QVERIFY(resting > 0);
    // The library holds a message twice while it reads it (the packet and the message); a copy
    // of the bridge's own would be a third.
    constexpr qint64 kPayloadKb = 64 * 1024;
    QVERIFY(probe->publish(topic("relay/3/set"), QByteArray(kPayloadKb * 1024, 'O')));
    QVERIFY2(waitUntil([&] { return rig.errors().contains("too long for a command"); }, 60000),
             rig.errors().constData());
    const qint64 peak = statusKb(pid, "VmHWM");
    qInfo("bridge peak memory: %lld kB before, %lld kB after a %lld kB payload", resting, peak,
          kPayloadKb);
    QVERIFY2(peak - resting < kPayloadKb * 5 / 2,
             qPrintable(QStringLiteral("peak %1 kB, %2 kB before").arg(peak).arg(resting)));
    // Still listening.
    QVERIFY(probe->publish(topic("relay/3/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 3, 1}));
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::secondBridgeForOnePort()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    // The same port, the same user, the same broker: the same client id and topics.
    QProcess second;
    second.setProcessEnvironment(rig.environment());
    second.start(QStringLiteral(MQTT_BINARY),
                 {QStringLiteral("--broker"), rig.broker.address(), QStringLiteral("--port"),
                  QString::number(kPort), QStringLiteral("--host-name"), kHost});
    QVERIFY(second.waitForFinished(kWaitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QByteArray said = second.readAllStandardError();
    QVERIFY2(said.contains("is served by another bridge already: tervalo-mqtt (pid " +
                           QByteArray::number(rig.bridge.processId()) + ": "),
             said.constData());
    // It touched neither the board nor the broker: the first one is still online and listening.
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 2, 1}));
    QVERIFY(probe->waitFor(topic("relay/2/state"), "ON", kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY2(!rig.errors().contains("lost the connection"), rig.errors().constData());
    QVERIFY(probe->waitFor(topic("availability"), "offline", kWaitMs));
    // Online once and offline once (the stop's): never pushed off the broker in between.
    QStringList availability;
    for (const Received &m : probe->messages()) {
        if (m.topic == topic("availability"))
            availability << QString::fromUtf8(m.payload);
    }
    QCOMPARE(availability, QStringList({"online", "offline"}));
}

void TestMqtt::brokerThatDropsEveryConnection()
{
    Rig rig;
    QVERIFY(rig.isValid());
    // Takes the connection, says yes to it and closes it at once, every time.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // The answer to CONNECT: accepted (CONNACK, return code 0); then the end.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write(QByteArray("\x20\x02\x00\x00", 4));
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    rig.startBridgeAt(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QVERIFY2(waitUntil([&] { return rig.errors().contains("next attempt in 4 s"); }, 30000),
             rig.errors().constData());
    // Each connection was taken (the delay is not merely that of a broker that is not there),
    // and the delays grew all the same.
    const QByteArray log = rig.errors();
    QVERIFY2(log.count("connected to the broker") >= 3, log.constData());
    const qsizetype one = log.indexOf("next attempt in 1 s");
    const qsizetype two = log.indexOf("next attempt in 2 s");
    const qsizetype four = log.indexOf("next attempt in 4 s");
    QVERIFY2(one >= 0 && one < two && two < four, log.constData());
    QCOMPARE(log.count("next attempt in 1 s"), 1);
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::brokerThatNeverAnswers()
{
    Rig rig;
    QVERIFY(rig.isValid());
    // Listens, and the connection is made, but no answer ever comes.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    rig.startBridgeAt(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY2(waitUntil(
                 [&] {
                     return rig.errors().contains("the broker did not answer the connection "
                                                  "within 10 s; next attempt in 1 s");
                 },
                 40000),
             rig.errors().constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::tlsWithPassword()
{
    Rig rig;
    QVERIFY(rig.isValid());
    const QString dir = rig.broker.folder();
    QVERIFY(makeTlsAndPasswords(dir));
    rig.broker.extra = {QStringLiteral("allow_anonymous false"),
                        QStringLiteral("password_file %1/passwd").arg(dir),
                        QStringLiteral("cafile %1/ca.crt").arg(dir),
                        QStringLiteral("certfile %1/server.crt").arg(dir),
                        QStringLiteral("keyfile %1/server.key").arg(dir)};
    QVERIFY2(rig.broker.start(), rig.broker.log().constData());
    QFile password(rig.runtimeDir() + QStringLiteral("/password"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write("s3cret word\n");
    password.close();
    QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

    auto probe =
        rig.connectProbe({QStringLiteral("tervalo/#")},
                         {QStringLiteral("relay"), "s3cret word", dir + QStringLiteral("/ca.crt")});
    QVERIFY(probe->isConnected());
    rig.startBridge({QStringLiteral("--tls-ca"), dir + QStringLiteral("/ca.crt"),
                     QStringLiteral("--username"), QStringLiteral("relay"),
                     QStringLiteral("--password-file"), password.fileName()});
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    QVERIFY(probe->publish(topic("relay/4/set"), "on"));
    QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 0, 0, 255, 4, 1}));
    QVERIFY(probe->waitFor(topic("relay/4/state"), "ON", kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY(!rig.errors().contains("s3cret"));
    QVERIFY(!rig.errors().contains("warning"));
}

void TestMqtt::wrongPassword()
{
    Rig rig;
    QVERIFY(rig.isValid());
    const QString dir = rig.broker.folder();
    QVERIFY(makeTlsAndPasswords(dir));
    rig.broker.extra = {QStringLiteral("allow_anonymous false"),
                        QStringLiteral("password_file %1/passwd").arg(dir)};
    QVERIFY(rig.broker.start());
    QFile password(rig.runtimeDir() + QStringLiteral("/password"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write("not the one");
    password.close();
    // Readable by everybody: used, with a warning.
    QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    rig.startBridge({QStringLiteral("--username"), QStringLiteral("relay"),
                     QStringLiteral("--password-file"), password.fileName()});
    QVERIFY(rig.bridge.waitForFinished(kWaitMs));
    QCOMPARE(rig.bridge.exitCode(), 1);
    const QByteArray log = rig.errors();
    QVERIFY2(log.contains("refused"), log.constData());
    QVERIFY2(log.contains("can read the password file"), log.constData());
    QVERIFY(!log.contains("not the one"));
    // Tried once, not hammered.
    QCOMPARE(rig.broker.log().count("New client connected"), 0);
    QVERIFY(rig.broker.log().isEmpty() || rig.broker.log().count("New connection") <= 1);
}

void TestMqtt::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // written to a file given with --config when set

    QTest::newRow("unknown option") << QStringList{"--bogus"} << QByteArray();
    QTest::newRow("a password") << QStringList{"--password", "x"} << QByteArray();
    QTest::newRow("port 0") << QStringList{"--port", "0"} << QByteArray();
    QTest::newRow("port 256") << QStringList{"--port", "256"} << QByteArray();
    // Not a second name for port 101 (tervalo-mqtt@0101 beside tervalo-mqtt@101).
    QTest::newRow("port 0101") << QStringList{"--port", "0101"} << QByteArray();
    QTest::newRow("wildcard topic") << QStringList{"--topic", "a/#"} << QByteArray();
    QTest::newRow("+ in topic") << QStringList{"--topic", "a/+/b"} << QByteArray();
    QTest::newRow("empty topic") << QStringList{"--topic", ""} << QByteArray();
    QTest::newRow("$ topic") << QStringList{"--topic", "$SYS/tervalo"} << QByteArray();
    QTest::newRow("control character") << QStringList{"--topic", "a\x01"
                                                                 "b"}
                                       << QByteArray();
    QTest::newRow("empty prefix") << QStringList{"--discovery-prefix", ""} << QByteArray();
    QTest::newRow("$ prefix") << QStringList{"--discovery-prefix", "$ha"} << QByteArray();
    QTest::newRow("# prefix") << QStringList{"--discovery-prefix", "#"} << QByteArray();
    QTest::newRow("empty host name") << QStringList{"--host-name", ""} << QByteArray();
    QTest::newRow("config: NUL in topic") << QStringList{} << QByteArray("topic = a\0b\n", 12);
    QTest::newRow("config: not UTF-8") << QStringList{} << QByteArray("topic = a\xff\n");
    QTest::newRow("empty topic level") << QStringList{"--topic", "a/"} << QByteArray();
    QTest::newRow("broker port") << QStringList{"--broker", "localhost:99999"} << QByteArray();
    QTest::newRow("cert without key")
        << QStringList{"--tls-ca", "a", "--tls-cert", "b"} << QByteArray();
    QTest::newRow("password file alone") << QStringList{"--password-file", "p"} << QByteArray();
    QTest::newRow("value on a switch") << QStringList{"--keep-relays=yes"} << QByteArray();
    QTest::newRow("missing value") << QStringList{"--topic"} << QByteArray();
    QTest::newRow("word") << QStringList{"on"} << QByteArray();
    QTest::newRow("config: no =") << QStringList{} << QByteArray("broker localhost\n");
    QTest::newRow("config: unknown") << QStringList{} << QByteArray("colour = red\n");
    QTest::newRow("config: password") << QStringList{} << QByteArray("password = x\n");
    QTest::newRow("config: switch value") << QStringList{} << QByteArray("keep-relays = maybe\n");
    QTest::newRow("config: missing")
        << QStringList{"--config", "/nonexistent/tervalo.conf"} << QByteArray();
}

void TestMqtt::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    Rig rig;
    QVERIFY(rig.isValid());
    if (!config.isEmpty()) {
        QFile file(rig.runtimeDir() + QStringLiteral("/mqtt.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config);
        args << QStringLiteral("--config") << file.fileName();
    }
    // No broker at all: a usage error must not get as far as looking for one.
    rig.bridge.start(QStringLiteral(MQTT_BINARY), QStringList{"--port", "5"} + args);
    QVERIFY(rig.bridge.waitForFinished(kWaitMs));
    QCOMPARE(rig.bridge.exitCode(), 2);
    QVERIFY(rig.errors().contains("tervalo-mqtt: "));
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
}

void TestMqtt::configFile()
{
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe({QStringLiteral("from-file/#")});
    QVERIFY(probe->isConnected());
    QFile file(rig.runtimeDir() + QStringLiteral("/mqtt.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("# the bridge of port 5\n  broker = %1 \ntopic=from-file/x\r\n"
                              "no-discovery = true\nkeep-relays = false\nport = 9\n")
                   .arg(rig.broker.address())
                   .toUtf8());
    file.close();
    // The command line wins over the file: port 5, not 9.
    rig.bridge.start(QStringLiteral(MQTT_BINARY), {QStringLiteral("--config"), file.fileName(),
                                                   QStringLiteral("--port"), QStringLiteral("5")});
    QVERIFY2(probe->waitFor(QStringLiteral("from-file/x/availability"), "online", kWaitMs),
             rig.errors().constData());
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::switchBesideTheBridge()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    // The start's relay 3 OFF must not pass for the one that follows the tool's line.
    QVERIFY(startUpSettled(*probe));
    const std::size_t from = probe->count();
    QProcess tool;
    tool.setProcessEnvironment(rig.environment());
    tool.start(QStringLiteral(SWITCH_BINARY),
               {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("3"),
                QStringLiteral("on"), QStringLiteral("all"), QStringLiteral("off")});
    QVERIFY(tool.waitForFinished(kWaitMs));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 3, 1, 255, 0, 0}));
    const auto on = probe->waitFor(topic("relay/3/state"), "ON", kWaitMs, from);
    QVERIFY(on);
    QVERIFY(probe->waitFor(topic("relay/3/state"), "OFF", kWaitMs, from));
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::twoMachinesOneBroker_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("a"); // their base topics
    QTest::addColumn<QString>("b");
    // The second one's name as a host name may be written.
    QTest::newRow("host names") << "alpha"
                                << "Beta.Lab"
                                << "tervalo/alpha/port5/"
                                << "tervalo/beta_lab/port5/";
    // Names no host has, which once shared one label (a_) and so one client id and topics.
    QTest::newRow("a+ and a#") << "a+"
                               << "a#"
                               << "tervalo/a%2b/port5/"
                               << "tervalo/a%23/port5/";
}

void TestMqtt::twoMachinesOneBroker()
{
    auto broker = std::make_shared<Broker>();
    QVERIFY(broker->start());
    Rig alpha(broker);
    Rig beta(broker);
    QVERIFY(alpha.isValid() && beta.isValid());
    auto probe = alpha.connectProbe();
    QVERIFY(probe->isConnected());
    // Two machines, each with its board on port 5.
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, a);
    QFETCH(QString, b);
    alpha.startBridge({QStringLiteral("--host-name"), first});
    beta.startBridge({QStringLiteral("--host-name"), second});
    QVERIFY2(probe->waitFor(a + "availability", "online", kWaitMs), alpha.errors().constData());
    QVERIFY2(probe->waitFor(b + "availability", "online", kWaitMs), beta.errors().constData());
    QCOMPARE(alpha.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QCOMPARE(beta.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    for (const QString &base : {a, b}) {
        for (int relay = 1; relay <= 8; ++relay)
            QVERIFY(
                probe->waitFor(base + QStringLiteral("relay/%1/state").arg(relay), "OFF", kWaitMs));
    }

    // One publisher, so every subscriber gets these in this order: a board that took the other
    // machine's command would have its line before its own.
    std::size_t from = probe->count();
    QVERIFY(probe->publish(a + "relay/3/set", "ON"));
    QVERIFY(probe->publish(b + "relay/6/set", "ON"));
    QCOMPARE(beta.pty.read(3, kWaitMs), bytes({255, 6, 1}));
    QCOMPARE(alpha.pty.read(3, kWaitMs), bytes({255, 3, 1}));
    QVERIFY(probe->waitFor(a + "relay/3/state", "ON", kWaitMs, from));
    QVERIFY(probe->waitFor(b + "relay/6/state", "ON", kWaitMs, from));
    from = probe->count();
    QVERIFY(probe->publish(b + "all/set", "ON"));
    QVERIFY(probe->publish(a + "relay/3/set", "OFF"));
    QCOMPARE(alpha.pty.read(3, kWaitMs), bytes({255, 3, 0}));
    QCOMPARE(beta.pty.read(3, kWaitMs), bytes({255, 0, 1}));
    QVERIFY(probe->waitFor(a + "relay/3/state", "OFF", kWaitMs, from));
    QVERIFY(probe->waitFor(b + "relay/8/state", "ON", kWaitMs, from));
    // Each board's states are its own.
    for (std::size_t i = from; i < probe->messages().size(); ++i) {
        const Received m = probe->messages()[i];
        if (m.topic.startsWith(a) && m.topic.endsWith(QLatin1String("/state")))
            QCOMPARE(m.topic, a + "relay/3/state");
    }

    // Sixteen switches in Home Assistant, none taking another's place.
    std::set<QString> configTopics;
    std::set<QString> uniqueIds;
    std::set<QString> devices;
    for (const Received &m : probe->messages()) {
        if (!m.topic.startsWith(QLatin1String("homeassistant/")))
            continue;
        const QJsonObject json = QJsonDocument::fromJson(m.payload).object();
        configTopics.insert(m.topic);
        uniqueIds.insert(json.value("unique_id").toString());
        devices.insert(
            json.value("device").toObject().value("identifiers").toArray().first().toString());
    }
    QCOMPARE(int(configTopics.size()), 16);
    QCOMPARE(int(uniqueIds.size()), 16);
    QCOMPARE(int(devices.size()), 2);

    QCOMPARE(alpha.stopBridge(), 0);
    QCOMPARE(beta.stopBridge(), 0);
    // Neither pushed the other off the broker.
    for (Rig *rig : {&alpha, &beta})
        QVERIFY2(!rig->errors().contains("lost the connection"), rig->errors().constData());
    QCOMPARE(alpha.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
    QCOMPARE(beta.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
}

void TestMqtt::defaultTopicNamesTheMachine()
{
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    rig.bridge.start(QStringLiteral(MQTT_BINARY), {QStringLiteral("--broker"), rig.broker.address(),
                                                   QStringLiteral("--port"), QStringLiteral("5")});
    const QString machine = tervalo::mqtt::machineLabel(QSysInfo::machineHostName());
    const QString base = QStringLiteral("tervalo/%1/port5").arg(machine);
    QVERIFY2(probe->waitFor(base + QStringLiteral("/availability"), "online", kWaitMs),
             rig.errors().constData());
    QVERIFY(probe->waitFor(
        [&](const Received &m) {
            return m.topic == QStringLiteral("homeassistant/switch/%1_relay1/config")
                                  .arg(tervalo::mqtt::boardIdFor(base));
        },
        kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    rig.broker.kill(); // its log is read at its end
    QVERIFY2(
        rig.broker.log().contains(QStringLiteral(" as tervalo-mqtt-%1-5").arg(machine).toUtf8()),
        rig.broker.log().constData());
}

void TestMqtt::servedLinesSummarised()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    // A busy script: sixty lines through the bridge in one call.
    constexpr int kLines = 60;
    QStringList actions{QStringLiteral("--port"), QString::number(kPort)};
    QByteArray expected;
    for (int i = 0; i < kLines; ++i) {
        const int relay = i % 8 + 1;
        const bool on = (i / 8) % 2 == 0;
        actions << QString::number(relay) << (on ? QStringLiteral("on") : QStringLiteral("off"));
        expected += bytes({255, relay, on ? 1 : 0});
    }
    QElapsedTimer took;
    took.start();
    QProcess tool;
    tool.setProcessEnvironment(rig.environment());
    tool.start(QStringLiteral(SWITCH_BINARY), actions);
    QVERIFY(tool.waitForFinished(kWaitMs));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    const qint64 seconds = took.elapsed() / 1000;
    QCOMPARE(rig.pty.read(int(expected.size()), kWaitMs), expected);

    // Every line accounted for, each on its own or in a count, and at most one log line a
    // second for them (the first at once, then one for every second that had more).
    int alone = 0;
    int counted = 0;
    int lines = 0;
    const QRegularExpression summary(QStringLiteral("a served program sent (\\d+) more lines?"));
    const auto tally = [&] {
        alone = counted = lines = 0;
        for (const QByteArray &line : rig.errors().split('\n')) {
            if (!line.contains("a served program sent "))
                continue;
            ++lines;
            const auto match = summary.match(QString::fromUtf8(line));
            if (match.hasMatch())
                counted += match.captured(1).toInt();
            else
                ++alone;
        }
        return alone + counted == kLines;
    };
    QVERIFY2(waitUntil(tally, kWaitMs), rig.errors().constData());
    QVERIFY2(lines <= 2 + seconds + 1, rig.errors().constData());
    QVERIFY2(counted > 0, rig.errors().constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::boardStopsReadingMidLine_data()
{
    QTest::addColumn<QString>("cut");     // the command whose line the board stops reading in
    QTest::addColumn<QByteArray>("line"); // its line
    QTest::addColumn<int>("room");        // bytes of it the board takes
    QTest::addColumn<QByteArray>("completion");
    QTest::addColumn<QByteArray>("states"); // relays 1 to 8 at the end: 1 on, 0 off
    for (const int room : {1, 2}) {
        QTest::addRow("relay 3, cut after %d", room)
            << "relay/3/set" << bytes({255, 3, 1}) << room
            << (room == 1 ? bytes({3, 0}) : bytes({0})) << QByteArray("11011111");
        QTest::addRow("all, cut after %d", room)
            << "all/set" << bytes({255, 0, 1}) << room << (room == 1 ? bytes({0, 0}) : bytes({0}))
            << QByteArray("00001000");
    }
}

void TestMqtt::boardStopsReadingMidLine()
{
    // The board stops reading in the middle of a line. While the line waits for it, the bridge
    // goes on with its broker: another command is read and kept for its turn. The cut line is
    // completed toward off before the next one, which the board reads in step, and the states
    // published are the board's.
    QFETCH(QString, cut);
    QFETCH(QByteArray, line);
    QFETCH(int, room);
    QFETCH(QByteArray, completion);
    QFETCH(QByteArray, states);
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(startUpSettled(*probe));
    std::size_t from = probe->count();
    QVERIFY(probe->publish(topic("all/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 1}));
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "ON", kWaitMs,
                               from));

    const int filler = rig.pty.fillLeaving(room);
    QVERIFY(filler >= 0);
    from = probe->count();
    QVERIFY(probe->publish(topic(cut), "ON"));
    // Read by the bridge while the line above waits for the board, and kept for its turn: the
    // board took nothing for 2 s, so it is answered with an error right after that line's,
    // without waiting as long again and without a byte to the board.
    QVERIFY(probe->publish(topic("relay/7/set"), "OFF"));
    const auto isError = [](const Received &m) { return m.topic == topic("error"); };
    const auto first = probe->waitFor(isError, kWaitMs, from);
    QVERIFY2(first, rig.errors().constData());
    QVERIFY2(first->payload.startsWith("8018 ") && first->payload.contains("refused a byte"),
             first->payload.constData());
    std::size_t at = from;
    while (at < probe->count() && !isError(probe->messages().at(at)))
        ++at;
    const auto second = probe->waitFor(isError, kWaitMs, at + 1);
    QVERIFY2(second, rig.errors().constData());
    QVERIFY2(second->payload.startsWith("8018 not sent: it came while the line before it waited"),
             second->payload.constData());

    // The board reads again: it holds the cut line's first bytes.
    const QByteArray got = rig.pty.read(filler + room, kWaitMs);
    QCOMPARE(got.size(), qsizetype(filler + room));
    QCOMPARE(got.mid(filler), line.left(room));

    // The next command: the rest of the cut line toward off, then its own line, in step.
    from = probe->count();
    QVERIFY(probe->publish(topic("relay/5/set"), "ON"));
    QCOMPARE(rig.pty.read(int(completion.size()) + 3, kWaitMs), completion + bytes({255, 5, 1}));
    QVERIFY(probe->waitFor(topic("relay/5/state"), "ON", kWaitMs, from));
    const int cutRelay = cut.startsWith(QLatin1String("all")) ? 1 : 3;
    QVERIFY(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(cutRelay)), "OFF", kWaitMs,
                           from));
    // What the broker keeps is what the board was told.
    auto late = rig.connectProbe({topic("relay/+/state")});
    QVERIFY(late->isConnected());
    QVERIFY(waitUntil([&] { return late->count() >= 8; }, kWaitMs));
    QByteArray retained(8, '?');
    for (const Received &m : late->messages()) {
        const int relay = m.topic.section(QLatin1Char('/'), -2, -2).toInt();
        if (relay >= 1 && relay <= 8)
            retained[relay - 1] = m.payload == "ON" ? '1' : '0';
    }
    QCOMPARE(retained, states);
    QVERIFY2(rig.errors().contains("completed the line cut before, toward off"),
             rig.errors().constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::boardKinds_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // the configuration file, when set
    QTest::addColumn<BoardPlayer::Answer>("answer");
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("sent");   // what the board gets: the start, then relay 3 on
    QTest::addColumn<bool>("sourced");      // states come with relay/N/source
    QTest::addColumn<QByteArray>("logged"); // relay 3 on, as the log names it

    using A = BoardPlayer::Answer;
    const QByteArray a0AllOff =
        hex("a00100a1 a00200a2 a00300a3 a00400a4 a00500a5 a00600a6 a00700a7 a00800a8");
    QTest::newRow("a0") << QStringList{"--board", "a0"} << QByteArray() << A::None << 1
                        << a0AllOff + hex("a00301a4") << false
                        << QByteArray("relay 3 on (a0 03 01 a4)");
    QTest::newRow("a0 from the configuration file")
        << QStringList{} << QByteArray("board = a0\n") << A::None << 1 << a0AllOff + hex("a00301a4")
        << false << QByteArray("relay 3 on (a0 03 01 a4)");
    // Read at the opening, then all off in one write, then relay 3.
    QTest::newRow("Modbus") << QStringList{"--board", "modbus"} << QByteArray() << A::Right << 1
                            << hex("010100000008 3dcc 010f00000008 0100 fe95 01050002ff00 2dfa")
                            << true << QByteArray("relay 3 on (01 05 00 02 ff 00 2d fa)");
    QTest::newRow("Modbus at address 17 from the configuration file")
        << QStringList{} << QByteArray("board = Modbus:17\n") << A::Right << 17
        << hex("110100000008 3f5c 110f00000008 0100 ff99 11050002ff00 2f6a") << true
        << QByteArray("relay 3 on (11 05 00 02 ff 00 2f 6a)");
    QTest::newRow("the command line over the file")
        << QStringList{"--board", "a0"} << QByteArray("board = modbus\n") << A::None << 1
        << a0AllOff + hex("a00301a4") << false << QByteArray("relay 3 on (a0 03 01 a4)");
}

// Each board kind gets its own frames, from the start's all off to a command; a Modbus board's
// states say where they came from.
void TestMqtt::boardKinds()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(BoardPlayer::Answer, answer);
    QFETCH(int, address);
    QFETCH(QByteArray, sent);
    QFETCH(bool, sourced);
    QFETCH(QByteArray, logged);
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    if (!config.isEmpty()) {
        QFile file(rig.runtimeDir() + QStringLiteral("/mqtt.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(config) == config.size());
        args << QStringLiteral("--config") << file.fileName();
    }
    BoardPlayer board(rig.pty, answer, std::uint8_t(address));
    rig.startBridge(args);
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    QVERIFY2(startUpSettled(*probe), rig.errors().constData());
    const std::size_t from = probe->count();
    QVERIFY(probe->publish(topic("relay/3/set"), "ON"));
    QVERIFY2(probe->waitFor(topic("relay/3/state"), "ON", kWaitMs, from), rig.errors().constData());
    if (sourced)
        QVERIFY(probe->waitFor(topic("relay/3/source"), "told", kWaitMs, from));
    QCOMPARE(rig.stopBridge(), 0);
    const QByteArray received = board.stop();
    QVERIFY2(received.startsWith(sent), received.toHex(' ').constData());
    bool anySource = false;
    for (const Received &m : probe->messages())
        anySource = anySource || m.topic.endsWith(QLatin1String("/source"));
    QCOMPARE(anySource, sourced);
    QVERIFY2(!rig.errors().contains(" 80"), rig.errors().constData());
    // The log says what the board got.
    QVERIFY2(rig.errors().contains(logged), rig.errors().constData());
}

// With the relays kept, a Modbus board's states are what it reads at the start, published as
// read and told to the programs the bridge serves; a line from one of them goes out as a
// Modbus frame.
void TestMqtt::modbusReadAtStart()
{
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    BoardPlayer board(rig.pty, BoardPlayer::Answer::Right, 1, 0xa5);
    rig.startBridge(
        {QStringLiteral("--board"), QStringLiteral("modbus"), QStringLiteral("--keep-relays")});
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    for (int relay = 1; relay <= 8; ++relay) {
        const QByteArray state = (0xa5 >> (relay - 1)) & 1 ? "ON" : "OFF";
        QVERIFY2(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), state, kWaitMs),
                 qPrintable(QString::number(relay)));
        QVERIFY(
            probe->waitFor(topic(QStringLiteral("relay/%1/source").arg(relay)), "read", kWaitMs));
    }

    // A program served by the bridge asks for the states: marked as read from the board.
    QCOMPARE(askState(rig), QByteArray("state on off on off off on off on read\n"));

    const std::size_t from = probe->count();
    QProcess tool;
    tool.setProcessEnvironment(rig.environment());
    tool.start(QStringLiteral(SWITCH_BINARY), {QStringLiteral("--port"), QString::number(kPort),
                                               QStringLiteral("4"), QStringLiteral("on")});
    QVERIFY(tool.waitForFinished(kWaitMs));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    QVERIFY(probe->waitFor(topic("relay/4/state"), "ON", kWaitMs, from));
    QVERIFY(probe->waitFor(topic("relay/4/source"), "told", kWaitMs, from));
    QCOMPARE(rig.stopBridge(), 0);
    // The read, and the tool's line framed by the bridge; nothing at the stop, the relays kept.
    QCOMPARE(board.stop().toHex(' '), hex("010100000008 3dcc 01050003ff00 7c3a").toHex(' '));
    QCOMPARE(int(board.coils()), 0xad);
}

void TestMqtt::joinersHearWhatTheStartSwitched_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<bool>("keepRelays");
    QTest::addColumn<QByteArray>("state");

    // All off at the start, told to every program that joins, whatever board cannot be read.
    QTest::newRow("ff") << "ff" << false << QByteArray("state off off off off off off off off\n");
    QTest::newRow("a0") << "a0" << false << QByteArray("state off off off off off off off off\n");
    // Kept relays: what the last program to hold the device told them (relay 3 on, relay 5
    // off), the others unknown as that program left them.
    QTest::newRow("ff, relays kept")
        << "ff" << true
        << QByteArray("state unknown unknown on unknown off unknown unknown unknown\n");
}

// A program that joins the bridge is told what the bridge switched before it served: never
// unknown for relays it has just switched off.
void TestMqtt::joinersHearWhatTheStartSwitched()
{
    QFETCH(QString, board);
    QFETCH(bool, keepRelays);
    QFETCH(QByteArray, state);
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    if (keepRelays) {
        // A tervalo-switch call held the device before the bridge, and left what it told it.
        QProcess tool;
        tool.setProcessEnvironment(rig.environment());
        tool.start(QStringLiteral(SWITCH_BINARY),
                   {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("--board"),
                    board, QStringLiteral("3"), QStringLiteral("on"), QStringLiteral("5"),
                    QStringLiteral("off")});
        QVERIFY(tool.waitForFinished(kWaitMs));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 3, 1, 255, 5, 0}));
    }
    QStringList args{QStringLiteral("--board"), board};
    if (keepRelays)
        args << QStringLiteral("--keep-relays");
    rig.startBridge(args);
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    QCOMPARE(askState(rig), state);
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::modbusFailedWrite_data()
{
    QTest::addColumn<BoardPlayer::Answer>("answer");
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("after"); // relay 2 as read after the failure

    using A = BoardPlayer::Answer;
    QTest::newRow("exception") << A::Exception << 8053 << QByteArray("OFF");
    QTest::newRow("silence") << A::None << 8050 << QByteArray("OFF");
    // The board acted and its answer was spoilt on the way: the read shows it on.
    QTest::newRow("wrong CRC") << A::WrongCrc << 8052 << QByteArray("ON");
}

// A write that fails publishes its error; the board is read again, and relay 2's state is what
// the board says, never what the command asked.
void TestMqtt::modbusFailedWrite()
{
    QFETCH(BoardPlayer::Answer, answer);
    QFETCH(int, number);
    QFETCH(QByteArray, after);
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    BoardPlayer board(rig.pty, BoardPlayer::Answer::Right);
    rig.startBridge(
        {QStringLiteral("--board"), QStringLiteral("modbus"), QStringLiteral("--keep-relays")});
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    QVERIFY(probe->waitFor(topic("relay/2/source"), "read", kWaitMs));
    QVERIFY(probe->waitFor(topic("relay/2/state"), "OFF", kWaitMs));

    const std::size_t from = probe->count();
    board.setWriteAnswer(answer);
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    const auto error = probe->waitFor(
        [&](const Received &m) {
            return m.topic == topic("error") && m.payload.startsWith(QByteArray::number(number));
        },
        kWaitMs, from);
    QVERIFY2(error, rig.errors().constData());
    QVERIFY(probe->waitFor(topic("relay/2/source"), "read", kWaitMs, from));
    QVERIFY(probe->waitFor(topic("relay/2/state"), after, kWaitMs, from));
    for (const Received &m : probe->messages()) {
        if (m.topic == topic("relay/2/state"))
            QCOMPARE(m.payload, m.payload == "OFF" ? QByteArray("OFF") : after);
    }
    QCOMPARE(rig.stopBridge(), 0);
    // Once it has ended, its log is whole.
    const bool warned = rig.errors().contains("relay 2 reads on from the board, though it was "
                                              "last told off");
    QVERIFY2(warned == (after == "ON"), rig.errors().constData());
}

// A board that never answers (another kind, address or speed): every line's error is published,
// no state but None is (what the lines did is not known), the board is offline once 3 requests
// went unanswered, and the log says once that the board cannot be read.
void TestMqtt::modbusSilentBoard()
{
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    BoardPlayer board(rig.pty, BoardPlayer::Answer::None);
    rig.startBridge({QStringLiteral("--board"), QStringLiteral("modbus")});
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    const auto silent = [&](std::size_t from) {
        return probe->waitFor(
            [&](const Received &m) {
                return m.topic == topic("error") && m.payload.startsWith("8050 ");
            },
            kWaitMs, from);
    };
    // The start's all off failed before the broker was there: its error is in the log only.
    const std::size_t from = probe->count();
    QVERIFY(probe->publish(topic("relay/1/set"), "ON"));
    QVERIFY(silent(from));
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QVERIFY(waitUntil(
        [&] {
            int errors = 0;
            const auto messages = probe->messages();
            for (std::size_t i = from; i < messages.size(); ++i)
                errors += messages[i].topic == topic("error") ? 1 : 0;
            return errors >= 2;
        },
        kWaitMs));
    // The read at opening, the start's all off and the read after it went unanswered: offline.
    QVERIFY(probe->waitFor(topic("board/availability"), "offline", kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    for (const Received &m : probe->messages()) {
        if (m.topic.endsWith(QLatin1String("/state")))
            QCOMPARE(m.payload, QByteArray("None"));
        // Its three requests went unanswered before the broker was there: never online.
        if (m.topic == topic("board/availability"))
            QCOMPARE(m.payload, QByteArray("offline"));
    }
    QVERIFY(probe->waitFor(topic("relay/1/state"), "None", kWaitMs));
    QCOMPARE(rig.errors().count("cannot be read from the board"), 1);
    QVERIFY2(rig.errors().contains("the board does not answer (3 requests in a row"),
             rig.errors().constData());
    // Each line went out once (the two commands, then the stop's relay 1 off and all off); the
    // first failure was read after, the later ones are left to the reads every 5 s (as many of
    // those as came): nothing else.
    QByteArray received = board.stop();
    const QByteArray start = hex("010100000008 3dcc 010f00000008 0100 fe95 010100000008 3dcc");
    QVERIFY2(received.startsWith(start), received.toHex(' ').constData());
    received.remove(0, start.size());
    const QByteArray read = hex("010100000008 3dcc");
    for (const QByteArray &line : {hex("01050000ff00 8c3a"), hex("01050001ff00 ddfa"),
                                   hex("010500000000 cdca"), hex("010f00000008 0100 fe95")}) {
        while (received.startsWith(read))
            received.remove(0, read.size());
        QVERIFY2(received.startsWith(line), received.toHex(' ').constData());
        received.remove(0, line.size());
    }
    QVERIFY2(received.replace(read, QByteArray()).isEmpty(), received.toHex(' ').constData());
}

// A four-coil board played by libmodbus, chosen as an eight-relay Modbus board: the read at
// opening finds four relays; only they are discovered and published (the configs an earlier run
// left for relays 5 to 8 are removed); all is one write of four coils; relay 5 is refused; and
// the stop leaves every coil off.
void TestMqtt::fourCoilBoard()
{
#ifndef TERVALO_TEST_MODBUS_BOARD
    QSKIP("built without libmodbus");
#else
    ModbusBoardRig modbus({QStringLiteral("--coils"), QStringLiteral("4")});
    QVERIFY(modbus.isValid());
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.config.mapPort(kPort, modbus.devicePath()));
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    const QString relay6 = QStringLiteral("homeassistant/switch/tervalo_rig_port5_relay6/config");
    QVERIFY(probe->publish(relay6, "{\"name\":\"left over\"}", true));
    QVERIFY(probe->waitFor([&](const Received &m) { return m.topic == relay6; }, kWaitMs));
    modbus.command(QStringLiteral("set 3 1")); // on at the board: the start switches it off
    QVERIFY(modbus.waitForState(QStringLiteral("coils 0010")));
    rig.startBridge({QStringLiteral("--board"), QStringLiteral("modbus")});
    QVERIFY2(probe->waitFor(topic("availability"), "online", kWaitMs), rig.errors().constData());
    QVERIFY2(modbus.waitForState(QStringLiteral("coils 0000")), qPrintable(modbus.state()));
    for (int relay = 1; relay <= 4; ++relay)
        QVERIFY(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "OFF", kWaitMs));
    QVERIFY(waitUntil([&] { return rig.errors().contains("8065"); }, kWaitMs));

    // A newcomer sees the configs of relays 1 to 4 alone.
    auto late = rig.connectProbe({QStringLiteral("homeassistant/#"), topic("relay/+/state")});
    QVERIFY(late->isConnected());
    QVERIFY(waitUntil([&] { return late->count() >= 8; }, kWaitMs));
    QTest::qWait(200); // anything more retained would have come with the rest
    for (const Received &m : late->messages()) {
        const bool present = m.topic.contains(QRegularExpression(QStringLiteral("relay[1-4]/"))) ||
                             m.topic.contains(QRegularExpression(QStringLiteral("/[1-4]/state")));
        QVERIFY2(present, qPrintable(m.topic));
    }

    const std::size_t from = probe->count();
    QVERIFY(probe->publish(topic("all/set"), "ON"));
    QVERIFY2(modbus.waitForState(QStringLiteral("coils 1111")), qPrintable(modbus.state()));
    QVERIFY(probe->waitFor(topic("relay/4/state"), "ON", kWaitMs, from));
    QVERIFY(probe->publish(topic("relay/5/set"), "ON"));
    const auto refused =
        probe->waitFor([](const Received &m) { return m.topic == topic("error"); }, kWaitMs, from);
    QVERIFY(refused);
    QVERIFY2(refused->payload.startsWith("8066 "), refused->payload.constData());
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY2(modbus.waitForState(QStringLiteral("coils 0000")), qPrintable(modbus.state()));
#endif
}

void TestMqtt::twoBridgesAtOnce()
{
    // A second name for the same device: port 6 is a link to port 5's.
    Rig rig;
    QVERIFY(rig.isValid());
    const QString link = rig.runtimeDir() + QStringLiteral("/board-link");
    QVERIFY(QFile::link(rig.pty.slavePath(), link));
    QVERIFY(rig.config.mapPort(6, link));
    QVERIFY(rig.broker.start());
    auto probe = rig.connectProbe();
    QVERIFY(probe->isConnected());
    for (int round = 0; round < 20; ++round) {
        const QString secondPort = QString::number(round % 2 ? 6 : kPort);
        QProcess first;
        QProcess second;
        for (QProcess *process : {&first, &second})
            process->setProcessEnvironment(rig.environment());
        const QStringList common{QStringLiteral("--broker"), rig.broker.address(),
                                 QStringLiteral("--host-name"), kHost};
        // As close together as two starts can be: neither waits for the other to be up.
        first.start(QStringLiteral(MQTT_BINARY), common + QStringList{"--port", "5"});
        second.start(QStringLiteral(MQTT_BINARY), common + QStringList{"--port", secondPort});
        QVERIFY(first.waitForStarted(kWaitMs) && second.waitForStarted(kWaitMs));
        // One ends at once, refused; the other stays.
        QVERIFY2(waitUntil([&] {
                     return first.state() == QProcess::NotRunning ||
                            second.state() == QProcess::NotRunning;
                 }),
                 qPrintable(QStringLiteral("round %1: both still run").arg(round)));
        QProcess &loser = first.state() == QProcess::NotRunning ? first : second;
        QProcess &winner = &loser == &first ? second : first;
        QCOMPARE(loser.exitCode(), 1);
        const QByteArray said = loser.readAllStandardError();
        QVERIFY2(said.contains("is served by another bridge already: tervalo-mqtt (pid " +
                               QByteArray::number(winner.processId())),
                 said.constData());
        QVERIFY2(winner.state() == QProcess::Running, winner.readAllStandardError().constData());
        // The one that stays switched all off once, and is the only one the board hears.
        QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
        QVERIFY(signalProcess(winner, SIGTERM));
        QVERIFY(winner.waitForFinished(kWaitMs));
        QCOMPARE(winner.exitCode(), 0);
        QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));
        QCOMPARE(rig.pty.readAvailable(), QByteArray());
    }
}

void TestMqtt::twoBridgesForAPortWithoutADevice()
{
    // Port 150 names no device (no entry in the port map, past the fixed names): there is no
    // device to name the lock after, so the port's number does, and still one bridge stays.
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.broker.start());
    QProcess first;
    QProcess second;
    for (QProcess *process : {&first, &second})
        process->setProcessEnvironment(rig.environment());
    const QStringList args{QStringLiteral("--broker"),    rig.broker.address(),
                           QStringLiteral("--host-name"), kHost,
                           QStringLiteral("--port"),      QStringLiteral("150")};
    first.start(QStringLiteral(MQTT_BINARY), args);
    second.start(QStringLiteral(MQTT_BINARY), args);
    QVERIFY(first.waitForStarted(kWaitMs) && second.waitForStarted(kWaitMs));
    const bool oneEnded = waitUntil([&] {
        return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning;
    });
    QProcess &loser = first.state() == QProcess::NotRunning ? first : second;
    QProcess &winner = &loser == &first ? second : first;
    const QByteArray said = loser.readAllStandardError();
    (void)signalProcess(winner, SIGTERM);
    const bool winnerEnded = winner.waitForFinished(kWaitMs);
    if (!winnerEnded)
        winner.kill();
    winner.waitForFinished(kWaitMs);
    QVERIFY2(oneEnded, "both still ran");
    QCOMPARE(loser.exitCode(), 1);
    QVERIFY2(said.contains("port 150 (no device) is served by another bridge already"),
             said.constData());
    QVERIFY(winnerEnded);
}

void TestMqtt::twoBridgesForADeviceThatComesLater()
{
    // Ports 151 and 152 lead to the same place, where no device is yet: each bridge locks its
    // own number and both start. Once the device is there, the first to claim it serves it and
    // the other stops without a byte to it.
    Rig rig;
    QVERIFY(rig.isValid());
    auto probe = rig.startBrokerAndProbe({QStringLiteral("tervalo/#")});
    QVERIFY(probe);
    const QString place = rig.path() + QStringLiteral("/board");
    QVERIFY(rig.config.mapPort(151, place) && rig.config.mapPort(152, place));
    QProcess bridges[2];
    for (int i = 0; i < 2; ++i) {
        bridges[i].setProcessEnvironment(rig.environment());
        bridges[i].start(QStringLiteral(MQTT_BINARY),
                         {QStringLiteral("--broker"), rig.broker.address(),
                          QStringLiteral("--host-name"), kHost, QStringLiteral("--port"),
                          QString::number(151 + i)});
    }
    QByteArray said[2];
    const auto read = [&] {
        for (int i = 0; i < 2; ++i)
            said[i] += bridges[i].readAllStandardError();
    };
    const auto ends = qScopeGuard([&] {
        for (QProcess &bridge : bridges) {
            if (bridge.state() != QProcess::NotRunning) {
                (void)signalProcess(bridge, SIGTERM);
                if (!bridge.waitForFinished(kWaitMs))
                    bridge.kill();
                bridge.waitForFinished(kWaitMs);
            }
        }
    });
    // Both are up and have looked for their board once (the port names nothing yet).
    QVERIFY2(waitUntil([&] {
                 read();
                 return said[0].contains("topics under") && said[1].contains("topics under") &&
                        bridges[0].state() == QProcess::Running &&
                        bridges[1].state() == QProcess::Running;
             }),
             (said[0] + said[1]).constData());
    QFile::remove(place);
    QVERIFY(QFile::link(rig.pty.slavePath(), place));
    QVERIFY2(waitUntil([&] {
                 read();
                 return bridges[0].state() == QProcess::NotRunning ||
                        bridges[1].state() == QProcess::NotRunning;
             }),
             (said[1] + said[0]).constData());
    const int loser = bridges[0].state() == QProcess::NotRunning ? 0 : 1;
    QProcess &winner = bridges[1 - loser];
    read();
    QCOMPARE(bridges[loser].exitCode(), 1);
    QVERIFY2(said[loser].contains("which another bridge serves already"), said[loser].constData());
    QVERIFY(winner.state() == QProcess::Running);
    // The winner serves the board: all off as at start, and its commands are the board's. The
    // board gets whole lines, none from the loser.
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    const QString base = QStringLiteral("tervalo/%1/port%2/").arg(kHost).arg(152 - loser);
    QVERIFY2(probe->waitFor(base + QStringLiteral("availability"), "online", kWaitMs),
             winner.readAllStandardError().constData());
    QVERIFY(probe->publish(base + QStringLiteral("relay/4/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 4, 1}));
}

namespace {

// A program run as another user (setpriv), ended with the test.
struct OtherUser
{
    uid_t uid = 0;
    QProcess process;
    ~OtherUser()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kWaitMs);
        }
    }
};

// A user number no account has.
uid_t unusedUid()
{
    for (uid_t id = 47000 + uid_t(::getpid() % 1000); id < 60000; ++id) {
        if (!::getpwuid(id) && !::getgrgid(gid_t(id)))
            return id;
    }
    return 0;
}

// Runs tervalo-switch with `env` to its end: its exit code, -1 when it did not end in time.
int runSwitch(const QProcessEnvironment &env, const QStringList &args, QByteArray *said)
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(SWITCH_BINARY), args);
    if (!tool.waitForFinished(kWaitMs)) {
        tool.kill();
        tool.waitForFinished(kWaitMs);
        return -1;
    }
    *said = tool.readAllStandardError();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace

void TestMqtt::runtimeFolderOpenToOthers()
{
    if (::geteuid() != 0)
        QSKIP("runs a program as another user: needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("needs setpriv (util-linux) and socat");
    Rig rig;
    QVERIFY(rig.isValid());
    // A runtime folder anyone may write in, and another user's "holder" at the endpoint's name
    // in it, which takes every line and says nothing.
    QTemporaryDir top; // which the other user may pass through
    QVERIFY(top.isValid() && ::chmod(QFile::encodeName(top.path()).constData(), 0711) == 0);
    const QString open = top.path() + QStringLiteral("/open");
    QVERIFY(QDir().mkdir(open));
    QVERIFY(::chmod(QFile::encodeName(open).constData(), 01777) == 0);
    const QString endpoint =
        open + QLatin1Char('/') + tervalo::endpoint::endpointName(rig.pty.slavePath());
    OtherUser squatter;
    squatter.uid = unusedUid();
    QVERIFY(squatter.uid != 0);
    squatter.process.start(QStringLiteral("setpriv"),
                           {QStringLiteral("--reuid=%1").arg(squatter.uid),
                            QStringLiteral("--regid=%1").arg(squatter.uid),
                            QStringLiteral("--clear-groups"), QStringLiteral("socat"),
                            QStringLiteral("UNIX-LISTEN:%1,mode=777,fork").arg(endpoint),
                            QStringLiteral("OPEN:/dev/null")});
    QVERIFY(waitUntil([&] { return QFileInfo::exists(endpoint); }, kWaitMs));
    struct stat info
    {
    };
    QVERIFY(::lstat(QFile::encodeName(endpoint).constData(), &info) == 0);
    QCOMPARE(info.st_uid, squatter.uid);

    QProcessEnvironment env = rig.environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), open);
    QByteArray said;
    // The folder is passed over, as if it were not set: the program finds no holder in its
    // private fallback and writes the board itself.
    QCOMPARE(runSwitch(env,
                       {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("3"),
                        QStringLiteral("on")},
                       &said),
             0);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 3, 1}));
    QVERIFY2(said.count("XDG_RUNTIME_DIR is not used") == 1, said.constData());
    QVERIFY2(said.contains("is open to other users"), said.constData());
}

void TestMqtt::endpointThatIsALink()
{
    Rig rig;
    QVERIFY(rig.isValid());
    // A server elsewhere, and a link to it at the endpoint's name in the private runtime folder.
    QTemporaryDir elsewhere;
    QLocalServer server;
    QVERIFY(server.listen(elsewhere.path() + QStringLiteral("/holder")));
    const QString endpoint =
        rig.runtimeDir() + QLatin1Char('/') + tervalo::endpoint::endpointName(rig.pty.slavePath());
    QVERIFY(QFile::link(server.fullServerName(), endpoint));
    QByteArray said;
    QCOMPARE(runSwitch(rig.environment(),
                       {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("4"),
                        QStringLiteral("on")},
                       &said),
             0);
    // Not followed: nothing reached the server, and the board got the line.
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 4, 1}));
    QVERIFY(!server.waitForNewConnection(100));
    QVERIFY(!server.hasPendingConnections());
}

void TestMqtt::junkUnderTheBaseNotRead()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(startUpSettled(*probe));
    const qint64 pid = rig.bridge.processId();
    const qint64 resting = statusKb(pid, "VmHWM");
    QVERIFY(resting > 0);
    constexpr qint64 kPayloadKb = 64 * 1024;
    // Under the base but no command topic, retained, so that every reconnection would bring it.
    QVERIFY(probe->publish(topic("junk"), QByteArray(kPayloadKb * 1024, 'x'), true));
    QVERIFY(probe->waitFor([](const Received &m) { return m.topic == topic("junk"); }, 60000));
    // A command after it comes through; by then the broker has dealt with the junk.
    QVERIFY(probe->publish(topic("relay/3/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 3, 1}));
    const qint64 peak = statusKb(pid, "VmHWM");
    qInfo("bridge peak memory: %lld kB before, %lld kB after %lld kB of junk", resting, peak,
          kPayloadKb);
    QVERIFY2(peak - resting < kPayloadKb / 4,
             qPrintable(QStringLiteral("peak %1 kB, %2 kB before").arg(peak).arg(resting)));
    QVERIFY2(!rig.errors().contains("junk"), rig.errors().constData());
    probe->publish(topic("junk"), QByteArray(), true);
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::ignoredMessagesSummarised()
{
    Rig rig;
    START_ONLINE(rig, probe, {QStringLiteral("-q")});
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    constexpr int kIgnored = 2000;
    for (int i = 0; i < kIgnored; ++i)
        QVERIFY(probe->publish(topic("relay/3/set"), "maybe " + QByteArray::number(i)));
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 2, 1}));
    // The first said at once, the rest counted once a second, the last one named; also with -q.
    QVERIFY2(waitUntil([&] {
                 return rig.errors().contains("\"maybe " + QByteArray::number(kIgnored - 1) +
                                              "\" on \"" + topic("relay/3/set").toUtf8() +
                                              "\": not ON, OFF");
             }),
             rig.errors().right(2000).constData());
    const QByteArray log = rig.errors();
    QVERIFY2(log.contains("ignored \"maybe 0\" on"), log.left(2000).constData());
    QVERIFY2(log.contains(" more messages in the last second, the last "), log.constData());
    qsizetype counted = 1;
    static const QRegularExpression more(QStringLiteral("ignored (\\d+) more messages"));
    for (auto match = more.globalMatch(QString::fromUtf8(log)); match.hasNext();)
        counted += match.next().captured(1).toInt();
    QCOMPARE(counted, qsizetype(kIgnored));
    QVERIFY2(log.count('\n') < kIgnored / 10, log.right(2000).constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::brokerThatNeverGrantsTheSubscription()
{
    Rig rig;
    QVERIFY(rig.isValid());
    // Takes the connection and says yes to it, then answers nothing more: no SUBACK, ever.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            auto answered = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answered] {
                socket->readAll();
                if (!std::exchange(*answered, true))
                    socket->write(QByteArray("\x20\x02\x00\x00", 4));
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    rig.startBridgeAt(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    // Timed out, said, and tried again on the schedule.
    QVERIFY2(waitUntil(
                 [&] {
                     return rig.errors().contains("the broker did not answer the subscription "
                                                  "within 10 s; next attempt in 1 s") &&
                            connections >= 2;
                 },
                 40000),
             rig.errors().constData());
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::statesPublishedOnce()
{
    Rig rig;
    START_ONLINE(rig, probe, {QStringLiteral("--birth-topic"), QStringLiteral("ha/started")});
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(startUpSettled(*probe));
    // Each count is taken up to a state published after all the others (one publisher: its
    // messages arrive in order).
    const auto statesSince = [&](std::size_t from) {
        std::map<QString, int> counts;
        const auto messages = probe->messages();
        for (std::size_t i = from; i < messages.size(); ++i) {
            if (messages[i].topic.endsWith(QLatin1String("/state")))
                ++counts[messages[i].topic];
        }
        return counts;
    };
    QVERIFY(probe->publish(topic("relay/8/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 8, 1}));
    QVERIFY(probe->waitFor(topic("relay/8/state"), "ON", kWaitMs));
    auto counts = statesSince(0);
    for (int relay = 1; relay <= 7; ++relay)
        QCOMPARE(counts[topic(QStringLiteral("relay/%1/state").arg(relay))], 1);
    QCOMPARE(counts[topic("relay/8/state")], 2); // OFF, then ON

    // Home Assistant's birth on the topic given, not under the discovery prefix.
    std::size_t from = probe->count();
    QVERIFY(probe->publish(QStringLiteral("ha/started"), "online"));
    QVERIFY(waitUntil([&] { return rig.errors().contains("Home Assistant started"); }, kWaitMs));
    QVERIFY(probe->publish(topic("relay/8/set"), "OFF"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 8, 0}));
    QVERIFY(probe->waitFor(topic("relay/8/state"), "OFF", kWaitMs, from));
    counts = statesSince(from);
    for (int relay = 1; relay <= 7; ++relay)
        QCOMPARE(counts[topic(QStringLiteral("relay/%1/state").arg(relay))], 1);
    QVERIFY(rig.errors().count("Home Assistant started") == 1);
    // The default birth topic is not listened to when another is given.
    QVERIFY(probe->publish(QStringLiteral("homeassistant/status"), "online"));
    QVERIFY(probe->publish(topic("relay/8/set"), "ON"));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 8, 1}));
    QTest::qWait(3000); // longer than the answer's random delay
    QCOMPARE(rig.errors().count("Home Assistant started"), 1);
    QCOMPARE(rig.stopBridge(), 0);
}

void TestMqtt::removeDiscovery()
{
    Rig rig;
    START_ONLINE(rig, probe);
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    const auto config = [](int relay) {
        return QStringLiteral("homeassistant/switch/tervalo_rig_port5_relay%1/config").arg(relay);
    };
    QVERIFY(probe->waitFor([&](const Received &m) { return m.topic == config(8); }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    QCOMPARE(rig.pty.read(6, kWaitMs), bytes({255, 1, 0, 255, 0, 0}));

    // The configs stay at the broker once the bridge is gone (a renamed machine, a new
    // --topic): the bridge removes its own when told to, and touches nothing else.
    QProcess remove;
    remove.setProcessEnvironment(rig.environment());
    remove.start(QStringLiteral(MQTT_BINARY),
                 {QStringLiteral("--remove-discovery"), QStringLiteral("--broker"),
                  rig.broker.address(), QStringLiteral("--port"), QString::number(kPort),
                  QStringLiteral("--host-name"), kHost});
    QVERIFY(remove.waitForFinished(kWaitMs));
    QCOMPARE(remove.exitCode(), 0);
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(probe->waitFor(config(relay), QByteArray(), kWaitMs));
    auto late = rig.connectProbe({QStringLiteral("homeassistant/#")});
    QVERIFY(late->isConnected());
    QTest::qWait(300);
    QCOMPARE(late->count(), std::size_t(0));
    QCOMPARE(rig.pty.readAvailable(), QByteArray());
}

QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
