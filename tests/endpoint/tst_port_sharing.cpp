// SPDX-License-Identifier: MIT
// One device, two programs' relay control and any number of peers, in process against a real
// pseudo-terminal: the holder writes peers' lines whole and in order, never between a line of
// its own, answers failures, and every side's indicators follow only the lines that went out.
#include "config_dir.h"
#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "own_runtime_dir.h"
#include "port_sharing.h"
#include "pseudo_terminal.h"
#include "relay_rig.h"
#include "sharing_sides.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace tervalo;
using namespace sharing_sides;

namespace {

// What a holder that has switched relay 1 on, and nothing else, tells a watcher first.
const QByteArray kRelay1On = "state on unknown unknown unknown unknown unknown unknown unknown";

// Another program: a side of its own on a thread of its own, so that a side of the test's
// thread can wait for its answer as one program waits for another.
class Remote : public QThread
{
public:
    explicit Remote(QString device) : m_device(std::move(device))
    {
        start();
        m_ready.acquire();
    }
    ~Remote() override
    {
        quit();
        wait();
    }
    // Runs `action` on the remote side and keeps the test's own event loop running meanwhile,
    // so that a holder there is served; false when it did not finish in time.
    template <typename Action> bool run(Action &&action, int timeoutMs = kAnswerMs)
    {
        std::atomic<bool> done = false;
        QMetaObject::invokeMethod(
            m_context,
            [&] {
                action(*m_side);
                done = true;
            },
            Qt::QueuedConnection);
        QDeadlineTimer deadline(timeoutMs);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        while (!done) // it must not outlive the variables it uses
            QThread::msleep(5);
        return !deadline.hasExpired();
    }

protected:
    void run() override
    {
        Side side(m_device);
        QObject context;
        m_side = &side;
        m_context = &context;
        m_ready.release();
        exec();
        side.sharing.end();
    }

private:
    QString m_device;
    QSemaphore m_ready;
    Side *m_side = nullptr;
    QObject *m_context = nullptr;
};

} // namespace

class TestPortSharing : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void requestsGoOutWholeAndInOrder();
    void noPeerLineBetweenTheHoldersOwn();
    void failedLineIsAnsweredAndChangesNoIndicator();
    void secondSideSendsThroughTheHolder();
    void holderGoneLeavesTheDeviceFree();
    void failedLineChangesNoIndicatorAnywhere();
    void lostDeviceIsNoLongerServed();
    void malformedRequests_data();
    void malformedRequests();
    void lineLengthBoundary_data();
    void lineLengthBoundary();
    void silentPeersDelayNothing();
    void floodThatNeverReadsCrashesNothing();
    void peersTakeTurns();
    void shortLinesStayWithinTheQueue();
    void lineAfterItsDeadlineIsNeverWritten();
    void requesterThatGaveUpIsNeverServed();
    void takenWithoutAnswerIsUnknown();
    void joiningSideShowsWhatTheHolderKnows();
    void refusedWatchFollowsTheStateFile();
    void fifthConnectionOfAProcess();
    void holderThatLeftTellsWhoComesLater();
    void lateWindowAfterSwitchCalls();
    void serviceInTheSharedFolderIsUsedAndFollowed();
    void clicksWhileALineIsOnItsWay();
    void endpointNameIsTheDevicesWhateverTheLink();
    void runtimeFolderFallback_data();
    void runtimeFolderFallback();

private:
    std::unique_ptr<OwnRuntimeDir> m_runtime;
};

void TestPortSharing::init()
{
    // Every test finds its endpoints in a folder of its own, never the machine's.
    m_runtime = std::make_unique<OwnRuntimeDir>();
    QVERIFY(m_runtime->isValid());
}

void TestPortSharing::requestsGoOutWholeAndInOrder()
{
    HOLDING_SIDE(pty, holder);
    QVERIFY(holder.sharing.isServing());

    Peer watcher(pty.slavePath());
    Peer peer(pty.slavePath());
    QVERIFY(watcher.isConnected() && peer.isConnected());
    watcher.socket.write("watch\n");
    QCOMPARE(watcher.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));

    QByteArray requests;
    QByteArray expected;
    QList<QByteArray> notices;
    for (int i = 0; i < 16; ++i) {
        const int relay = i % 8 + 1;
        const bool on = i < 8;
        requests += QByteArray(on ? "relay %1 on\n" : "relay %1 off\n")
                        .replace("%1", QByteArray::number(relay));
        expected += line(relay, on);
        notices << QByteArray("switched relay %1 %2 255 %1 %3")
                       .replace("%1", QByteArray::number(relay))
                       .replace("%2", on ? "on" : "off")
                       .replace("%3", on ? "1" : "0");
    }
    peer.socket.write(requests);
    QCOMPARE(peer.lines(16), QList<QByteArray>(16, "ok"));
    QCOMPARE(pty.read(int(expected.size())), expected);
    QCOMPARE(watcher.lines(16), notices);
    // The holder's indicators followed every line: all eight were switched on and then off.
    for (int index = 0; index < 8; ++index) {
        QCOMPARE(holder.control.marker(index), QStringLiteral("0"));
        QCOMPARE(holder.panel.shown[index], 0);
    }
    // Its own click is told to watchers too.
    holder.click(2);
    QCOMPARE(pty.read(3), line(2, true));
    QCOMPARE(watcher.lines(1), QList<QByteArray>{"switched relay 2 on 255 2 1"});
}

