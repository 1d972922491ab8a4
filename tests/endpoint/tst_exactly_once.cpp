// SPDX-License-Identifier: MIT
// Every "ok" a requester reports is one whole write and every "not sent" is none, against a
// holder of the test's own (a plain socket on a thread of its own) that says exactly what the
// case needs, when it needs it.
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "own_runtime_dir.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tervalo;
using Outcome = endpoint::Requester::Result::Outcome;

namespace {

const QString kDevice = QStringLiteral("/dev/tervalo-test-board");

// A holder as far as the socket goes: takes one connection and gives each whole line it reads
// to `answer`, whose bytes it sends back in one write.
class FakeHolder
{
public:
    using Answer = std::function<QByteArray(const QByteArray &line)>;

    FakeHolder(const QString &path, Answer answer) : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0) {
            ::close(m_listener);
            m_listener = -1;
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeHolder()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
        if (m_peer >= 0)
            ::close(m_peer);
    }
    bool isValid() const { return m_listener >= 0; }
    // The connection, once taken (-1 until then).
    int peer() const { return m_peer.load(); }
    // Whether every answer asked for has been sent.
    int answered() const { return m_answered.load(); }
    void send(const QByteArray &bytes) const
    {
        (void)::send(m_peer.load(), bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
    }

private:
    void serve()
    {
        while (!m_stop.load() && m_peer.load() < 0) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0)
                m_peer.store(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        QByteArray received;
        char buffer[512];
        while (!m_stop.load()) {
            pollfd ready{m_peer.load(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t got = ::read(m_peer.load(), buffer, sizeof buffer);
            if (got <= 0)
                return;
            received.append(buffer, got);
            for (qsizetype end; (end = received.indexOf('\n')) >= 0;) {
                const QByteArray line = received.left(end);
                received.remove(0, end + 1);
                if (m_answer)
                    send(m_answer(line));
                ++m_answered;
            }
        }
    }

    Answer m_answer;
    int m_listener = -1;
    std::atomic<int> m_peer{-1};
    std::atomic<int> m_answered{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestExactlyOnce : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void burstOfNoticesIsNoMisbehaviour_data();
    void burstOfNoticesIsNoMisbehaviour();
    void takenBeforeTheDeadlineIsSeen();
    void okWithoutTakenIsNotBelieved_data();
    void okWithoutTakenIsNotBelieved();
    void refusedWatchIsNoticed_data();
    void refusedWatchIsNoticed();

private:
    std::unique_ptr<OwnRuntimeDir> m_runtime;
};

void TestExactlyOnce::init()
{
    m_runtime = std::make_unique<OwnRuntimeDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("TERVALO_SHARED_DIR", QByteArray());
}

void TestExactlyOnce::burstOfNoticesIsNoMisbehaviour_data()
{
    QTest::addColumn<bool>("waiting"); // send() waits; request() answers on the event loop
    QTest::newRow("waiting") << true;
    QTest::newRow("in the background, its event loop paused") << false;
}

void TestExactlyOnce::burstOfNoticesIsNoMisbehaviour()
{
    // A busy holder: while the requester's event loop did not run, a hundred other lines went
    // out, and their notices arrive in one read together with this line's answer. They are
    // whole lines, not a holder gone wrong: the line's "ok" stands, and every notice is told.
    QFETCH(bool, waiting);
    const QByteArray notices = QByteArray("switched relay 4 on 255 4 1\n").repeated(100);
    FakeHolder holder(endpoint::endpointAddress(kDevice), [&](const QByteArray &line) {
        return line.startsWith("relay") ? "taken\n" + notices + "ok\n" : QByteArray("ok\n");
    });
    QVERIFY(holder.isValid());
    endpoint::Requester requester(kDevice);
    QVERIFY(requester.connectToHolder(2000));
    QSignalSpy switched(&requester, &endpoint::Requester::lineSwitched);
    endpoint::Requester::Result result;
    if (waiting) {
        result = requester.send(endpoint::SwitchLine::shipped(2, true), QDeadlineTimer(5000));
    } else {
        QSignalSpy answered(&requester, &endpoint::Requester::answered);
        QVERIFY(requester.request(endpoint::SwitchLine::shipped(2, true), QDeadlineTimer(5000)));
        // All of it is in the socket before the requester reads any of it.
        QDeadlineTimer sent(5000);
        while (holder.answered() < 1 && !sent.hasExpired())
            QThread::msleep(5);
        QThread::msleep(50);
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 5000);
        result = answered[0][0].value<endpoint::Requester::Result>();
    }
    QCOMPARE(result.outcome, Outcome::Answered);
    QVERIFY2(!result.fault, result.fault ? result.fault->description.c_str() : "");
    QCOMPARE(switched.size(), 100);
    QVERIFY(requester.isConnected());
}

void TestExactlyOnce::takenBeforeTheDeadlineIsSeen()
{
    // The holder says "taken" before the deadline and writes the line; the requester reads its
    // socket and, only then, finds the deadline passed. It must not say "not sent": the clock
    // is read before the socket, so the "taken" is found.
    FakeHolder holder(endpoint::endpointAddress(kDevice), {});
    QVERIFY(holder.isValid());
    endpoint::Requester requester(kDevice);
    QVERIFY(requester.connectToHolder(2000));
    QTRY_VERIFY_WITH_TIMEOUT(holder.peer() >= 0, 2000);
    const QDeadlineTimer deadline(1000);
    bool once = false;
    requester.setAfterDrainForTests([&] {
        if (std::exchange(once, true))
            return;
        // Right after the requester has read its socket: the holder takes the line before the
        // deadline and answers, and then the deadline passes.
        QVERIFY(!deadline.hasExpired());
        holder.send("taken\nok\n");
        while (!deadline.hasExpired())
            QThread::msleep(1);
    });
    const auto result = requester.send(endpoint::SwitchLine::shipped(3, true), deadline);
    QVERIFY(once);
    QCOMPARE(result.outcome, Outcome::Answered);
    QVERIFY2(!result.fault, result.fault ? result.fault->description.c_str() : "");
}

void TestExactlyOnce::okWithoutTakenIsNotBelieved_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("number");
    // Every line a requester sends has a deadline: its "ok" means something only after "taken".
    QTest::newRow("ok without taken")
        << QByteArray("ok\n") << int(Outcome::Unknown) << errc::OutcomeUnknown;
    QTest::newRow("taken, then ok") << QByteArray("taken\nok\n") << int(Outcome::Answered) << 0;
    // A refusal needs no "taken": the line was not written.
    QTest::newRow("not understood") << QByteArray("error 5 The request is not understood\n")
                                    << int(Outcome::Answered) << errc::InvalidArgument;
    QTest::newRow("not sent") << QByteArray("error 8040 not sent\n") << int(Outcome::NotTaken)
                              << errc::NotTaken;
}

void TestExactlyOnce::okWithoutTakenIsNotBelieved()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, outcome);
    QFETCH(int, number);
    FakeHolder holder(endpoint::endpointAddress(kDevice),
                      [&](const QByteArray &) { return answer; });
    QVERIFY(holder.isValid());
    endpoint::Requester requester(kDevice);
    QVERIFY(requester.connectToHolder(2000));
    const auto result =
        requester.send(endpoint::SwitchLine::shipped(2, true), QDeadlineTimer(3000));
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.fault ? result.fault->number : 0, number);
}

