// SPDX-License-Identifier: MIT
// A holder that clicks on its own while hostile peers, each a process of its own, flood it,
// dribble, send garbage, vanish mid-line, stall and hold connections idle or slow, and one
// well-behaved requester sends lines with deadlines beside a tervalo-switch loop: the board
// receives only whole lines, exactly the "ok" lines of both and none they were told were not sent,
// and the holder's queues stay within their bound.
#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "exit_switch_off.h"
#include "own_runtime_dir.h"
#include "pseudo_terminal.h"
#include "sharing_sides.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tervalo;
using namespace sharing_sides;

namespace {

constexpr int kSoakMs = 25000;
// Processes that each hold as many connections as one process may: with the other peers, the
// window and the requesters, about the holder's limit.
constexpr int kSlotHolders = 14;
// On a loaded machine it goes on until the peer that never reads has been dropped, up to this.
constexpr int kLongestSoakMs = 60000;
// Relays by who may switch them: the peers' own, the holder's clicks, nobody (a peer that
// leaves before its turn), and the well-behaved requester alone.
constexpr int kFloodRelay = 1, kSlowRelay = 2, kVanishRelay = 3, kStallRelay = 4;
constexpr int kClickRelayA = 5, kClickRelayB = 6;
constexpr int kNeverRelay = 7;
constexpr int kRequesterRelay = 8;

// What follows runs in child processes and on a plain thread: system calls only, no Qt.

qint64 monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(int ms)
{
    timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
    ::nanosleep(&pause, nullptr);
}

// `flags` SOCK_NONBLOCK for the holder's own thread: a full backlog must not stop it.
int connectTo(const std::string &address, int flags = 0)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, address.c_str(), sizeof where.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects, trying again every few milliseconds while the holder refuses, and tells the test
// through `report` that it did.
int connectReporting(const std::string &address, int report)
{
    for (;;) {
        const int fd = connectTo(address);
        if (fd >= 0) {
            (void)!::write(report, "c", 1);
            return fd;
        }
        sleepMs(5);
    }
}

bool sendAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= std::size_t(sent);
    }
    return true;
}

bool sendAll(int fd, const std::string &text)
{
    return sendAll(fd, text.data(), text.size());
}

// One line from `fd` within `timeoutMs`, without its end; false when none came.
bool readLine(int fd, std::string &pending, std::string &line, int timeoutMs)
{
    const qint64 deadline = monotonicMs() + timeoutMs;
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        const qint64 left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, int(std::min<qint64>(left, 100))) < 0)
            continue;
        if (!(wait.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char chunk[512];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        pending.append(chunk, std::size_t(got));
    }
}

std::string request(int relay, bool on, qint64 until)
{
    return "relay " + std::to_string(relay) + (on ? " on" : " off") + " until " +
           std::to_string(until) + "\n";
}

// Each hostile peer writes a byte to `report` whenever it has connected.
[[noreturn]] void floodPeer(const std::string &address, int report)
{
    // It watches too, and asks for the state: every line it is served, and every line anyone
    // switches, leaves it more to read.
    std::string burst = "watch\n";
    for (int i = 0; i < 250; ++i)
        burst += "relay " + std::to_string(kFloodRelay) + " on\nstate\n";
    for (;;) {
        const int fd = connectReporting(address, report);
        while (sendAll(fd, burst)) { // never reads a thing
        }
        ::close(fd);
    }
}

[[noreturn]] void slowPeer(const std::string &address, int report)
{
    const std::string text = "relay " + std::to_string(kSlowRelay) + " on\n";
    for (;;) {
        const int fd = connectReporting(address, report);
        for (bool up = true; up;) {
            for (const char byte : text) {
                if (!sendAll(fd, &byte, 1)) {
                    up = false;
                    break;
                }
                sleepMs(7);
            }
        }
        ::close(fd);
    }
}

[[noreturn]] void garbagePeer(const std::string &address, int report)
{
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (;;) {
        const int fd = connectReporting(address, report);
        for (bool up = true; up;) {
            std::string junk;
            const std::size_t size = 1 + next() % 600; // often longer than any line
            for (std::size_t i = 0; i < size; ++i) {
                const std::uint32_t pick = next() >> 8;
                junk += pick % 23 == 0 ? '\n' : pick % 31 == 0 ? '\0' : char(pick >> 8);
            }
            up = sendAll(fd, junk);
            sleepMs(1);
        }
        ::close(fd);
    }
}

[[noreturn]] void vanishingPeer(const std::string &address, int report)
{
    const std::string relay = std::to_string(kVanishRelay);
    const std::string text = "relay " + relay + " on\nrelay " + relay + " off until 9";
    for (int round = 0;; ++round) {
        const int fd = connectReporting(address, report);
        (void)sendAll(fd, text.substr(0, 11 + std::size_t(round) % (text.size() - 11)));
        ::close(fd);
        sleepMs(2);
    }
}