void TestPortSharing::noPeerLineBetweenTheHoldersOwn()
{
    HOLDING_SIDE(pty, holder);
    Peer peer(pty.slavePath());
    QVERIFY(peer.isConnected());

    // The holder's own action waits (a message box): requests arriving meanwhile wait too.
    holder.sharing.holdRequests();
    peer.socket.write(QByteArray("all on\n").repeated(20));
    settle(300);
    QCOMPARE(pty.readAvailable(), QByteArray());
    holder.control.OFF_Click();
    QCOMPARE(pty.read(3, 200), line(0, false));
    QCOMPARE(pty.read(3, 200), QByteArray());
    holder.sharing.releaseRequests();
    QCOMPARE(peer.lines(20), QList<QByteArray>(20, "ok"));
    QCOMPARE(pty.read(60), line(0, true).repeated(20));

    // Requests and clicks mixed without a pause: every line whole.
    peer.socket.write(QByteArray("relay 3 on\nrelay 3 off\n").repeated(10));
    for (int i = 0; i < 10; ++i) {
        holder.click(4);
        settle(2);
    }
    QCOMPARE(peer.lines(20), QList<QByteArray>(20, "ok"));
    const QByteArray wire = pty.read(90);
    QCOMPARE(wire.size(), 90);
    int clicks = 0;
    for (qsizetype at = 0; at < wire.size(); at += 3) {
        const QByteArray one = wire.mid(at, 3);
        QVERIFY2(one == line(3, true) || one == line(3, false) || one == line(4, true) ||
                     one == line(4, false),
                 one.toHex(' ').constData());
        clicks += one[1] == 4;
    }
    QCOMPARE(clicks, 10);
}

void TestPortSharing::failedLineIsAnsweredAndChangesNoIndicator()
{
    HOLDING_SIDE(pty, holder);
    Peer watcher(pty.slavePath());
    watcher.socket.write("watch\n");
    QCOMPARE(watcher.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));

    // A board that has stopped reading: the device takes no more, the write gives up.
    QVERIFY(pty.fillUp());
    Peer peer(pty.slavePath());
    peer.socket.write("relay 4 on\n");
    const QList<QByteArray> answer = peer.lines(1, 15000);
    QCOMPARE(answer.size(), 1);
    QVERIFY2(answer[0].startsWith("error 8018 "), answer[0].constData());
    QCOMPARE(holder.panel.shown[3], -1);
    QCOMPARE(holder.control.marker(3), QString());
    QCOMPARE(watcher.lines(1, 300), QList<QByteArray>());
}

void TestPortSharing::secondSideSendsThroughTheHolder()
{
    Pty pty;
    Side holder(pty.slavePath());
    Remote second(pty.slavePath());
    holder.click(1);
    QCOMPARE(pty.read(3), line(1, true));

    QString marker;
    bool open = true;
    std::size_t faults = 1;
    QVERIFY(second.run([&](Side &side) {
        side.click(4);
        marker = side.control.marker(3);
        open = side.comm.PortOpen();
        faults = side.panel.faults.size();
    }));
    QCOMPARE(pty.read(3), line(4, true));
    QVERIFY(!open);
    QCOMPARE(faults, std::size_t(0));
    QCOMPARE(marker, QStringLiteral("1"));
    QCOMPARE(holder.control.marker(3), QStringLiteral("1"));
    QCOMPARE(holder.panel.shown[3], 1);

    // The second follows the holder's clicks ...
    const auto markerThere = [&](int index) {
        QString text;
        second.run([&](Side &side) { text = side.control.marker(index); });
        return text;
    };
    holder.click(4);
    QCOMPARE(pty.read(3), line(4, false));
    QTRY_COMPARE_WITH_TIMEOUT(markerThere(3), QStringLiteral("0"), 2000);
    holder.act([&] { holder.control.ON_Click(); });
    QCOMPARE(pty.read(3), line(0, true));
    QTRY_COMPARE_WITH_TIMEOUT(markerThere(7), QStringLiteral("1"), 2000);

    // ... and its shut-down goes through the holder as well.
    QVERIFY(second.run([&](Side &side) {
        side.act([&] { side.control.switchOffAndClose(); });
        open = side.comm.PortOpen();
    }));
    QCOMPARE(pty.read(6), line(1, false) + line(0, false));
    QVERIFY(!open);
    QVERIFY(holder.comm.PortOpen());
    QCOMPARE(holder.control.marker(0), QStringLiteral("0"));
}