void TestExactlyOnce::refusedWatchIsNoticed_data()
{
    QTest::addColumn<QByteArray>("answer"); // to the watch
    QTest::addColumn<int>("refused");       // the error number, 0: watching
    QTest::newRow("watching") << QByteArray("state on off off off off off off off\nok\n") << 0;
    QTest::newRow("too many watchers")
        << QByteArray("error 8042 The program that holds the device has too many watchers\n")
        << errc::TooManyPeers;
    QTest::newRow("too many of this process")
        << QByteArray("error 8043 This program watches the device on too many connections\n")
        << errc::TooManyConnections;
}

void TestExactlyOnce::refusedWatchIsNoticed()
{
    // A holder with too many watchers answers the watch with an error: the requester knows it
    // does not watch, and the answer of its next line is still that line's own. The connection
    // hook (the last switch-off's) is told the answers owed on the connection as they change.
    QFETCH(QByteArray, answer);
    QFETCH(int, refused);
    FakeHolder holder(endpoint::endpointAddress(kDevice), [&](const QByteArray &line) {
        return line == "watch" ? answer : QByteArray("taken\nok\n");
    });
    QVERIFY(holder.isValid());
    endpoint::Requester requester(kDevice);
    QVERIFY(requester.connectToHolder(2000));
    QList<std::pair<qintptr, int>> told;
    requester.setConnectionHook([&told](qintptr descriptor, int owed) {
        told.append({descriptor, owed});
    });
    QSignalSpy refusals(&requester, &endpoint::Requester::watchRefused);
    QVERIFY(requester.watch());
    QVERIFY(requester.isWatchAsked());
    QTRY_VERIFY_WITH_TIMEOUT(!requester.isWatchAsked(), 5000);
    QCOMPARE(requester.isWatching(), refused == 0);
    QCOMPARE(refusals.size(), refused == 0 ? 0 : 1);
    if (refused)
        QCOMPARE(refusals[0][0].value<RuntimeError>().number, refused);
    const auto result =
        requester.send(endpoint::SwitchLine::shipped(2, true), QDeadlineTimer(3000));
    QCOMPARE(result.outcome, Outcome::Answered);
    QVERIFY(!result.fault);
    QCOMPARE(requester.isWatching(), refused == 0);
    QVERIFY(told.size() >= 4);
    const qintptr descriptor = told.first().first;
    QVERIFY(descriptor >= 0);
    // At once, the watch, its answer, the line, its answer.
    QCOMPARE(told.mid(0, 4),
             (QList<std::pair<qintptr, int>>{
                 {descriptor, 0}, {descriptor, 1}, {descriptor, 0}, {descriptor, 1}}));
    QCOMPARE(told.last(), (std::pair<qintptr, int>{descriptor, 0}));
    // A watch is never asked behind a line on its way: the line's answer comes first.
    QSignalSpy answered(&requester, &endpoint::Requester::answered);
    QVERIFY(requester.request(endpoint::SwitchLine::shipped(4, true), QDeadlineTimer(3000)));
    QVERIFY(!requester.watch());
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 5000);
    QCOMPARE(answered[0][0].value<endpoint::Requester::Result>().outcome, Outcome::Answered);
    requester.disconnectFromHolder();
    QCOMPARE(told.last(), (std::pair<qintptr, int>{-1, 0}));
}

QTEST_GUILESS_MAIN(TestExactlyOnce)
#include "tst_exactly_once.moc"
