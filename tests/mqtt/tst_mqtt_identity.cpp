// SPDX-License-Identifier: MIT
// tervalo-mqtt as a whole program, against a Mosquitto broker of the test's own, when its board's
// device is replaced: a newcomer's terminal given the same /dev/pts/N gets nothing and the log
// says why once, and the board whose device comes back is opened again and switched off as at
// start. One case frees a pseudo-terminal's number and takes it again: the test runs alone.

#include "bridge_rig.h"
#include "device_identity.h"
#include "terminal.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

namespace {

using namespace bridge_rig;

constexpr int kWaitMs = 15000;

QByteArray allOff()
{
    return QByteArray("\xff\x00\x00", 3);
}

// The bridge's rig, started with a probe subscribed to the bridge's topics.
class Rig : public BridgeRig
{
public:
    Rig() : BridgeRig(kWaitMs) {}

    bool start(std::unique_ptr<Probe> &probe)
    {
        probe = startBrokerAndProbe({QStringLiteral("tervalo/#")});
        return probe && startOnline(*probe);
    }
    QString errors() { return QString::fromLocal8Bit(BridgeRig::errors()); }
    // The lines of the log that say the board cannot be switched for `reason`.
    int downLines(const QString &reason)
    {
        int count = 0;
        for (const QString &line : errors().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("the board cannot be switched")) &&
                line.contains(reason))
                ++count;
        }
        return count;
    }
};

// Until the file system's clock has moved on: a node made afterwards has a later change time.
void letClockMove()
{
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    for (timespec now = start; now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec;) {
        QThread::usleep(500);
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    }
}

bool pointLink(const QString &link, const QString &target)
{
    QFile::remove(link);
    return QFile::link(target, link);
}

} // namespace

class TestMqttIdentity : public QObject
{
    Q_OBJECT

private slots:
    void newcomerUnderTheSameName();
    void identityComesBack();
};

void TestMqttIdentity::newcomerUnderTheSameName()
{
    Rig rig;
    auto board = std::make_unique<Terminal>();
    QVERIFY(rig.isValid() && board->isValid());
    const QString name = board->path;
    QVERIFY(rig.config.mapPort(kPort, name));
    std::unique_ptr<Probe> probe;
    QVERIFY2(rig.start(probe), qPrintable(rig.errors()));
    QCOMPARE(board->read(3, kWaitMs), allOff());
    QVERIFY(probe->waitFor(topic("board/availability"), "online", kWaitMs));

    // The board's terminal goes away, and its number goes to a newcomer's terminal of its own.
    std::size_t from = probe->count();
    const std::size_t gone = from;
    board.reset();
    QVERIFY2(probe->waitFor(topic("board/availability"), "offline", kWaitMs, from),
             qPrintable(rig.errors()));
    letClockMove();
    const auto newcomer = Terminal::named(name);
    if (!newcomer)
        QSKIP("another program keeps taking the pseudo-terminal number; nothing to test");
    const tcflag_t settings = newcomer->localFlags();

    // Looked at again and again, refused each time, said once. (Before it, another program may
    // have had the number for a moment: that terminal is said once too.)
    const auto identity = tervalo::identifyDevice(newcomer->path.toStdString());
    QVERIFY(identity);
    const QString refusal =
        QStringLiteral("8060 Port 5 (%1): this port now names another device (%2")
            .arg(name, QString::fromStdString(tervalo::describeDevice(*identity)));
    QVERIFY2(waitUntil([&] { return rig.downLines(refusal) > 0; }, kWaitMs),
             qPrintable(rig.errors()));
    QVERIFY2(rig.errors().contains(QStringLiteral("now names another device")),
             qPrintable(rig.errors()));
    // A command meanwhile fails with the same reason, and nothing reaches the newcomer.
    from = probe->count();
    QVERIFY(probe->publish(topic("relay/3/set"), "ON"));
    const auto error =
        probe->waitFor([](const Received &m) { return m.topic == topic("error"); }, kWaitMs, from);
    QVERIFY2(error && error->payload.startsWith(refusal.toUtf8()), qPrintable(rig.errors()));
    QVERIFY2(rig.downLines(refusal) == 1, qPrintable(rig.errors()));
    QCOMPARE(newcomer->pending(), QByteArray());
    QCOMPARE(newcomer->localFlags(), settings);
    // The board stayed offline all along.
    const auto messages = probe->messages();
    for (std::size_t i = gone; i < messages.size(); ++i)
        QVERIFY(messages[i].topic != topic("board/availability") ||
                messages[i].payload != "online");

    // Its stop writes nothing there either.
    QVERIFY(rig.stopBridge() >= 0); // ended by itself
    QCOMPARE(newcomer->pending(), QByteArray());
    QCOMPARE(newcomer->localFlags(), settings);
}

void TestMqttIdentity::identityComesBack()
{
    // Port 5 names the board through a link of the user's own; the port-map entry stays.
    Rig rig;
    Terminal board;
    Terminal other;
    QTemporaryDir links;
    QVERIFY(rig.isValid() && board.isValid() && other.isValid() && links.isValid());
    const QString link = links.path() + QStringLiteral("/board");
    QVERIFY(pointLink(link, board.path));
    QVERIFY(rig.config.mapPort(kPort, link));
    std::unique_ptr<Probe> probe;
    QVERIFY2(rig.start(probe), qPrintable(rig.errors()));
    QCOMPARE(board.read(3, kWaitMs), allOff());
    QVERIFY(probe->waitFor(topic("board/availability"), "online", kWaitMs));

    // Unplugged, and the name leads to another device now.
    std::size_t from = probe->count();
    QVERIFY(pointLink(link, other.path));
    if (!board.hangUp())
        QSKIP("the system refuses to hang up a terminal (not root)");
    QVERIFY2(probe->waitFor(topic("board/availability"), "offline", kWaitMs, from),
             qPrintable(rig.errors()));
    QVERIFY2(waitUntil([&] { return rig.downLines(QStringLiteral("8060 ")) > 0; }, kWaitMs),
             qPrintable(rig.errors()));
    QCOMPARE(other.pending(), QByteArray());

    // The board's own device is back: opened, and all relays off as at start.
    from = probe->count();
    (void)board.pending();
    QVERIFY(pointLink(link, board.path));
    QVERIFY2(probe->waitFor(topic("board/availability"), "online", kWaitMs, from),
             qPrintable(rig.errors()));
    QCOMPARE(board.read(3, kWaitMs), allOff());
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "OFF", kWaitMs,
                               from));
    QVERIFY2(waitUntil(
                 [&] {
                     return rig.errors().contains(
                         QStringLiteral("the board is back; all relays off"));
                 },
                 kWaitMs),
             qPrintable(rig.errors()));
    QCOMPARE(rig.downLines(QStringLiteral("8060 ")), 1);
    // It switches as before; the other device never heard a byte.
    QVERIFY(probe->publish(topic("relay/2/set"), "ON"));
    QCOMPARE(board.read(3, kWaitMs), QByteArray("\xff\x02\x01", 3));
    QVERIFY(rig.stopBridge() >= 0); // ended by itself
    QCOMPARE(other.pending(), QByteArray());
}

QTEST_GUILESS_MAIN(TestMqttIdentity)
#include "tst_mqtt_identity.moc"