void TestPortSharing::refusedWatchFollowsTheStateFile()
{
    // This process watches twice already (two scripts): the window's own watch is refused
    // (8043). It goes on with its connection, shows what the holder switches from the state
    // file, and its clicks still go through the holder.
    HOLDING_SIDE(pty, holder);
    Peer first(pty.slavePath());
    Peer second(pty.slavePath());
    first.socket.write("watch\n");
    second.socket.write("watch\n");
    QCOMPARE(first.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));
    QCOMPARE(second.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));
    Peer third(pty.slavePath());
    third.socket.write("watch\n");
    const QList<QByteArray> refused = third.lines(1);
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused[0].startsWith("error 8043 "), refused[0].constData());

    Side window(pty.slavePath());
    QTRY_VERIFY_WITH_TIMEOUT(window.sharing.isWatching(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(window.panel.shown[0], 1, 3000);
    holder.click(2);
    QCOMPARE(pty.read(3), line(2, true));
    QTRY_COMPARE_WITH_TIMEOUT(window.panel.shown[1], 1, 3000);
    window.click(4);
    QCOMPARE(pty.read(3), line(4, true));
    QCOMPARE(window.panel.shown[3], 1);
    QVERIFY(window.panel.faults.empty());
    QVERIFY(!window.comm.PortOpen());
}

void TestPortSharing::fifthConnectionOfAProcess()
{
    // A process keeps at most four connections: its fifth finds room among its own, the one
    // dribbling a line before one between lines, and two of its watchers stay watchers; a third
    // watch of it is answered 8043 and its connection goes on.
    HOLDING_SIDE(pty, holder);
    const endpoint::Holder *serving = holder.sharing.holder();
    Peer watcherA(pty.slavePath());
    Peer watcherB(pty.slavePath());
    watcherA.socket.write("watch\n");
    watcherB.socket.write("watch\n");
    QCOMPARE(watcherA.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));
    QCOMPARE(watcherB.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));
    Peer between(pty.slavePath());
    between.socket.write("state\n");
    QCOMPARE(between.lines(2), (QList<QByteArray>{kRelay1On, "ok"}));
    Peer dribbler(pty.slavePath());
    dribbler.socket.write("relay 2 o");
    QTRY_COMPARE_WITH_TIMEOUT(serving->peersMidLine(), 1, 2000);
    QCOMPARE(serving->peerCount(), endpoint::Holder::kMostPerProcess);
    Peer fifth(pty.slavePath());
    fifth.socket.write("watch\n");
    const QList<QByteArray> refused = fifth.lines(1);
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused[0].startsWith("error 8043 This program watches the device on too many "
                                   "connections"),
             refused[0].constData());
    QTRY_VERIFY_WITH_TIMEOUT(dribbler.socket.state() == QLocalSocket::UnconnectedState, 2000);
    QCOMPARE(serving->peerCount(), endpoint::Holder::kMostPerProcess);
    fifth.socket.write("relay 3 on\n");
    QCOMPARE(fifth.lines(1), QList<QByteArray>{"ok"});
    QCOMPARE(pty.read(3), line(3, true));
    for (Peer *kept : {&watcherA, &watcherB, &between, &fifth})
        QVERIFY(kept->isConnected());
    QCOMPARE(watcherA.lines(1), QList<QByteArray>{"switched relay 3 on 255 3 1"});
}

void TestPortSharing::holderGoneLeavesTheDeviceFree()
{
    Pty pty;
    auto first = std::make_unique<Remote>(pty.slavePath());
    Side second(pty.slavePath());
    QVERIFY(first->run([](Side &side) { side.click(1); }));
    QCOMPARE(pty.read(3), line(1, true));
    QTRY_VERIFY_WITH_TIMEOUT(second.sharing.isWatching(), 2000);

    QVERIFY(first->run([](Side &side) { side.act([&] { side.control.switchOffAndClose(); }); }));
    QCOMPARE(pty.read(6), line(1, false) + line(0, false));
    QTRY_VERIFY_WITH_TIMEOUT(!second.sharing.isWatching(), 2000);

    second.click(2);
    QCOMPARE(pty.read(3), line(2, true));
    QVERIFY(second.comm.PortOpen());
    QVERIFY(second.sharing.isServing());

    // The first now sends through the second, and the second follows.
    bool open = true;
    QVERIFY(first->run([&](Side &side) {
        side.click(3);
        open = side.comm.PortOpen();
    }));
    QCOMPARE(pty.read(3), line(3, true));
    QVERIFY(!open);
    first.reset();
    second.click(3);
    QCOMPARE(pty.read(3), line(3, false));
}

void TestPortSharing::failedLineChangesNoIndicatorAnywhere()
{
    Pty pty;
    Side holder(pty.slavePath());
    Remote second(pty.slavePath());
    holder.click(1);
    QCOMPARE(pty.read(3), line(1, true));
    QVERIFY(pty.fillUp()); // the board has stopped reading

    QString marker = QStringLiteral("unset");
    int shown = 0;
    std::vector<RuntimeError> faults;
    QVERIFY(second.run(
        [&](Side &side) {
            side.click(6);
            marker = side.control.marker(5);
            shown = side.panel.shown[5];
            faults = side.panel.faults;
        },
        20000));
    // The second said why, and shows what it showed before: nothing switched.
    QCOMPARE(faults.size(), std::size_t(1));
    QCOMPARE(faults[0].number, errc::WriteFailed);
    QCOMPARE(marker, QString());
    QCOMPARE(shown, 0); // set for the click, then put back
    QCOMPARE(holder.control.marker(5), QString());
    QCOMPARE(holder.panel.shown[5], -1);
}