// Sends lines with short deadlines and reads the answers, and is stopped and continued by the
// test now and then: a requester that stalls mid-line.
[[noreturn]] void stallingPeer(const std::string &address, int report)
{
    for (bool on = true;; on = !on) {
        const int fd = connectReporting(address, report);
        std::string pending, answer;
        for (bool up = true; up; on = !on) {
            up = sendAll(fd, request(kStallRelay, on, monotonicMs() + 50));
            while (up && readLine(fd, pending, answer, 2000) && answer == "taken") {
            }
            up = up && (answer == "ok" || answer.rfind("error ", 0) == 0);
        }
        ::close(fd);
    }
}

// Holds as many connections as the holder keeps of one process: as many watchers as one
// process may have (reading what they are told), the rest idle or dribbling a line they never
// end. Each one the holder drops is made again.
[[noreturn]] void slotHolderPeer(const std::string &address, int report)
{
    std::array<int, endpoint::Holder::kMostPerProcess> fds;
    fds.fill(-1);
    const auto watches = [](std::size_t i) {
        return i < std::size_t(endpoint::Holder::kMostWatchersPerProcess);
    };
    for (int tick = 0;; ++tick) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            char bytes[4096];
            ssize_t got = 0;
            while (fds[i] >= 0 && (got = ::recv(fds[i], bytes, sizeof bytes, MSG_DONTWAIT)) > 0 &&
                   watches(i)) {
            }
            if (fds[i] >= 0 && got == 0) {
                ::close(fds[i]); // dropped
                fds[i] = -1;
            }
            if (fds[i] < 0) {
                fds[i] = connectReporting(address, report);
                if (watches(i))
                    (void)sendAll(fds[i], "watch\n");
            }
            if (!watches(i) && i % 2 == 1 && tick % 3 == 0)
                (void)::send(fds[i], "r", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        sleepMs(watches(0) ? 20 : 100);
    }
}

// What each process of a crowd does with its connections, set before the crowd is forked.
enum class Crowd
{
    Idle,     // connects and sends nothing
    Slow,     // a byte now and then of a line it never ends
    Watching, // watches, and reads what it is told
    Flooding, // always has lines waiting ("state"), and reads what it is told
    Mixed     // every other connection watches, the others flood
};
Crowd g_crowd = Crowd::Idle;
int g_crowdConnections = 1;
// When set, the read ends of pipes that a crowd and a late requester wait on before they
// connect: the test lets them go by closing the write ends.
int g_crowdGo = -1;
int g_lateGo = -1;
std::array<int, 2> g_goWriters{-1, -1}; // closed in each child, so that only the test's count

void waitToGo(int go)
{
    for (int &writer : g_goWriters) {
        if (writer >= 0)
            ::close(writer);
    }
    char byte = 0;
    while (go >= 0 && ::read(go, &byte, 1) != 0) {
    }
}

[[noreturn]] void crowdPeer(const std::string &address, int report)
{
    waitToGo(g_crowdGo);
    std::vector<int> fds;
    const auto watches = [](std::size_t i) {
        return g_crowd == Crowd::Watching || (g_crowd == Crowd::Mixed && i % 2 == 0);
    };
    const auto floods = [](std::size_t i) {
        return g_crowd == Crowd::Flooding || (g_crowd == Crowd::Mixed && i % 2 == 1);
    };
    std::string flood;
    for (int i = 0; i < endpoint::Holder::kPeerQueue; ++i)
        flood += "state\n";
    while (int(fds.size()) < g_crowdConnections) {
        const int fd = connectReporting(address, report);
        if (watches(fds.size()))
            (void)sendAll(fd, "watch\n");
        fds.push_back(fd);
    }
    for (;;) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            char bytes[4096];
            if (g_crowd == Crowd::Slow)
                (void)::send(fds[i], "r", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A flood keeps the holder's queue of it full: whatever room its socket has.
            if (floods(i))
                (void)::send(fds[i], flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            while ((watches(i) || floods(i)) &&
                   ::recv(fds[i], bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
            }
        }
        sleepMs(g_crowd == Crowd::Flooding || g_crowd == Crowd::Mixed ? 5 : 200);
    }
}

// Begins a line it never ends, and says so once the first bytes are out.
[[noreturn]] void dribbler(const std::string &address, int report)
{
    const int fd = connectTo(address);
    if (fd >= 0 && sendAll(fd, "rel"))
        (void)!::write(report, "c", 1);
    for (;;)
        ::pause();
}

// A requester that comes once the crowd is in: one line with a deadline, and its last answer
// (or "no connection") written to `report`.
[[noreturn]] void lateRequester(const std::string &address, int report)
{
    waitToGo(g_lateGo);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 200; ++tries) {
        if ((fd = connectTo(address)) < 0)
            sleepMs(10);
    }
    std::string pending, answer = "no connection";
    if (fd >= 0 && sendAll(fd, request(3, true, monotonicMs() + 10000))) {
        while (readLine(fd, pending, answer, 15000) && answer == "taken") {
        }
    }
    answer += '\n';
    (void)!::write(report, answer.data(), answer.size());
    for (;;)
        ::pause();
}

