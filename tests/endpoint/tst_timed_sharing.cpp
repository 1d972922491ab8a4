// SPDX-License-Identifier: MIT
// A holder with a keeper, against peers on real sockets: timed lines whose second half goes out
// whoever asked and whether the asker is still there, cancelled by anyone's newer line, the
// longest on-time over a longer request, interlocks whose dead time the holder serves through,
// all on beside interlock groups, the rules told to peers, and a holder that stops while a line
// waits in its keeper. The writer records each line with its time.
#include "endpoint_holder.h"
#include "endpoint_requester.h"
#include "keeper.h"
#include "own_runtime_dir.h"
#include "pseudo_terminal.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace tervalo;
using endpoint::SwitchLine;

namespace {

constexpr int kWaitMs = 10000;

// A plain peer of the holder: what it sends, and each line it has received.
class Peer
{
public:
    explicit Peer(const QString &address)
    {
        m_socket.connectToServer(address);
        m_socket.waitForConnected(kWaitMs);
    }
    bool isConnected() const { return m_socket.state() == QLocalSocket::ConnectedState; }
    void send(const QByteArray &line)
    {
        m_socket.write(line + '\n');
        m_socket.flush();
    }
    // The lines received so far (the event loop reads them).
    QList<QByteArray> lines()
    {
        m_received += m_socket.readAll();
        QList<QByteArray> lines = m_received.split('\n');
        lines.removeLast(); // what follows the last line end
        return lines;
    }
    bool hasLine(const QByteArray &line) { return lines().contains(line); }
    void vanish() { m_socket.abort(); }

private:
    QLocalSocket m_socket;
    QByteArray m_received;
};

// A line's outcome through a requester, while this event loop serves the holder.
std::optional<endpoint::Requester::Result>
requestHere(endpoint::Requester &requester, const SwitchLine &line, std::optional<int> forMs)
{
    std::optional<endpoint::Requester::Result> outcome;
    const auto connection =
        QObject::connect(&requester, &endpoint::Requester::answered,
                         [&](const endpoint::Requester::Result &result) { outcome = result; });
    if (requester.request(line, QDeadlineTimer(kWaitMs), forMs)) {
        QDeadlineTimer deadline(kWaitMs + 1000);
        while (!outcome && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QObject::disconnect(connection);
    return outcome;
}

QByteArray untilIn(int ms)
{
    return " until " + QByteArray::number(QDeadlineTimer(ms).deadline());
}

// A holder of a pseudo-terminal with a keeper whose writer records "3 on" at its time.
struct TimedHolder
{
    explicit TimedHolder(const QString &rules = {})
    {
        since.start();
        if (!rules.isEmpty())
            keeper.setRules(std::get<keeper::RelayRules>(keeper::parseRules(rules)));
        keeper.setKnownStates(
            endpoint::RelayStates{false, false, false, false, false, false, false, false});
        keeper.setOwner(QStringLiteral("test-holder"));
        holder.setKeeper(&keeper);
        serving = holder.serve();
        holder.setKnownStates(keeper.knownStates());
    }
    Fault write(const SwitchLine &line)
    {
        written.push_back(
            {QStringLiteral("%1 %2").arg(line.relay == 0 ? QStringLiteral("all")
                                                         : QString::number(line.relay),
                                         line.on ? QStringLiteral("on") : QStringLiteral("off")),
             since.elapsed()});
        return std::nullopt;
    }
    QStringList lines() const
    {
        QStringList lines;
        for (const auto &[line, at] : written)
            lines << line;
        return lines;
    }
    // When `line` was written (the first time), -1 when not.
    qint64 at(const QString &line) const
    {
        for (const auto &[text, ms] : written) {
            if (text == line)
                return ms;
        }
        return -1;
    }

    QElapsedTimer since;
    std::vector<std::pair<QString, qint64>> written;
    Pty pty;
    keeper::Keeper keeper{[this](const SwitchLine &line) { return write(line); }};
    endpoint::Holder holder{pty.slavePath(), [](const SwitchLine &) -> Fault {
                                return RuntimeError{errc::InternalError, "not the keeper's writer"};
                            }};
    bool serving = false;
};

} // namespace

class TestTimedSharing : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void timedLineOutlivesItsRequester_data();
    void timedLineOutlivesItsRequester();
    void newerLineCancels();
    void longestOnTimeOverALongerRequest();
    void interlockServedThrough();
    void requesterGoneDuringDeadTime();
    void deadlinePassedDuringDeadTime();
    void allOnBesideGroups();
    void rulesTold();
    void holderWithoutKeeper();
    void stopWhileWaiting();
    void requesterSendsTimedLine();

private:
    std::unique_ptr<OwnRuntimeDir> m_runtime;
};

void TestTimedSharing::init()
{
    m_runtime = std::make_unique<OwnRuntimeDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("TERVALO_SHARED_DIR", "");
}

void TestTimedSharing::timedLineOutlivesItsRequester_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QList<QByteArray>>("notices");
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("vanish"); // the requester goes at once after its ok