void TestPortSharing::lostDeviceIsNoLongerServed()
{
    HOLDING_SIDE(pty, holder);
    QVERIFY(holder.sharing.isServing());
    if (!pty.hangUp())
        QSKIP("hanging up a terminal needs root");
    // The port closes by itself, and the endpoint goes with it: nobody is sent to a holder that
    // no longer has the device.
    QTRY_VERIFY_WITH_TIMEOUT(!holder.comm.PortOpen(), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!holder.sharing.isServing(), 3000);
    Peer peer(pty.slavePath());
    QVERIFY(!peer.isConnected());
}

void TestPortSharing::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closes");
    QTest::newRow("unknown word") << QByteArray("toggle 3\n") << false;
    QTest::newRow("relay 9") << QByteArray("relay 9 on\n") << false;
    QTest::newRow("binary garbage") << QByteArray("\xff\x03\x01\x00\xfe\n", 6) << false;
    QTest::newRow("overlong") << QByteArray(4096, 'r') << true;
    QTest::newRow("overlong, with a line end later") << QByteArray(200, ' ') + "relay 1 on\n"
                                                     << true;
}

void TestPortSharing::malformedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, closes);
    HOLDING_SIDE(pty, holder);
    Peer peer(pty.slavePath());
    peer.socket.write(request);
    const QList<QByteArray> answer = peer.lines(1);
    QCOMPARE(answer.size(), 1);
    QVERIFY2(answer[0].startsWith("error 5 "), answer[0].constData());
    if (closes) {
        QTRY_VERIFY_WITH_TIMEOUT(peer.socket.state() == QLocalSocket::UnconnectedState, 2000);
    } else {
        peer.socket.write("relay 2 on\n");
        QCOMPARE(peer.lines(1), QList<QByteArray>{"ok"});
        QCOMPARE(pty.read(3), line(2, true));
    }
    QCOMPARE(pty.read(1, 200), QByteArray());
}

void TestPortSharing::lineLengthBoundary_data()
{
    // A request of 128 bytes with its line feed is taken; one more byte and it is refused, and
    // the connection ends (docs/sharing.md, the protocol).
    QTest::addColumn<int>("before"); // characters before the line feed, a carriage return too
    QTest::addColumn<bool>("crlf");
    QTest::addColumn<bool>("taken");
    QTest::newRow("127 characters") << 127 << false << true;
    QTest::newRow("128 characters") << 128 << false << false;
    QTest::newRow("126 characters and a carriage return") << 127 << true << true;
    QTest::newRow("127 characters and a carriage return") << 128 << true << false;
}

void TestPortSharing::lineLengthBoundary()
{
    QFETCH(int, before);
    QFETCH(bool, crlf);
    QFETCH(bool, taken);
    HOLDING_SIDE(pty, holder);
    Peer peer(pty.slavePath());
    // Blanks between the words are as good as one.
    QByteArray request = "relay 3 on";
    request += QByteArray(before - request.size() - (crlf ? 1 : 0), ' ');
    request += crlf ? "\r\n" : "\n";
    QCOMPARE(request.size(), before + 1);
    peer.socket.write(request);
    const QList<QByteArray> answer = peer.lines(1);
    QCOMPARE(answer.size(), 1);
    if (taken) {
        QCOMPARE(answer[0], QByteArray("ok"));
        QCOMPARE(pty.read(3), line(3, true));
        peer.socket.write("relay 3 off\n");
        QCOMPARE(peer.lines(1), QList<QByteArray>{"ok"});
        QCOMPARE(pty.read(3), line(3, false));
    } else {
        QVERIFY2(answer[0].startsWith("error 5 "), answer[0].constData());
        QTRY_VERIFY_WITH_TIMEOUT(peer.socket.state() == QLocalSocket::UnconnectedState, 2000);
    }
    QCOMPARE(pty.read(1, 200), QByteArray());
}

void TestPortSharing::silentPeersDelayNothing()
{
    HOLDING_SIDE(pty, holder);
    // One that never writes, one that stops halfway, one that watches and never reads.
    Peer silent(pty.slavePath());
    Peer halfway(pty.slavePath());
    Peer deaf(pty.slavePath());
    halfway.socket.write("relay 2 o");
    deaf.socket.write("watch\n");
    settle(100);
    for (int i = 0; i < 2000; ++i) {
        holder.click(5); // each line is out before the click returns
        QCOMPARE(pty.read(3, 1000), line(5, i % 2 == 0));
        if (i % 100 == 0)
            settle(1);
    }
    QVERIFY(holder.sharing.isServing());
    QCOMPARE(pty.read(1, 200), QByteArray());
    // The one that began a line and never ended it is slow, and dropped; the silent one is not
    // idle for long enough yet, and a watcher is never idle.
    QTRY_VERIFY_WITH_TIMEOUT(!halfway.isConnected(), endpoint::Holder::kPartialLineMs + 5000);
    QVERIFY(silent.isConnected());
    QVERIFY(deaf.isConnected());
    holder.sharing.holder()->setIdleLimits(300, endpoint::Holder::kPartialLineMs);
    QTRY_VERIFY_WITH_TIMEOUT(!silent.isConnected(), 5000);
    settle(500);
    QVERIFY(deaf.isConnected());
}