struct Child
{
    pid_t pid = -1;
    int report = -1; // the read end of the child's connection reports
    int connections = 0;
    void readReports()
    {
        char bytes[64];
        for (ssize_t got; (got = ::read(report, bytes, sizeof bytes)) > 0;)
            connections += int(got);
    }
};

Child spawn(void (*peer)(const std::string &, int), const std::string &address)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that crashed
        ::close(ends[0]);
        peer(address, ends[1]);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return {};
    }
    return Child{pid, ends[0]};
}

// Ends every child a case forked and waits for it, reading what it last reported; one that never
// started is passed over (kill(-1) would reach every process there is). Run by each case's
// scope guard, so also when a check fails.
void endChildren(std::vector<Child> &children)
{
    for (Child &child : children) {
        if (child.pid <= 0)
            continue;
        ::kill(child.pid, SIGKILL);
        ::kill(child.pid, SIGCONT);
        ::waitpid(child.pid, nullptr, 0);
        child.readReports();
        ::close(child.report);
        child.pid = -1;
    }
}

// The well-behaved requester: one line at a time on its own relay, alternately on and off,
// with deadlines from already passed to generous, and what each was answered.
struct Requester
{
    std::string address;
    std::atomic<bool> stop = false;
    std::atomic<bool> done = false;
    std::array<int, 2> ok{};      // by state: off, on
    std::array<int, 2> refused{}; // error 8040: not sent
    int untaken = 0;              // refused without "taken" first (must be none)
    int otherAnswers = 0;         // anything else (must be none)
    int lost = 0;                 // no answer in time, or the connection went (must be none)
    std::string lastOther;

    void run()
    {
        static constexpr std::array<int, 6> kDeadlines{-5, 1, 5, 30, 150, 1000};
        int fd = -1;
        std::string pending;
        for (int i = 0; !stop; ++i) {
            if (fd < 0 && (fd = connectTo(address)) < 0) {
                sleepMs(5);
                continue;
            }
            const bool on = i % 2 == 0;
            const qint64 until = monotonicMs() + kDeadlines[std::size_t(i) % kDeadlines.size()];
            bool taken = false;
            std::string answer;
            bool answered = sendAll(fd, request(kRequesterRelay, on, until));
            while (answered && (answered = readLine(fd, pending, answer, 20000)) &&
                   answer == "taken")
                taken = true;
            if (!answered) {
                ++lost;
                ::close(fd);
                fd = -1;
                pending.clear();
            } else if (answer == "ok" && taken) {
                ++ok[on];
            } else if (answer.rfind("error 8040 ", 0) == 0) {
                ++refused[on];
                untaken += taken ? 0 : 1;
            } else {
                ++otherAnswers;
                lastOther = answer;
            }
            sleepMs(1 + i % 4);
        }
        if (fd >= 0)
            ::close(fd);
        done = true;
    }
};

} // namespace

class TestHostilePeers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void noPeerLocksOthersOut_data();
    void noPeerLocksOthersOut();
    void newcomerOutlastsDribblers();
    void fatalSignalWhileForwarding_data();
    void fatalSignalWhileForwarding();
    void acceptWithoutDescriptorsIsSurvived();
    void soak();

private:
    std::unique_ptr<OwnRuntimeDir> m_runtime;
};

void TestHostilePeers::init()
{
    m_runtime = std::make_unique<OwnRuntimeDir>();
    QVERIFY(m_runtime->isValid());
}

void TestHostilePeers::noPeerLocksOthersOut_data()
{
    QTest::addColumn<int>("crowd");
    QTest::addColumn<int>("processes");
    QTest::addColumn<int>("each"); // connections
    // Idle and slow peers make room at once for a newcomer, however many processes they are.
    QTest::newRow("64 idle peers") << int(Crowd::Idle) << 64 << 1;
    QTest::newRow("one process with 64 idle connections") << int(Crowd::Idle) << 1 << 64;
    QTest::newRow("64 slow peers") << int(Crowd::Slow) << 64 << 1;
    // Watchers hold at most half the connections, and a flood that has had its turns is
    // dropped before a newcomer: nobody keeps a newcomer out.
    QTest::newRow("64 watchers") << int(Crowd::Watching) << 64 << 1;
    QTest::newRow("16 processes of 4 watchers") << int(Crowd::Watching) << 16 << 4;
    QTest::newRow("64 floods of state") << int(Crowd::Flooding) << 64 << 1;
    QTest::newRow("16 processes of 4 floods") << int(Crowd::Flooding) << 16 << 4;
    QTest::newRow("16 processes watching and flooding") << int(Crowd::Mixed) << 16 << 4;
}

