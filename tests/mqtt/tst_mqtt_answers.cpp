// SPDX-License-Identifier: MIT
// tervalo-mqtt as a whole program against a Mosquitto broker of the test's own and a Modbus board
// played by libmodbus (tervalo-test-modbus-board: an implementation nobody here wrote), for a
// four-coil board, an eight-coil board and a register board: answers that come late within the
// answer time and beyond it, an answer lost and the read after it failing, a board that stops
// answering and comes back. Every state published is what the board said, what it was told and
// took, or None; the programs the bridge serves hear the same.

#include "answering_boards.h"
#include "bridge_rig.h"
#include "modbus_board_rig.h"

#include <QProcess>
#include <QtTest>

namespace {

using namespace bridge_rig;

constexpr int kWaitMs = 15000;
// Long enough for an owed read every 5 s to have come at least twice.
constexpr int kOwedReadMs = 15000;

// The bridge's rig with a probe on the bridge's topics.
class Rig : public BridgeRig
{
public:
    Rig() : BridgeRig(kWaitMs) {}

    // The broker, the probe and the bridge, `extra` among its options, until it is online.
    bool start(const QStringList &extra)
    {
        probe = startBrokerAndProbe({QStringLiteral("tervalo/#")});
        return probe && startOnline(*probe, extra);
    }
    // The newest message on `topicName` at or after `from`.
    QByteArray last(const QString &topicName, std::size_t from = 0) const
    {
        return probe->last(topicName, from);
    }
    // The relay's state, once its newest message at or after `from` says `payload`.
    bool stateBecomes(int relay, const QByteArray &payload, std::size_t from,
                      int timeoutMs = kWaitMs) const
    {
        return waitUntil([&] { return last(stateTopic(relay), from) == payload; }, timeoutMs);
    }

    std::unique_ptr<Probe> probe;
};

} // namespace

class TestMqttAnswers : public QObject
{
    Q_OBJECT
private slots:
    void answersLateLostAndNone_data();
    void answersLateLostAndNone();
    void pollPublishesChanges();
    void startOfABoardNotRead();
};

void TestMqttAnswers::answersLateLostAndNone_data()
{
    addAnsweringBoardRows();
}

void TestMqttAnswers::answersLateLostAndNone()
{
    QFETCH(QStringList, played);
    QFETCH(QString, kind);
    QFETCH(QString, prefix);
    QFETCH(int, relays);
    ModbusBoardRig board(played);
    QVERIFY(board.isValid());
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.config.mapPort(kPort, board.devicePath()));
    QVERIFY2(rig.start({"--board", kind, "--answer-time", "0.6s"}), rig.errors().constData());
    Probe &probe = *rig.probe;
    QVERIFY(probe.waitFor(topic("board/availability"), "online", kWaitMs));
    for (int relay = 1; relay <= relays; ++relay)
        QVERIFY(probe.waitFor(stateTopic(relay), "OFF", kWaitMs));
    const auto failed = [&](std::size_t from, const QByteArray &number) {
        return probe.waitFor(
            [&](const Received &m) {
                return m.topic == topic("error") && m.payload.startsWith(number + ' ');
            },
            kWaitMs, from);
    };

    // An answer late, but within the answer time: taken.
    board.command(QStringLiteral("delay 300"));
    std::size_t from = probe.count();
    QVERIFY(probe.publish(topic("relay/1/set"), "ON"));
    QVERIFY2(board.waitForState(boardState(prefix, relays, {1})), qPrintable(board.state()));
    QVERIFY(rig.stateBecomes(1, "ON", from));

    // Beyond it: the board switched relay 2, the bridge cannot know. None, and the read owed
    // once the board answers in time again says on.
    board.command(QStringLiteral("delay 900"));
    from = probe.count();
    QVERIFY(probe.publish(topic("relay/2/set"), "ON"));
    QVERIFY2(failed(from, "8050"), rig.errors().constData());
    QVERIFY2(board.waitForState(boardState(prefix, relays, {1, 2})), qPrintable(board.state()));
    QVERIFY2(rig.stateBecomes(2, "None", from), rig.errors().constData());
    QVERIFY2(rig.askState(board.devicePath()).startsWith("state on unknown "),
             rig.askState(board.devicePath()).constData());
    board.command(QStringLiteral("delay 0"));
    QVERIFY2(rig.stateBecomes(2, "ON", from, kOwedReadMs), rig.errors().constData());
    QCOMPARE(rig.last(topic("relay/2/source"), from), QByteArray("read"));

    // An answer lost, and the read after it as well: None, until the owed read.
    board.command(QStringLiteral("drop 2"));
    from = probe.count();
    QVERIFY(probe.publish(topic("relay/3/set"), "ON"));
    QVERIFY2(failed(from, "8050"), rig.errors().constData());
    QVERIFY2(board.waitForState(boardState(prefix, relays, {1, 2, 3})), qPrintable(board.state()));
    QVERIFY2(rig.stateBecomes(3, "None", from), rig.errors().constData());
    QVERIFY(rig.askState(board.devicePath()).startsWith("state on on unknown "));
    QVERIFY2(rig.stateBecomes(3, "ON", from, kOwedReadMs), rig.errors().constData());
    QVERIFY(rig.askState(board.devicePath()).startsWith("state on on on "));

    // The board stops answering: after three requests without an answer it is offline, and the
    // relays those requests were for are None. Back, it is online with its states as read
    // (neither request was carried out).
    board.command(QStringLiteral("silent"));
    from = probe.count();
    QVERIFY(probe.publish(topic("relay/1/set"), "OFF"));
    QVERIFY(rig.stateBecomes(1, "None", from));
    QVERIFY(probe.publish(topic("relay/4/set"), "ON"));
    QVERIFY2(probe.waitFor(topic("board/availability"), "offline", kWaitMs, from),
             rig.errors().constData());
    QVERIFY(rig.stateBecomes(4, "None", from));
    QCOMPARE(rig.last(topic("availability"), from), QByteArray()); // the bridge itself is on
    from = probe.count();
    board.command(QStringLiteral("speak"));
    QVERIFY2(probe.waitFor(topic("board/availability"), "online", kOwedReadMs, from),
             rig.errors().constData());
    QVERIFY(rig.stateBecomes(1, "ON", from));
    QVERIFY(rig.stateBecomes(4, "OFF", from));
    QCOMPARE(rig.last(topic("relay/1/source"), from), QByteArray("read"));
    QVERIFY2(board.waitForState(boardState(prefix, relays, {1, 2, 3})), qPrintable(board.state()));

    // Every state published was ON, OFF or None (and the states of relays the board lacks
    // removed).
    for (const Received &m : probe.messages()) {
        if (!m.topic.endsWith(QLatin1String("/state")))
            continue;
        const int relay = m.topic.section(QLatin1Char('/'), -2, -2).toInt();
        QVERIFY2(m.payload == "ON" || m.payload == "OFF" || m.payload == "None" ||
                     (relay > relays && m.payload.isEmpty()),
                 qPrintable(m.topic + QLatin1Char(' ') + QString::fromLatin1(m.payload)));
    }
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY2(board.waitForState(boardState(prefix, relays, {})), qPrintable(board.state()));
    const QByteArray log = rig.errors();
    QVERIFY2(log.contains("the board does not answer (3 requests in a row"), log.constData());
    QVERIFY2(log.contains("the board answers again"), log.constData());
}