void TestPortSharing::floodThatNeverReadsCrashesNothing()
{
    HOLDING_SIDE(pty, holder);
    // One peer floods and never reads its answers, another stays connected and idle: the
    // flooder is dropped once its unread answers pass the bound, and nothing else is harmed.
    Peer idle(pty.slavePath());
    Peer flood(pty.slavePath());
    QVERIFY(idle.isConnected() && flood.isConnected());
    flood.socket.setReadBufferSize(1); // it reads nothing: its answers wait in the system
    const QByteArray chunk = QByteArray("relay 1 on\n").repeated(1000);
    int most = 0;
    qint64 wire = 0;
    QDeadlineTimer deadline(60000);
    for (int sent = 0; flood.isConnected() && !deadline.hasExpired();) {
        if (sent < 40 && flood.socket.bytesToWrite() < chunk.size()) {
            flood.socket.write(chunk);
            ++sent;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (flood.isConnected())
            flood.socket.waitForBytesWritten(0);
        most = std::max(most, holder.sharing.holder()->linesWaiting());
        wire += pty.readAvailable().size();
    }
    QVERIFY2(!flood.isConnected(), "the peer that never read was not dropped");
    // Memory stays within the queues' bound whatever the peer sends.
    QVERIFY2(most <= 2 * endpoint::Holder::kPeerQueue, QByteArray::number(most).constData());
    QVERIFY(idle.isConnected());
    QVERIFY(holder.sharing.isServing());
    // What went out went out whole, and the holder still serves.
    settle(50);
    wire += pty.readAvailable().size();
    QCOMPARE(wire % 3, 0);
    Peer next(pty.slavePath());
    next.socket.write("relay 2 on\n");
    QCOMPARE(next.lines(1), QList<QByteArray>{"ok"});
    QCOMPARE(pty.read(3), line(2, true));
}

void TestPortSharing::peersTakeTurns()
{
    HOLDING_SIDE(pty, holder);
    Peer busy(pty.slavePath());
    Peer other(pty.slavePath());
    // While the holder's own line is written, one peer sends a hundred lines and another one.
    holder.sharing.holdRequests();
    other.socket.write("relay 4 on\n");
    QTRY_COMPARE_WITH_TIMEOUT(holder.sharing.holder()->linesWaiting(), 1, 2000);
    busy.socket.write(QByteArray("relay 3 on\n").repeated(100));
    QTRY_VERIFY_WITH_TIMEOUT(holder.sharing.holder()->linesWaiting() > endpoint::Holder::kPeerQueue,
                             2000);
    QVERIFY(holder.sharing.holder()->linesWaiting() <= 2 * endpoint::Holder::kPeerQueue + 1);
    holder.sharing.releaseRequests();
    // The other peer's line goes out after at most one of the busy peer's.
    QCOMPARE(other.lines(1), QList<QByteArray>{"ok"});
    QCOMPARE(busy.lines(100), QList<QByteArray>(100, "ok"));
    const QByteArray wire = pty.read(3 * 101);
    QCOMPARE(wire.size(), 3 * 101);
    const qsizetype at = wire.indexOf(line(4, true));
    QVERIFY2(at == 0 || at == 3, wire.left(12).toHex(' ').constData());
    QCOMPARE(QByteArray(wire).remove(at, 3), line(3, true).repeated(100));
}

void TestPortSharing::shortLinesStayWithinTheQueue()
{
    HOLDING_SIDE(pty, holder);
    // Many short lines in one read are queued no further than the bound; the rest waits.
    Peer peer(pty.slavePath());
    holder.sharing.holdRequests();
    peer.socket.write(QByteArray("state\n").repeated(200));
    peer.socket.flush();
    QTRY_VERIFY_WITH_TIMEOUT(holder.sharing.holder()->linesWaiting() > 0, 2000);
    settle(200);
    QCOMPARE(holder.sharing.holder()->linesWaiting(), endpoint::Holder::kPeerQueue);
    holder.sharing.releaseRequests();
    // Every one of them is answered, in order, none lost.
    const QList<QByteArray> answers = peer.lines(400);
    QCOMPARE(answers.size(), 400);
    for (qsizetype i = 0; i < answers.size(); i += 2) {
        QVERIFY(answers[i].startsWith("state "));
        QCOMPARE(answers[i + 1], QByteArray("ok"));
    }
}

void TestPortSharing::lineAfterItsDeadlineIsNeverWritten()
{
    HOLDING_SIDE(pty, holder);
    // A holder that does not serve for a while (stopped, swapped out): the line's deadline
    // passes before its turn, and it is refused, never written late.
    holder.sharing.holdRequests();
    Peer peer(pty.slavePath());
    const qint64 until = QDeadlineTimer(100).deadline();
    peer.socket.write("relay 5 on until " + QByteArray::number(until) + "\n");
    peer.socket.flush();
    QTRY_VERIFY_WITH_TIMEOUT(QDeadlineTimer::current().deadline() > until + 50, 2000);
    holder.sharing.releaseRequests();
    const QList<QByteArray> answer = peer.lines(2);
    QCOMPARE(answer.size(), 2);
    QCOMPARE(answer[0], QByteArray("taken"));
    QVERIFY2(answer[1].startsWith("error 8040 "), answer[1].constData());
    QCOMPARE(pty.read(1, 300), QByteArray());
    // Before its deadline the same line goes out.
    peer.socket.write("relay 5 on until " + QByteArray::number(QDeadlineTimer(5000).deadline()) +
                      "\n");
    QCOMPARE(peer.lines(2), (QList<QByteArray>{"taken", "ok"}));
    QCOMPARE(pty.read(3), line(5, true));
}

void TestPortSharing::requesterThatGaveUpIsNeverServed()
{
    HOLDING_SIDE(pty, holder);
    holder.sharing.holdRequests();
    // Told "not sent" while the holder did not serve ...
    endpoint::Requester requester(pty.slavePath());
    QVERIFY(requester.connectToHolder(2000));
    const auto result = requester.send(endpoint::SwitchLine::shipped(6, true), QDeadlineTimer(200));
    QCOMPARE(result.outcome, endpoint::Requester::Result::Outcome::NotTaken);
    QVERIFY(result.fault);
    QCOMPARE(result.fault->number, errc::NotTaken);
    // ... and not sent when it serves again.
    holder.sharing.releaseRequests();
    settle(200);
    QCOMPARE(pty.read(1, 300), QByteArray());
    // A peer that left before its turn is not served either.
    holder.sharing.holdRequests();
    {
        Peer gone(pty.slavePath());
        gone.socket.write("relay 7 on\n");
        gone.socket.flush();
        QTRY_VERIFY_WITH_TIMEOUT(holder.sharing.holder()->linesWaiting() == 1, 2000);
    }
    holder.sharing.releaseRequests();
    settle(200);
    QCOMPARE(pty.read(1, 300), QByteArray());
    QCOMPARE(holder.sharing.holder()->peerCount(), 0);
}

void TestPortSharing::takenWithoutAnswerIsUnknown()
{
    // A holder that takes the line and then says nothing more (stopped or killed mid-line).
    Pty pty;
    QLocalServer server;
    QVERIFY(server.listen(endpoint::endpointAddress(pty.slavePath())));
    QLocalSocket *peer = nullptr;
    connect(&server, &QLocalServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer, &QLocalSocket::readyRead, peer, [&] {
            while (peer->canReadLine()) {
                if (peer->readLine().startsWith("relay"))
                    peer->write("taken\n");
            }
        });
    });
    endpoint::Requester requester(pty.slavePath());
    QVERIFY(requester.connectToHolder(2000));
    QSignalSpy answered(&requester, &endpoint::Requester::answered);
    QVERIFY(requester.request(endpoint::SwitchLine::shipped(2, true), QDeadlineTimer(300)));
    QVERIFY(!requester.request(endpoint::SwitchLine::shipped(3, true), QDeadlineTimer(300)));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 5000);
    const auto result = answered[0][0].value<endpoint::Requester::Result>();
    QCOMPARE(result.outcome, endpoint::Requester::Result::Outcome::Unknown);
    QCOMPARE(result.fault->number, errc::OutcomeUnknown);
    // A late answer can never be taken for the next line's: that connection is gone.
    QVERIFY(!requester.isConnected());
}