void TestHostilePeers::noPeerLocksOthersOut()
{
    QFETCH(int, crowd);
    QFETCH(int, processes);
    QFETCH(int, each);
    HOLDING_SIDE(pty, holder);
    const endpoint::Holder *serving = holder.sharing.holder();
    const std::string address =
        QFile::encodeName(endpoint::endpointAddress(pty.slavePath())).toStdString();

    g_crowd = Crowd(crowd);
    g_crowdConnections = each;
    std::vector<Child> children;
    auto reap = qScopeGuard([&children] { endChildren(children); });
    for (int i = 0; i < processes; ++i) {
        children.push_back(spawn(&crowdPeer, address));
        QVERIFY(children.back().pid > 0);
    }
    // Every connection made, and the holder has taken them (one process keeps only a few).
    const int expected = std::min(endpoint::Holder::kMaxPeers,
                                  processes * std::min(each, endpoint::Holder::kMostPerProcess));
    QDeadlineTimer crowded(20000);
    int connections = 0;
    while (!crowded.hasExpired() &&
           (connections < processes * each || serving->peerCount() != expected)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        connections = 0;
        for (Child &child : children) {
            child.readReports();
            connections += child.connections;
        }
    }
    QCOMPARE(connections, processes * each);
    QCOMPARE(serving->peerCount(), expected);
    settle(100); // the watchers' first answers are out

    QProcess call;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), holder.config.path());
    call.setProcessEnvironment(environment);
    call.start(QStringLiteral(SWITCH_BINARY),
               {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("--wait"),
                QStringLiteral("3"), QStringLiteral("3"), QStringLiteral("on")});
    QDeadlineTimer callDeadline(30000);
    while (call.state() != QProcess::NotRunning && !callDeadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        call.waitForFinished(5);
    }
    QVERIFY2(call.state() == QProcess::NotRunning, "tervalo-switch did not end");
    const QByteArray said = call.readAllStandardError();
    // Exit 0 is an answer within its --wait: past that it would have said 8010.
    QVERIFY2(call.exitStatus() == QProcess::NormalExit && call.exitCode() == 0, said.constData());
    QCOMPARE(pty.read(3), line(3, true));
    QVERIFY(holder.sharing.isServing());
}

void TestHostilePeers::newcomerOutlastsDribblers()
{
    // A full holder of dribblers, a newcomer that has not sent its line yet, and more dribblers
    // that each need room: the dribblers make room for each other, never the newcomer.
    HOLDING_SIDE(pty, holder);
    endpoint::Holder *serving = holder.sharing.holder();
    serving->setIdleLimits(endpoint::Holder::kIdleMs, 600000); // none is swept meanwhile
    const std::string address =
        QFile::encodeName(endpoint::endpointAddress(pty.slavePath())).toStdString();
    std::vector<Child> children;
    auto reap = qScopeGuard([&children] { endChildren(children); });
    const auto crowdIn = [&](int processes, int midLine) {
        for (int i = 0; i < processes; ++i) {
            children.push_back(spawn(&dribbler, address));
            if (children.back().pid <= 0)
                return false;
        }
        QDeadlineTimer deadline(20000);
        for (int in = 0; !deadline.hasExpired();) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            in = 0;
            for (Child &child : children) {
                child.readReports();
                in += child.connections;
            }
            if (in == int(children.size()) && serving->peerCount() == endpoint::Holder::kMaxPeers &&
                serving->peersMidLine() == midLine)
                return true;
        }
        return false;
    };
    g_crowd = Crowd::Slow;
    QVERIFY(crowdIn(endpoint::Holder::kMaxPeers, endpoint::Holder::kMaxPeers));
    Peer newcomer(pty.slavePath());
    QVERIFY(newcomer.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(serving->peersMidLine(), endpoint::Holder::kMaxPeers - 1, 5000);
    QVERIFY(crowdIn(4, endpoint::Holder::kMaxPeers - 1));
    QVERIFY(newcomer.isConnected());
    newcomer.socket.write("relay 3 on\n");
    QCOMPARE(newcomer.lines(1), QList<QByteArray>{"ok"});
    QCOMPARE(pty.read(3), line(3, true));
}

void TestHostilePeers::fatalSignalWhileForwarding_data()
{
    QTest::addColumn<int>("crowd"); // -1: none
    QTest::addColumn<bool>("endpointGone");
    // Every other connection taken by watchers, or no endpoint to connect to any more: the
    // window's last switch-off needs no new connection.
    QTest::newRow("holder full of watchers") << int(Crowd::Watching) << false;
    QTest::newRow("holder full of floods") << int(Crowd::Flooding) << false;
    QTest::newRow("endpoint gone") << -1 << true;
}