    QTest::newRow("on for a while")
        << QByteArray("relay 3 on for 0.2") << QStringList{"3 on", "3 off"}
        << QList<QByteArray>{"switched relay 3 on 255 3 1", "switched relay 3 off 255 3 0"} << 200
        << false;
    QTest::newRow("its requester vanishes after ok")
        << QByteArray("relay 3 on for 0.2") + untilIn(kWaitMs) << QStringList{"3 on", "3 off"}
        << QList<QByteArray>{"switched relay 3 on 255 3 1", "switched relay 3 off 255 3 0"} << 200
        << true;
    QTest::newRow("a power cycle")
        << QByteArray("relay 5 off for 0.25") << QStringList{"5 off", "5 on"}
        << QList<QByteArray>{"switched relay 5 off 255 5 0", "switched relay 5 on 255 5 1"} << 250
        << true;
    QTest::newRow("all") << QByteArray("all on for 0.1") << QStringList{"all on", "all off"}
                         << QList<QByteArray>{"switched all on 255 0 1", "switched all off 255 0 0"}
                         << 100 << true;
}

// The ok covers the first half; the second half comes from the holder's keeper, told to watchers
// as any line, also when its requester has gone.
void TestTimedSharing::timedLineOutlivesItsRequester()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, written);
    QFETCH(QList<QByteArray>, notices);
    QFETCH(int, ms);
    QFETCH(bool, vanish);
    TimedHolder rig;
    QVERIFY(rig.serving);
    Peer watcher(rig.holder.address());
    watcher.send("watch");
    QTRY_VERIFY_WITH_TIMEOUT(watcher.hasLine("ok"), kWaitMs);
    Peer requester(rig.holder.address());
    requester.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(requester.hasLine("ok"), kWaitMs);
    QCOMPARE(rig.lines(), written.first(1)); // the ok is the first half's
    if (vanish)
        requester.vanish();
    QTRY_COMPARE_WITH_TIMEOUT(rig.lines(), written, kWaitMs);
    QVERIFY2(rig.written[1].second - rig.written[0].second >= ms,
             qPrintable(QString::number(rig.written[1].second - rig.written[0].second)));
    QTRY_VERIFY_WITH_TIMEOUT(watcher.lines().size() >= 4, kWaitMs);
    QCOMPARE(watcher.lines().mid(2), notices);
    QVERIFY(!rig.keeper.isKeeping());
    // What the holder knows (and tells joiners) is the second half's.
    const auto second = rig.written[1].first.split(QLatin1Char(' '));
    const bool on = second[1] == QLatin1String("on");
    const int relay = second[0] == QLatin1String("all") ? 1 : second[0].toInt();
    QCOMPARE(rig.holder.knownStates()[std::size_t(relay - 1)], std::optional<bool>(on));
}