void TestPortSharing::joiningSideShowsWhatTheHolderKnows()
{
    Pty pty;
    Side holder(pty.slavePath());
    holder.click(1);
    holder.click(3);
    holder.click(3);
    QCOMPARE(pty.read(9), line(1, true) + line(3, true) + line(3, false));
    Remote second(pty.slavePath());
    const auto markers = [&] {
        QStringList texts;
        second.run([&](Side &side) {
            for (int index = 0; index < 8; ++index)
                texts << side.control.marker(index);
        });
        return texts;
    };
    // Relay 1 on, relay 3 off, the others not known ("" decides the next click as on).
    const QStringList expected{"1", "", "0", "", "", "", "", ""};
    QTRY_COMPARE_WITH_TIMEOUT(markers(), expected, 3000);
    // So the second's click on relay 1 switches it off, as the person meant.
    QVERIFY(second.run([](Side &side) { side.click(1); }));
    QCOMPARE(pty.read(3), line(1, false));
}

void TestPortSharing::holderThatLeftTellsWhoComesLater()
{
    Pty pty;
    {
        // A short-lived holder (a tervalo-switch call): relay 6 on, then it lets the port go.
        Side shortLived(pty.slavePath());
        shortLived.click(6);
        QCOMPARE(pty.read(3), line(6, true));
        shortLived.comm.setPortOpen(false);
        shortLived.sharing.sync();
        QVERIFY(!shortLived.sharing.isServing());
        shortLived.sharing.end();
    }
    const QString address = endpoint::endpointAddress(pty.slavePath());
    QVERIFY(endpoint::readStateFile(address, pty.slavePath()).has_value());
    {
        Side later(pty.slavePath());
        QTRY_COMPARE_WITH_TIMEOUT(later.control.marker(5), QStringLiteral("1"), 3000);
        QCOMPARE(later.control.marker(0), QString());
        later.click(6);
        QCOMPARE(pty.read(3), line(6, false));
        later.comm.setPortOpen(false);
        later.sharing.sync();
    }
    // A device node made anew under the same name (a terminal's number taken again, an adapter
    // plugged in again) is another board: what was left for the old one is not taken for it.
    const QByteArray node = QFile::encodeName(pty.slavePath());
    struct stat before
    {
    };
    QCOMPARE(::stat(node.constData(), &before), 0);
    QTRY_VERIFY_WITH_TIMEOUT(::chmod(node.constData(), before.st_mode & 07777) == 0 &&
                                 !endpoint::readStateFile(address, pty.slavePath()),
                             2000);
}