void TestHostilePeers::fatalSignalWhileForwarding()
{
    // A window that sends its lines to the holder dies of SIGSEGV: the board gets relay 1 off
    // and all off through the connection the window kept.
    QFETCH(int, crowd);
    QFETCH(bool, endpointGone);
    HOLDING_SIDE(pty, holder);
    const endpoint::Holder *serving = holder.sharing.holder();
    const QString address = endpoint::endpointAddress(pty.slavePath());

    QProcess window;
    window.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--forwarding-window"), pty.slavePath()});
    auto stopWindow = qScopeGuard([&window] {
        window.kill();
        window.waitForFinished(5000);
    });
    QDeadlineTimer ready(20000);
    while (!window.canReadLine() && window.state() != QProcess::NotRunning && !ready.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCOMPARE(window.readLine(), QByteArray("ready\n"));
    QCOMPARE(pty.read(3), line(3, true));

    std::vector<Child> children;
    auto reap = qScopeGuard([&children] { endChildren(children); });
    if (crowd >= 0) {
        g_crowd = Crowd(crowd);
        g_crowdConnections = endpoint::Holder::kMostPerProcess;
        const std::string path = QFile::encodeName(address).toStdString();
        for (int i = 0; i < endpoint::Holder::kMaxPeers / endpoint::Holder::kMostPerProcess; ++i) {
            children.push_back(spawn(&crowdPeer, path));
            QVERIFY(children.back().pid > 0);
        }
        QDeadlineTimer crowded(20000);
        int connections = 0;
        while (!crowded.hasExpired() && (connections < endpoint::Holder::kMaxPeers ||
                                         serving->peerCount() != endpoint::Holder::kMaxPeers)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            connections = 0;
            for (Child &child : children) {
                child.readReports();
                connections += child.connections;
            }
        }
        QCOMPARE(serving->peerCount(), endpoint::Holder::kMaxPeers);
    }
    if (endpointGone) {
        // The holder still serves the connections it has; nobody can make a new one.
        QVERIFY(QFile::rename(address, address + QStringLiteral(".away")));
    }
    window.write("go\n");
    QDeadlineTimer ended(20000);
    while (window.state() != QProcess::NotRunning && !ended.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        window.waitForFinished(5);
    }
    QCOMPARE(window.state(), QProcess::NotRunning);
    stopWindow.dismiss();
    const QByteArray said = window.readAllStandardError();
    QVERIFY2(window.exitStatus() == QProcess::CrashExit, said.constData());
    QCOMPARE(pty.read(6).toHex(' '), (line(1, false) + line(0, false)).toHex(' '));
    QVERIFY2(!said.contains("8010"), said.constData());
    QVERIFY(holder.sharing.isServing());
}

void TestHostilePeers::acceptWithoutDescriptorsIsSurvived()
{
    // The holder's process runs out of descriptors while idle peers keep connecting: it drops
    // the idle ones for room and goes on serving, and a requester that comes then is served.
    HOLDING_SIDE(pty, holder);
    const std::string address =
        QFile::encodeName(endpoint::endpointAddress(pty.slavePath())).toStdString();

    int crowdGo[2];
    int lateGo[2];
    QVERIFY(::pipe2(crowdGo, O_CLOEXEC) == 0 && ::pipe2(lateGo, O_CLOEXEC) == 0);
    g_crowd = Crowd::Idle;
    g_crowdConnections = 1;
    g_crowdGo = crowdGo[0];
    g_lateGo = lateGo[0];
    g_goWriters = {crowdGo[1], lateGo[1]};
    std::vector<Child> children;
    auto reap = qScopeGuard([&children] { endChildren(children); });
    constexpr int kCrowd = 24;
    for (int i = 0; i < kCrowd; ++i)
        children.push_back(spawn(&crowdPeer, address));
    Child late = spawn(&lateRequester, address);
    children.push_back(late);
    g_crowdGo = g_lateGo = -1;
    g_goWriters = {-1, -1};
    ::close(crowdGo[0]);
    ::close(lateGo[0]);
    for (const Child &child : children)
        QVERIFY(child.pid > 0);

    // Room for a few connections only, from now on.
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // New descriptors take the lowest free numbers: the limit leaves four of them.
    int limit = 0;
    for (int free = 0; free < 4; ++limit) {
        if (::fcntl(limit, F_GETFD) < 0)
            ++free;
    }
    const rlimit low{rlim_t(limit), before.rlim_max};
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto restore = qScopeGuard([&before] { ::setrlimit(RLIMIT_NOFILE, &before); });
    ::close(crowdGo[1]);
    QDeadlineTimer crowded(20000);
    int connections = 0;
    while (connections < kCrowd && !crowded.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        connections = 0;
        for (int i = 0; i < kCrowd; ++i) {
            children[std::size_t(i)].readReports();
            connections += children[std::size_t(i)].connections;
        }
    }
    QCOMPARE(connections, kCrowd);
    // The holder met the limit and kept serving, with room made by dropping idle peers.
    QTRY_VERIFY_WITH_TIMEOUT(holder.sharing.holder()->peerCount() < kCrowd, 5000);
    QVERIFY(holder.sharing.isServing());
    ::close(lateGo[1]);
    std::string answer;
    QDeadlineTimer answered(20000);
    while (answer.find('\n') == std::string::npos && !answered.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        char bytes[64];
        for (ssize_t got; (got = ::read(late.report, bytes, sizeof bytes)) > 0;)
            answer.append(bytes, std::size_t(got));
    }
    restore.dismiss();
    ::setrlimit(RLIMIT_NOFILE, &before);
    QCOMPARE(QByteArray::fromStdString(answer), QByteArray("ok\n"));
    QCOMPARE(pty.read(3), line(3, true));
    QVERIFY(holder.sharing.isServing());
}

void TestHostilePeers::soak()
{
    Pty pty;
    QVERIFY(pty.isValid());
    Side holder(pty.slavePath());
    holder.click(kClickRelayA);
    QCOMPARE(pty.read(3), line(kClickRelayA, true));
    QVERIFY(holder.sharing.isServing());
    const endpoint::Holder *served = holder.sharing.holder();
    const std::string address =
        QFile::encodeName(endpoint::endpointAddress(pty.slavePath())).toStdString();

    // Children first, while this process has no thread of the test's own. Slot holders fill
    // the holder up to its limits with watchers, idle and slow connections.
    std::vector<Child> children;
    for (const auto peer : {&floodPeer, &slowPeer, &garbagePeer, &vanishingPeer, &stallingPeer})
        children.push_back(spawn(peer, address));
    for (int i = 0; i < kSlotHolders; ++i)
        children.push_back(spawn(&slotHolderPeer, address));
    const auto killChildren = [&children] { endChildren(children); };
    auto reap = qScopeGuard(killChildren);
    for (const Child &child : children)
        QVERIFY(child.pid > 0);
    Child &flooder = children[0];
    Child &staller = children[4];

    Requester requester;
    requester.address = address;
    std::thread requesterThread([&requester] { requester.run(); });
    auto join = qScopeGuard([&] {
        requester.stop = true;
        QDeadlineTimer deadline(30000);
        while (!requester.done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        requesterThread.join();
    });

    // tervalo-switch calls one after the other on the requester's relay. A call that exits 0
    // put its line on the board once; one that says 8041 may have; any other failure did not.
    struct SwitchLoop
    {
        QProcess process;
        bool on = false;
        bool stopping = false;
        bool done = false;
        std::array<int, 2> ok{}, unknown{}, failed{};
    } calls;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), holder.config.path());
    calls.process.setProcessEnvironment(environment);
    calls.process.setStandardOutputFile(QProcess::nullDevice());
    const auto nextCall = [&calls] {
        calls.on = !calls.on;
        calls.process.start(QStringLiteral(SWITCH_BINARY),
                            {QStringLiteral("--port"), QString::number(kPort),
                             QStringLiteral("--wait"), QStringLiteral("2"),
                             QString::number(kRequesterRelay),
                             calls.on ? QStringLiteral("on") : QStringLiteral("off")});
    };
    QObject::connect(&calls.process, &QProcess::finished, &calls.process,
                     [&calls, &nextCall](int code, QProcess::ExitStatus status) {
                         const QByteArray said = calls.process.readAllStandardError();
                         if (status == QProcess::NormalExit && code == 0)
                             ++calls.ok[calls.on];
                         else if (said.contains("8041"))
                             ++calls.unknown[calls.on];
                         else
                             ++calls.failed[calls.on];
                         if (calls.stopping)
                             calls.done = true;
                         else
                             QMetaObject::invokeMethod(&calls.process, nextCall,
                                                       Qt::QueuedConnection);
                     });
    nextCall();
    auto stopCalls = qScopeGuard([&calls] {
        calls.stopping = true;
        calls.process.kill();
        calls.process.waitForFinished(5000);
    });

    // A window of its own that sends its clicks on the requester's relay through the holder,
    // with the requester a window uses, one click at a time: its outcomes, as the window tells
    // them (a click that went out shows no fault; 8041 is "not known").
    Side window(pty.slavePath());
    struct WindowClicks
    {
        bool pending = false;
        bool on = false;
        std::size_t faultsBefore = 0;
        std::array<int, 2> ok{}, unknown{}, failed{};
    } windowClicks;
    const auto windowTurn = [&window, &windowClicks] {
        if (windowClicks.pending) {
            if (window.sharing.isForwarding())
                return;
            windowClicks.pending = false;
            const bool on = windowClicks.on;
            if (window.panel.faults.size() == windowClicks.faultsBefore)
                ++windowClicks.ok[on];
            else if (window.panel.faults.back().number == errc::OutcomeUnknown)
                ++windowClicks.unknown[on];
            else
                ++windowClicks.failed[on];
            return;
        }
        windowClicks.on = window.control.marker(kRequesterRelay - 1) != QLatin1String("1");
        windowClicks.faultsBefore = window.panel.faults.size();
        windowClicks.pending = true;
        window.sharing.holdRequests();
        window.control.Releu_Click(std::int16_t(kRequesterRelay - 1));
        window.sharing.releaseRequests();
        window.sharing.sync();
    };

    QByteArray wire;
    std::map<std::pair<int, bool>, int> clicked;
    const std::size_t faultsBefore = holder.panel.faults.size();
    const int perPeerBound = endpoint::Holder::kPeerQueue + int(endpoint::kMaxLineLength) / 2;
    int mostWaiting = 0;
    int mostPeers = 0;
    int boundBroken = 0;
    int leavers = 0;
    const auto sample = [&] {
        const int waiting = served->linesWaiting();
        mostWaiting = std::max(mostWaiting, waiting);
        mostPeers = std::max(mostPeers, served->peerCount());
        if (waiting > served->peerCount() * perPeerBound ||
            waiting > endpoint::Holder::kMaxPeers * 2 * endpoint::Holder::kPeerQueue)
            ++boundBroken;
    };

    QElapsedTimer clock;
    clock.start();
    qint64 lastClick = 0, lastStall = 0, lastHold = 0, lastLeaver = 0, lastWindow = 0;
    bool stalled = false;
    const auto soaking = [&] {
        flooder.readReports();
        return clock.elapsed() < kSoakMs ||
               (flooder.connections < 2 && clock.elapsed() < kLongestSoakMs);
    };
    for (int round = 0; soaking(); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        sample();
        wire += pty.readAvailable();
        const qint64 now = clock.elapsed();
        if (now - lastClick >= 3) {
            // The holder's own click, and the line it leaves on the board.
            const int relay = round % 2 == 0 ? kClickRelayA : kClickRelayB;
            holder.click(relay);
            ++clicked[{relay, holder.panel.shown[std::size_t(relay - 1)] == 1}];
            lastClick = now;
        }
        if (now - lastWindow >= 20) {
            windowTurn();
            lastWindow = now;
        }
        if (now - lastStall >= 150) {
            ::kill(staller.pid, stalled ? SIGCONT : SIGSTOP);
            stalled = !stalled;
            lastStall = now;
        }
        if (now - lastHold >= 700) {
            // The holder's own action waits a while (a message box): deadlines pass meanwhile.
            holder.sharing.holdRequests();
            QDeadlineTimer held(60);
            while (!held.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
                sample();
                wire += pty.readAvailable();
            }
            holder.sharing.releaseRequests();
            lastHold = clock.elapsed();
        }
        if (now - lastLeaver >= 100) {
            // More lines than a peer's queue, and gone before the first one's turn.
            const int fd = connectTo(address, SOCK_NONBLOCK);
            if (fd >= 0) {
                std::string lines;
                for (int i = 0; i < 3 * endpoint::Holder::kPeerQueue; ++i)
                    lines += "relay " + std::to_string(kNeverRelay) + " on\n";
                (void)sendAll(fd, lines);
                ::close(fd);
                ++leavers;
            }
            lastLeaver = now;
        }
    }
    ::kill(staller.pid, SIGCONT);
    calls.stopping = true;
    QDeadlineTimer callsDeadline(30000);
    while (!calls.done && !callsDeadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        wire += pty.readAvailable();
    }
    QVERIFY2(calls.done, "the last tervalo-switch call did not end");
    QDeadlineTimer windowDeadline(30000);
    while (windowClicks.pending && !windowDeadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        wire += pty.readAvailable();
        windowTurn();
    }
    QVERIFY2(!windowClicks.pending, "the window's last click was never answered");
    stopCalls.dismiss();
    join.dismiss();
    requester.stop = true;
    QDeadlineTimer requesterDeadline(30000);
    while (!requester.done && !requesterDeadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        wire += pty.readAvailable();
    }
    requesterThread.join();
    QVERIFY2(requester.done, "the requester's last line was never answered");
    reap.dismiss();
    killChildren();
    // Whatever the peers left waiting is written or dropped; then the board falls quiet.
    QDeadlineTimer drain(20000);
    for (qsizetype before = -1; before != wire.size() && !drain.hasExpired();) {
        before = wire.size();
        settle(150);
        wire += pty.read(1, 150);
        sample();
    }
    QVERIFY(!drain.hasExpired());

    // Every byte on the board belongs to a whole line.
    QCOMPARE(wire.size() % 3, 0);
    std::map<std::pair<int, bool>, int> onBoard;
    for (qsizetype at = 0; at < wire.size(); at += 3) {
        const auto b0 = quint8(wire[at]), b1 = quint8(wire[at + 1]), b2 = quint8(wire[at + 2]);
        QVERIFY2(b0 == 255 && b1 <= 8 && b2 <= 1,
                 QByteArray::number(at) + ": " + wire.mid(at, 3).toHex(' '));
        ++onBoard[{b1, b2 == 1}];
    }
    const auto board = [&onBoard](int relay, bool on) { return onBoard[{relay, on}]; };
    const auto clicks = [&clicked](int relay, bool on) { return clicked[{relay, on}]; };
    const std::array<int, 2> refused = requester.refused;
    const std::array<int, 2> ok = requester.ok;
    qInfo("board %lld lines; requester ok %d, refused %d (no taken %d); tervalo-switch ok %d, "
          "failed %d, unknown %d; window ok %d, failed %d, unknown %d; clicks %d; most lines "
          "waiting %d; most connections %d; flooder connected %d times, staller %d; leavers %d",
          wire.size() / 3, ok[0] + ok[1], refused[0] + refused[1], requester.untaken,
          calls.ok[0] + calls.ok[1], calls.failed[0] + calls.failed[1],
          calls.unknown[0] + calls.unknown[1], windowClicks.ok[0] + windowClicks.ok[1],
          windowClicks.failed[0] + windowClicks.failed[1],
          windowClicks.unknown[0] + windowClicks.unknown[1],
          clicks(kClickRelayA, true) + clicks(kClickRelayA, false) + clicks(kClickRelayB, true) +
              clicks(kClickRelayB, false),
          mostWaiting, mostPeers, flooder.connections, staller.connections, leavers);

    QCOMPARE(requester.lost, 0);
    QVERIFY2(requester.otherAnswers == 0, requester.lastOther.c_str());
    QCOMPARE(requester.untaken, 0);
    // Exactly their "ok" lines went out, the window's among them, and none they were told were
    // not sent (a call or click that could not know leaves room for its line).
    for (const bool on : {false, true}) {
        const int least = ok[on] + calls.ok[on] + windowClicks.ok[on];
        const int unknown = calls.unknown[on] + windowClicks.unknown[on];
        QVERIFY2(board(kRequesterRelay, on) >= least &&
                     board(kRequesterRelay, on) <= least + unknown,
                 qPrintable(QStringLiteral("relay %1 %2: %3 lines on the board, %4 ok, %5 unknown")
                                .arg(kRequesterRelay)
                                .arg(on ? QStringLiteral("on") : QStringLiteral("off"))
                                .arg(board(kRequesterRelay, on))
                                .arg(least)
                                .arg(unknown)));
    }
    QVERIFY(calls.ok[0] + calls.ok[1] > 0);
    QVERIFY(windowClicks.ok[0] > 0 && windowClicks.ok[1] > 0);
    // The soak reached both outcomes, or it proved little.
    QVERIFY(ok[0] + ok[1] > 0);
    QVERIFY(refused[0] + refused[1] > 0);
    // Lines of peers that left before their turn never went out.
    QVERIFY(leavers > 0);
    QCOMPARE(board(kNeverRelay, true), 0);
    // The holder's own clicks went out, each once.
    QCOMPARE(holder.panel.faults.size(), faultsBefore);
    for (const int relay : {kClickRelayA, kClickRelayB}) {
        for (const bool on : {false, true})
            QCOMPARE(board(relay, on), clicks(relay, on));
    }
    // Queues stayed within their bound, and the peer that never read was dropped.
    QVERIFY2(boundBroken == 0, QByteArray::number(mostWaiting).constData());
    // The holder was full, and made room, while every line above was answered truly.
    QCOMPARE(mostPeers, endpoint::Holder::kMaxPeers);
    QVERIFY(flooder.connections > 1);
    for (const Child &child : children)
        QVERIFY(child.connections > 0);
    QVERIFY(board(kFloodRelay, true) > 0);

    // The holder still serves a newcomer.
    QVERIFY(holder.sharing.isServing());
    Peer next(pty.slavePath());
    QVERIFY(next.isConnected());
    next.socket.write("relay 8 on\n");
    QCOMPARE(next.lines(1), QList<QByteArray>{"ok"});
    QCOMPARE(pty.read(3), line(kRequesterRelay, true));
}

// The forwarding window of fatalSignalWhileForwarding: a window's relay control and sharing on
// port 5 mapped to `device`, with the last switch-off kept as the window keeps it. It switches
// relay 3 through the holder, says "ready", and faults once told to (a byte on its input).
int runForwardingWindow(int argc, char *argv[], const char *device)
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    ExitSwitchOff exitSwitchOff;
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    Side window(QString::fromLocal8Bit(device));
    window.onHolderAddress = [&](const QString &address) {
        (void)exitSwitchOff.setHolderAddress(address);
    };
    window.onHolderConnection = [&](qintptr descriptor, int owed) {
        exitSwitchOff.setHolderConnection(descriptor, owed);
    };
    window.click(3);
    if (window.panel.shown[2] != 1 || !window.panel.faults.empty())
        return 3;
    (void)!::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 5) > 0)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ::raise(SIGSEGV);
    return 4;
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--forwarding-window") == 0)
        return runForwardingWindow(argc, argv, argv[2]);
    QCoreApplication app(argc, argv);
    TestHostilePeers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hostile_peers.moc"