// --poll: relays switched by hand at the board reach the broker, each change once, as read; a
// read that finds nothing changed publishes nothing.
void TestMqttAnswers::pollPublishesChanges()
{
    ModbusBoardRig board;
    QVERIFY(board.isValid());
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.config.mapPort(kPort, board.devicePath()));
    QVERIFY2(rig.start({"--board", "modbus", "--poll", "1"}), rig.errors().constData());
    Probe &probe = *rig.probe;
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(probe.waitFor(stateTopic(relay), "OFF", kWaitMs));
    // The start's all off was told; the first read after it makes every state a read one.
    const auto sourceRead = probe.waitFor(
        [](const Received &m) { return m.topic == topic("relay/8/source") && m.payload == "read"; },
        kWaitMs);
    QVERIFY(sourceRead);
    std::size_t readAt = 0;
    const auto before = probe.messages();
    while (before[readAt].topic != topic("relay/8/source") || before[readAt].payload != "read")
        ++readAt;
    QVERIFY(probe.waitFor(stateTopic(8), "OFF", kWaitMs, readAt)); // it comes after its source
    const std::size_t from = probe.count();
    board.command(QStringLiteral("set 2 1"));
    QVERIFY2(rig.stateBecomes(2, "ON", from), rig.errors().constData());
    QCOMPARE(rig.last(topic("relay/2/source"), from), QByteArray("read"));
    // Found by a later read than relay 2's: reads in between found nothing new.
    board.command(QStringLiteral("set 5 1"));
    QVERIFY2(rig.stateBecomes(5, "ON", from), rig.errors().constData());
    const auto messages = probe.messages();
    QStringList states;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (messages[i].topic.endsWith(QLatin1String("/state")))
            states << messages[i].topic.section(QLatin1Char('/'), -2, -2) + QLatin1Char(' ') +
                          QString::fromLatin1(messages[i].payload);
    }
    QVERIFY2(states == (QStringList{"2 ON", "5 ON"}), qPrintable(states.join(", ")));
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY2(board.waitForState(QStringLiteral("coils 00000000")), qPrintable(board.state()));
}

// A four-coil board chosen as an eight-relay one, whose read at opening got no answer: the
// start's write of eight coils off is refused (exception 2), and each relay goes off on its own
// instead, up to the first the board refuses so; from then on it is a four-relay board.
void TestMqttAnswers::startOfABoardNotRead()
{
    ModbusBoardRig board({QStringLiteral("--coils"), QStringLiteral("4")});
    QVERIFY(board.isValid());
    board.command(QStringLiteral("set 2 1"));
    board.command(QStringLiteral("set 4 1"));
    QVERIFY2(board.waitForState(QStringLiteral("coils 0101")), qPrintable(board.state()));
    Rig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.config.mapPort(kPort, board.devicePath()));
    board.command(QStringLiteral("drop 1"));
    QVERIFY2(rig.start({"--board", "modbus"}), rig.errors().constData());
    QVERIFY2(board.waitForState(QStringLiteral("coils 0000")), qPrintable(board.state()));
    Probe &probe = *rig.probe;
    for (int relay = 1; relay <= 4; ++relay)
        QVERIFY(probe.waitFor(stateTopic(relay), "OFF", kWaitMs));
    QVERIFY(waitUntil([&] { return rig.errors().contains("8065"); }, kWaitMs));
    const std::size_t from = probe.count();
    QVERIFY(probe.publish(topic("all/set"), "ON"));
    QVERIFY2(board.waitForState(QStringLiteral("coils 1111")), qPrintable(board.state()));
    QVERIFY(rig.stateBecomes(4, "ON", from));
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY2(board.waitForState(QStringLiteral("coils 0000")), qPrintable(board.state()));
    const QByteArray log = rig.errors();
    QVERIFY2(log.contains("refused the all-off write of 8 coils and the off write of coil 5"),
             log.constData());
    QVERIFY2(!log.contains("8053"), log.constData());
}

QTEST_GUILESS_MAIN(TestMqttAnswers)
#include "tst_mqtt_answers.moc"