// After `tervalo-switch all off`, `3 on` and `5 on`, each call a holder of its own for a moment,
// a window that starts then shows what the three told the board: relay 3 on, not off. A relay
// the last holder did not know shows as unknown, never as off.
void TestPortSharing::lateWindowAfterSwitchCalls()
{
    Pty pty;
    ConfigDir tool;
    QVERIFY(tool.mapPort(kPort, pty.slavePath()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), tool.path());
    const QList<QStringList> calls{{"all", "off"}, {"3", "on"}, {"5", "on"}};
    const QByteArray lines = line(0, false) + line(3, true) + line(5, true);
    for (const QStringList &call : calls) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(SWITCH_BINARY),
                      QStringList{"-q", "--port", QString::number(kPort)} + call);
        QVERIFY(process.waitForFinished(kAnswerMs));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 process.readAllStandardError().constData());
    }
    QCOMPARE(pty.read(int(lines.size())), lines);
    const QString address = endpoint::endpointAddress(pty.slavePath());
    const endpoint::RelayStates told{false, false, true, false, true, false, false, false};
    QCOMPARE(endpoint::readStateFile(address, pty.slavePath()), std::optional(told));
    {
        Side later(pty.slavePath());
        const QStringList expected{"0", "0", "1", "0", "1", "0", "0", "0"};
        const auto markers = [&later] {
            QStringList texts;
            for (int index = 0; index < 8; ++index)
                texts << later.control.marker(index);
            return texts;
        };
        QTRY_COMPARE_WITH_TIMEOUT(markers(), expected, 3000);
        QCOMPARE(later.panel.unknown, (std::array<bool, 8>{}));
    }

    // A line to relay 2 failed in the last holder: the state file says it is unknown, and so
    // does a window that starts now (greyed, no marker: its next click switches it on).
    endpoint::RelayStates failed = told;
    failed[1].reset();
    QVERIFY(endpoint::writeStateFile(address, endpoint::deviceNode(pty.slavePath()), failed, false,
                                     std::nullopt));
    Side later(pty.slavePath());
    QTRY_VERIFY_WITH_TIMEOUT(later.panel.unknown[1], 3000);
    QCOMPARE(later.control.marker(1), QString());
    QCOMPARE(later.control.marker(2), QStringLiteral("1"));
    QCOMPARE(later.panel.unknown, (std::array<bool, 8>{false, true}));
}