// Anyone's newer line for the relay cancels the pending half: the relay stays as that line left
// it, and nothing more is kept.
void TestTimedSharing::newerLineCancels()
{
    TimedHolder rig;
    QVERIFY(rig.serving);
    Peer first(rig.holder.address());
    first.send("relay 3 on for 30");
    QTRY_VERIFY_WITH_TIMEOUT(first.hasLine("ok"), kWaitMs);
    QVERIFY(rig.keeper.isKeeping());
    Peer second(rig.holder.address());
    second.send("relay 3 on" + untilIn(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(second.hasLine("ok"), kWaitMs);
    QVERIFY(!rig.keeper.isKeeping());
    QCOMPARE(rig.lines(), (QStringList{"3 on", "3 on"}));
    // "all" cancels every pending half, from another connection as well.
    first.send("relay 4 on for 30");
    first.send("relay 5 off for 30");
    QTRY_COMPARE_WITH_TIMEOUT(first.lines().count("ok"), 3, kWaitMs);
    QVERIFY(rig.keeper.isKeeping());
    second.send("all off");
    QTRY_COMPARE_WITH_TIMEOUT(second.lines().count("ok"), 2, kWaitMs);
    QVERIFY(!rig.keeper.isKeeping());
    QCOMPARE(rig.lines(), (QStringList{"3 on", "3 on", "4 on", "5 off", "all off"}));
}

// A holder told a longer time keeps its own limit, counted from when the relay went on.
void TestTimedSharing::longestOnTimeOverALongerRequest()
{
    TimedHolder rig(QStringLiteral("3 longest=300ms"));
    QVERIFY(rig.serving);
    Peer peer(rig.holder.address());
    peer.send("relay 3 on for 60");
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasLine("ok"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.lines(), (QStringList{"3 on", "3 off"}), kWaitMs);
    QVERIFY(rig.at("3 off") - rig.at("3 on") >= 300);
    QVERIFY(!rig.keeper.isKeeping()); // the request's own 60 s went with the limit's off
}

// Switching relay 2 on first switches relay 1 off and waits the dead time on a timer: meanwhile
// the holder answers "state" and takes connections; a line that came later waits its turn; the
// request's ok comes once its own line is out.
void TestTimedSharing::interlockServedThrough()
{
    TimedHolder rig(QStringLiteral("group 1,2 dead=400ms"));
    QVERIFY(rig.serving);
    Peer owner(rig.holder.address());
    owner.send("relay 1 on");
    QTRY_VERIFY_WITH_TIMEOUT(owner.hasLine("ok"), kWaitMs);

    Peer asker(rig.holder.address());
    asker.send("relay 2 on" + untilIn(kWaitMs));
    asker.send("state"); // the asker's own later request waits behind its line
    QTRY_COMPARE_WITH_TIMEOUT(rig.lines(), (QStringList{"1 on", "1 off"}), kWaitMs);
    Peer later(rig.holder.address());
    later.send("relay 5 on");
    Peer looker(rig.holder.address());
    looker.send("state");
    QTRY_VERIFY_WITH_TIMEOUT(looker.hasLine("ok"), kWaitMs);
    // Answered within the dead time: relay 2 is not on yet, and the asker has no answer.
    QCOMPARE(rig.lines(), (QStringList{"1 on", "1 off"}));
    QCOMPARE(looker.lines().first(), QByteArray("state off off off off off off off off"));
    QVERIFY(!asker.hasLine("ok"));
    QVERIFY(!later.hasLine("ok"));

    QTRY_VERIFY_WITH_TIMEOUT(later.hasLine("ok"), kWaitMs);
    QCOMPARE(rig.lines(), (QStringList{"1 on", "1 off", "2 on", "5 on"}));
    QVERIFY2(rig.at("2 on") - rig.at("1 off") >= 400,
             qPrintable(QString::number(rig.at("2 on") - rig.at("1 off"))));
    QTRY_VERIFY_WITH_TIMEOUT(asker.lines().size() >= 4, kWaitMs);
    QCOMPARE(asker.lines(),
             (QList<QByteArray>{"taken", "ok", "state off on off off on off off off", "ok"}));
}

// A requester that goes while its line waits for the dead time: the line is never written.
void TestTimedSharing::requesterGoneDuringDeadTime()
{
    TimedHolder rig(QStringLiteral("group 1,2 dead=300ms"));
    QVERIFY(rig.serving);
    Peer owner(rig.holder.address());
    owner.send("relay 1 on");
    QTRY_VERIFY_WITH_TIMEOUT(owner.hasLine("ok"), kWaitMs);
    auto asker = std::make_unique<Peer>(rig.holder.address());
    asker->send("relay 2 on" + untilIn(kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(rig.lines(), (QStringList{"1 on", "1 off"}), kWaitMs);
    asker.reset();
    owner.send("relay 6 on"); // after the dead time, behind the line that will not go
    QTRY_VERIFY_WITH_TIMEOUT(owner.lines().count("ok") == 2, kWaitMs);
    QCOMPARE(rig.lines(), (QStringList{"1 on", "1 off", "6 on"}));
}

// A deadline that passes during the dead time: "taken" then 8040, and the line never goes out.
void TestTimedSharing::deadlinePassedDuringDeadTime()
{
    TimedHolder rig(QStringLiteral("group 1,2 dead=500ms"));
    QVERIFY(rig.serving);
    Peer peer(rig.holder.address());
    peer.send("relay 1 on");
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasLine("ok"), kWaitMs);
    peer.send("relay 2 on" + untilIn(100));
    QTRY_VERIFY_WITH_TIMEOUT(peer.lines().size() >= 3, kWaitMs);
    QCOMPARE(peer.lines().at(1), QByteArray("taken"));
    QVERIFY2(peer.lines().at(2).startsWith("error 8040 "), peer.lines().at(2).constData());
    QCOMPARE(rig.lines(), (QStringList{"1 on", "1 off"}));
}

// "All on" beside interlock groups: a line a relay outside them, each told to watchers, and the
// groups' relays as they were.
void TestTimedSharing::allOnBesideGroups()
{
    TimedHolder rig(QStringLiteral("group 1,2"));
    rig.holder.setRelayCount(4);
    rig.keeper.setRelayCount(4);
    QVERIFY(rig.serving);
    Peer watcher(rig.holder.address());
    watcher.send("watch");
    QTRY_VERIFY_WITH_TIMEOUT(watcher.hasLine("ok"), kWaitMs);
    Peer peer(rig.holder.address());
    peer.send("relay 1 on");
    peer.send("all on");
    QTRY_COMPARE_WITH_TIMEOUT(peer.lines().count("ok"), 2, kWaitMs);
    QCOMPARE(rig.lines(), (QStringList{"1 on", "3 on", "4 on"}));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.lines().size(), 5, kWaitMs);
    QCOMPARE(watcher.lines().mid(2),
             (QList<QByteArray>{"switched relay 1 on 255 1 1", "switched relay 3 on 255 3 1",
                                "switched relay 4 on 255 4 1"}));
    peer.send("state");
    QTRY_COMPARE_WITH_TIMEOUT(peer.lines().count("ok"), 3, kWaitMs);
    QVERIFY(peer.hasLine("state on off on on absent absent absent absent"));
}

void TestTimedSharing::rulesTold()
{
    TimedHolder rig(QStringLiteral("3 name=pump longest=10m; group 1,2 dead=500ms"));
    QVERIFY(rig.serving);
    Peer peer(rig.holder.address());
    peer.send("rules");
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasLine("ok"), kWaitMs);
    QCOMPARE(peer.lines().first(),
             QByteArray("rules test-holder 3 longest=10m; group 1,2 dead=500ms"));

    endpoint::Requester requester(rig.pty.slavePath());
    QVERIFY(requester.connectToHolder(kWaitMs));
    QByteArray owner;
    QByteArray rules;
    connect(&requester, &endpoint::Requester::rulesKnown, this,
            [&](const QByteArray &who, const QByteArray &what) {
                owner = who;
                rules = what;
            });
    QVERIFY(requester.askRules());
    QTRY_COMPARE_WITH_TIMEOUT(owner, QByteArray("test-holder"), kWaitMs);
    QCOMPARE(rules, QByteArray("3 longest=10m; group 1,2 dead=500ms"));
    // Its answer is no line's: the next line's outcome is its own.
    const auto result = requestHere(requester, SwitchLine::shipped(4, true), std::nullopt);
    QVERIFY(result && result->delivered());
    QVERIFY(!result->fault);
}

// A holder that keeps no time refuses a timed line, writing nothing; "rules" says it keeps none.
void TestTimedSharing::holderWithoutKeeper()
{
    Pty pty;
    int writes = 0;
    endpoint::Holder holder(pty.slavePath(), [&](const SwitchLine &) -> Fault {
        ++writes;
        return std::nullopt;
    });
    QVERIFY(holder.serve());
    Peer peer(holder.address());
    peer.send("relay 3 on for 2" + untilIn(kWaitMs));
    peer.send("rules");
    QTRY_COMPARE_WITH_TIMEOUT(peer.lines().size(), 3, kWaitMs);
    QVERIFY2(peer.lines().at(0).startsWith("error 8073 "), peer.lines().at(0).constData());
    QVERIFY(peer.lines().at(1).startsWith("rules "));
    QCOMPARE(peer.lines().at(1).count(' '), 1); // an owner, and no rules
    QCOMPARE(writes, 0);
}

// A holder that stops while a line waits in its keeper answers it "not sent", and the keeper never
// writes it (nor calls the holder that is gone).
void TestTimedSharing::stopWhileWaiting()
{
    auto rig = std::make_unique<TimedHolder>(QStringLiteral("group 1,2 dead=300ms"));
    QVERIFY(rig->serving);
    Peer peer(rig->holder.address());
    peer.send("relay 1 on");
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasLine("ok"), kWaitMs);
    peer.send("relay 2 on" + untilIn(kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(rig->lines(), (QStringList{"1 on", "1 off"}), kWaitMs);
    rig->holder.stop();
    QTRY_VERIFY_WITH_TIMEOUT(peer.lines().size() >= 2, kWaitMs);
    QVERIFY2(peer.lines().at(1).startsWith("error 8040 "), peer.lines().at(1).constData());
    QTRY_VERIFY_WITH_TIMEOUT(!rig->keeper.isKeeping(), kWaitMs);
    QCOMPARE(rig->lines(), (QStringList{"1 on", "1 off"}));
}

// The requester's own timed line: its outcome is the first half's.
void TestTimedSharing::requesterSendsTimedLine()
{
    TimedHolder rig;
    QVERIFY(rig.serving);
    endpoint::Requester requester(rig.pty.slavePath());
    QVERIFY(requester.connectToHolder(kWaitMs));
    const auto result = requestHere(requester, SwitchLine::shipped(6, true), 150);
    QVERIFY(result && result->delivered());
    QVERIFY(!result->fault);
    QCOMPARE(rig.lines(), (QStringList{"6 on"}));
    requester.disconnectFromHolder();
    QTRY_COMPARE_WITH_TIMEOUT(rig.lines(), (QStringList{"6 on", "6 off"}), kWaitMs);
    QVERIFY(rig.at("6 off") - rig.at("6 on") >= 150);
    // A pulse the holder's board cannot take is the holder's refusal.
    rig.keeper.setBoard(*board::parseBoard("modbus"), 500);
    QVERIFY(requester.connectToHolder(kWaitMs));
    const auto refused = requestHere(requester, SwitchLine::shipped(6, true), 200);
    QVERIFY(refused && refused->delivered());
    QVERIFY(refused->fault);
    QCOMPARE(refused->fault->number, errc::PulseTooShort);
    QCOMPARE(rig.lines().size(), 2);
}

QTEST_GUILESS_MAIN(TestTimedSharing)
#include "tst_timed_sharing.moc"