void TestPortSharing::serviceInTheSharedFolderIsUsedAndFollowed()
{
    Pty pty;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString shared = dir.path() + QStringLiteral("/shared");
    QVERIFY(::mkdir(QFile::encodeName(shared).constData(), 0770) == 0);
    qputenv("TERVALO_SHARED_DIR", QFile::encodeName(shared));
    const auto restore = qScopeGuard([] { qunsetenv("TERVALO_SHARED_DIR"); });

    // A service holds the device and serves it in the shared folder, as tervalo-mqtt@5 does.
    const int board =
        ::open(QFile::encodeName(pty.slavePath()).constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    QVERIFY(board >= 0);
    const auto closeBoard = qScopeGuard([board] { ::close(board); });
    endpoint::Holder service(pty.slavePath(), [board](const endpoint::SwitchLine &switched) {
        const auto written = ::write(board, switched.bytes.data(), switched.bytes.size());
        if (written == qsizetype(switched.bytes.size()))
            return Fault{};
        return Fault{RuntimeError{errc::WriteFailed, "not written"}};
    });
    service.setSharedFolder(shared);
    QVERIFY(service.serve());
    QVERIFY(service.address().startsWith(shared));

    {
        // A window at the desk: nothing in its own runtime folder, so its click goes to the
        // service, and it shows what the service switches.
        Side window(pty.slavePath());
        window.click(2);
        QCOMPARE(pty.read(3), line(2, true));
        QCOMPARE(window.control.marker(1), QStringLiteral("1"));
        QTRY_VERIFY_WITH_TIMEOUT(window.sharing.isWatching(), 3000);
        const endpoint::SwitchLine own{5, true, {255, 5, 1}};
        QCOMPARE(::write(board, own.bytes.data(), own.bytes.size()), 3);
        service.announce(own);
        QCOMPARE(pty.read(3), line(5, true));
        QTRY_COMPARE_WITH_TIMEOUT(window.control.marker(4), QStringLiteral("1"), 3000);
        window.sharing.end();
    }
    // The service stops; a window that starts later shows what it left in the shared folder.
    service.stop();
    Side later(pty.slavePath());
    QTRY_COMPARE_WITH_TIMEOUT(later.control.marker(1), QStringLiteral("1"), 3000);
    QCOMPARE(later.control.marker(4), QStringLiteral("1"));
    QCOMPARE(later.control.marker(0), QString());
}

void TestPortSharing::clicksWhileALineIsOnItsWay()
{
    Pty pty;
    Remote holder(pty.slavePath());
    QVERIFY(holder.run([](Side &side) { side.click(1); }));
    QCOMPARE(pty.read(3), line(1, true));
    Side second(pty.slavePath());
    QTRY_VERIFY_WITH_TIMEOUT(second.sharing.isWatching(), 3000);
    // Three clicks on relay 2 without waiting: each is one toggle, in order, none lost or
    // doubled; the relay shows as on its way until the last answer.
    for (int i = 0; i < 3; ++i)
        second.control.Releu_Click(1);
    QVERIFY(second.control.isPending(1));
    QCOMPARE(second.control.marker(1), QStringLiteral("1"));
    second.waitForwarded();
    QCOMPARE(pty.read(9), line(2, true) + line(2, false) + line(2, true));
    QCOMPARE(pty.read(1, 300), QByteArray());
    QCOMPARE(second.control.marker(1), QStringLiteral("1"));
    QVERIFY(!second.control.isPending(1));
    QCOMPARE(second.panel.faults.size(), std::size_t(0));
}

void TestPortSharing::endpointNameIsTheDevicesWhateverTheLink()
{
    Pty pty;
    QTemporaryDir links;
    const QString link = links.path() + QStringLiteral("/COM5");
    QVERIFY(QFile::link(pty.slavePath(), link));
    QCOMPARE(endpoint::endpointName(link), endpoint::endpointName(pty.slavePath()));
    QCOMPARE(endpoint::endpointAddress(link),
             m_runtime->path() + QLatin1Char('/') + endpoint::endpointName(pty.slavePath()));
    QVERIFY(endpoint::endpointName(QStringLiteral("/dev/ttyUSB0")) ==
            QStringLiteral("tervalo-dev_ttyUSB0"));
    // Names that differ only in a character that has no place in a file name stay apart.
    QVERIFY(endpoint::endpointName(QStringLiteral("/x/a_b")) !=
            endpoint::endpointName(QStringLiteral("/x/a/b")));
    QVERIFY(endpoint::endpointName(QString(200, QLatin1Char('a'))).size() < 64);
}

void TestPortSharing::runtimeFolderFallback_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("usable");
    QTest::newRow("made afresh") << "missing" << true;
    QTest::newRow("private folder") << "private" << true;
    QTest::newRow("open to others") << "open" << false;
    QTest::newRow("a link to a private folder") << "link" << false;
    QTest::newRow("a plain file") << "file" << false;
}

void TestPortSharing::runtimeFolderFallback()
{
    QFETCH(QString, kind);
    QFETCH(bool, usable);
    if (QFileInfo::exists(QStringLiteral("/run/user/%1").arg(::geteuid())))
        QSKIP("this user has a /run/user folder, which comes before the fallback");
    QTemporaryDir tmp;
    const QString own = tmp.path() + QStringLiteral("/tervalo-%1").arg(::geteuid());
    if (kind == QLatin1String("private") || kind == QLatin1String("open")) {
        QVERIFY(QDir().mkdir(own));
        QVERIFY(QFile::setPermissions(own, kind == QLatin1String("open")
                                               ? QFile::Permissions(0x7777)
                                               : QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner));
    } else if (kind == QLatin1String("link")) {
        const QString elsewhere = tmp.path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkdir(elsewhere));
        QVERIFY(QFile::setPermissions(elsewhere,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(elsewhere, own));
    } else if (kind == QLatin1String("file")) {
        QFile file(own);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qunsetenv("XDG_RUNTIME_DIR");
    const QByteArray tmpBefore = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const endpoint::RuntimeFolder folder = endpoint::runtimeFolder();
    qputenv("TMPDIR", tmpBefore);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    QCOMPARE(!folder.path.isEmpty(), usable);
    if (usable) {
        QCOMPARE(folder.path, own);
        QCOMPARE(QFileInfo(own).permissions() & 0x0077, QFile::Permissions());
    } else {
        QVERIFY(!folder.fault.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestPortSharing)
#include "tst_port_sharing.moc"
