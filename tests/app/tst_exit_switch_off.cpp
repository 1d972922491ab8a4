// SPDX-License-Identifier: MIT
// The last switch-off on its own: against the window's lines written at the same time on another
// thread (only whole lines reach the board), to the program holding the device when the window
// sent its lines there (a plain socket listener of the test's own stands in for it), and from a
// fatal fault of the program's own (this binary started again, faulting for real), after which
// the program still dies of that signal.
#include "exit_switch_off.h"
#include "keeper.h"
#include "node_mode.h"
#include "open_watch.h"
#include "relay_rig.h"
#include "usb_fixture.h"
#ifdef TERVALO_TEST_MODBUS_BOARD
#include "modbus_board_rig.h"
#endif

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace tervalo;

namespace {

constexpr int kWaitMs = 20000;
const QByteArray kOffLines = QByteArray::fromHex("ff0100ff0000");
const QByteArray kRelay3On = QByteArray::fromHex("ff0301");

// Collects what reaches the master side on a thread of its own, so that writers never wait for
// room while the test's own thread is busy writing.
class Collector
{
public:
    explicit Collector(int master) : m_thread([this, master] { run(master); }) {}
    ~Collector() { stop(); }
    QByteArray stop()
    {
        if (m_thread.joinable()) {
            m_stop.store(true);
            m_thread.join();
        }
        return m_data;
    }

private:
    void run(int master)
    {
        char buffer[4096];
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            const int got = ::poll(&ready, 1, 20);
            if (got > 0) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) {
                    m_data.append(buffer, n);
                    continue;
                }
            }
            if (m_stop.load() && got == 0)
                return;
        }
    }
    QByteArray m_data;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Collects what is written to standard error while it lives.
class ErrorCapture
{
public:
    ErrorCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        if (m_file.open())
            ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~ErrorCapture() { restore(); }
    QString text()
    {
        restore();
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll());
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// The lines a holder was sent, each with its deadline taken off. A line without one, or with
// one that is not in the few seconds after `sentAfter` (the monotonic clock in milliseconds,
// as the holder reads it), is kept whole: the comparison then shows it.
QByteArray withoutDeadlines(const QByteArray &lines, qint64 sentAfter)
{
    QByteArray plain;
    for (const QByteArray &line : lines.split('\n')) {
        if (line.isEmpty())
            continue;
        const qsizetype at = line.indexOf(" until ");
        bool number = false;
        const qint64 until = at < 0 ? 0 : line.mid(at + 7).toLongLong(&number);
        const bool plausible = number && until > sentAfter && until <= sentAfter + 60000;
        plain += (plausible ? line.left(at) : line) + '\n';
    }
    return plain;
}

// A holder of the device as far as the socket goes: listens at a path in a folder of the test's
// own and, on a thread of its own, takes one connection and answers each line as told.
class Listener
{
public:
    enum Mode
    {
        AnswerOk,
        AnswerError,
        NeverAnswer,
        NeverAccept
    };

    Listener(const QString &path, Mode mode) : m_mode(mode)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        if (mode != NeverAccept)
            m_thread = std::thread([this] { serve(); });
    }
    ~Listener()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0; }

    // What the peer sent, once it has closed (or at once when nothing is ever accepted).
    QByteArray received()
    {
        if (m_mode == NeverAccept) {
            const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer < 0)
                return {};
            readAll(peer, nullptr);
            ::close(peer);
            return m_received;
        }
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    int connections() const { return m_connections.load(); }

private:
    void serve()
    {
        while (!m_stop.load()) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            ++m_connections;
            readAll(peer, [this, peer] {
                if (m_mode == AnswerOk)
                    (void)::send(peer, "ok\n", 3, MSG_NOSIGNAL);
                else if (m_mode == AnswerError)
                    (void)::send(peer, "error 8018 Port 5: refused\n", 27, MSG_NOSIGNAL);
            });
            ::close(peer);
        }
    }
    // Reads until the peer closes (or nothing comes for a while), answering each whole line.
    template <typename Answer> void readAll(int peer, Answer answer)
    {
        char buffer[512];
        for (;;) {
            pollfd ready{peer, POLLIN, 0};
            if (::poll(&ready, 1, kWaitMs) <= 0)
                return;
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n; ++i) {
                m_received += buffer[i];
                if constexpr (!std::is_same_v<Answer, std::nullptr_t>) {
                    if (buffer[i] == '\n')
                        answer();
                }
            }
        }
    }

    Mode m_mode;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    QByteArray m_received;
};

// The child's side of a fault: the port opened on the mapped device, relay 3 switched on, then
// the fault asked for. Never returns when the fault does its work.
// Deeper than any stack: the compiler cannot know that it never stops.
volatile long g_depthLimit = std::numeric_limits<long>::max();

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] int recurse(volatile char *previous,
                                                                        long depth)
{
    volatile char frame[512];
    frame[0] = previous ? previous[0] : 1;
    if (depth >= g_depthLimit)
        return frame[0];
    return recurse(frame, depth + 1) + frame[1];
}

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] int fault(const char *kind)
{
    if (std::strcmp(kind, "null") == 0) {
        volatile int *nowhere = nullptr;
        return *nowhere;
    }
    if (std::strcmp(kind, "stack") == 0)
        return recurse(nullptr, 0);
    if (std::strcmp(kind, "abort") == 0)
        std::abort();
    if (std::strcmp(kind, "divide") == 0) {
        volatile int zero = 0;
        volatile int one = 1;
        return one / zero;
    }
    if (std::strcmp(kind, "trap") == 0)
        __builtin_trap();
    if (std::strcmp(kind, "bus") == 0) {
        // A mapping past the end of an empty file.
        char name[] = "/tmp/tervalo-bus-XXXXXX";
        const int fd = ::mkstemp(name);
        ::unlink(name);
        auto *memory = static_cast<volatile char *>(
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        return memory[0];
    }
    if (std::strcmp(kind, "kill") == 0)
        ::kill(::getpid(), SIGSEGV);
    return 0;
}

int runFaultingChild(const char *configPath, const char *kind)
{
    // A core file of each case would only fill the folder.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ExitSwitchOff exitSwitchOff;
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    MSComm comm(PortMap(configPath, "/nonexistent-tervalo-dev"));
    comm.setTrace(&exitSwitchOff.trace());
    if (comm.setCommPort(5) || comm.setPortOpen(true))
        return 3;
    if (std::strcmp(kind, "inside") == 0) {
        // Relay 3's on line as the window writes it; the fault comes inside it (the preloaded
        // shim raises it at a byte of it).
        RecordingPanel panel;
        PortSession session(comm, panel);
        const std::array<std::uint8_t, 3> line{0xff, 0x03, 0x01};
        (void)session.writeLine(line, PortSession::LinePolicy::StopAtFailure, true);
        return 7;
    }
    if (std::strcmp(kind, "pending-on") == 0) {
        // A power cycle of relay 3 kept by the window's keeper: off now, on again in a minute.
        // The fault comes while its on half is pending.
        int argc = 1;
        char name[] = "tst_exit_switch_off";
        char *argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        keeper::Keeper kept([&comm](const endpoint::SwitchLine &line) -> Fault {
            for (const std::uint8_t byte : line.bytes) {
                if (const Fault failed = comm.setOutput(byte))
                    return failed;
            }
            return std::nullopt;
        });
        if (kept.submitAndWait({endpoint::SwitchLine::shipped(3, false), 60000}).result ||
            !kept.keeping(3).onInMs)
            return 8;
        return fault("abort") == 12345 ? 5 : 6;
    }
    for (const std::uint8_t byte : {0xff, 0x03, 0x01}) {
        if (comm.setOutput(byte))
            return 4;
    }
    return fault(kind) == 12345 ? 5 : 6;
}

// Starts this binary again; its wait status.
int runChild(const QStringList &arguments)
{
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    std::vector<QByteArray> kept;
    std::vector<char *> argv{const_cast<char *>(self.constData())};
    for (const QString &argument : arguments) {
        kept.push_back(argument.toLocal8Bit());
    }
    for (QByteArray &argument : kept)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.constData(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // The child's own limit: the last switch-off is bounded, and so is a fault's end.
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        QTest::qSleep(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

} // namespace

class TestExitSwitchOff : public QObject
{
    Q_OBJECT
private slots:
    void wholeLinesWhileTheWindowWrites();
    void cutLineCompletedFirst_data();
    void cutLineCompletedFirst();
    void sentToTheHolder_data();
    void sentToTheHolder();
    void boardKinds_data();
    void boardKinds();
    void holderAndPort_data();
    void holderAndPort();
    void keptConnection_data();
    void keptConnection();
    void fatalFault_data();
    void fatalFault();
    void pendingOnHalfNeverWritten();
    void everyRelayOfAModbusBoard_data();
    void everyRelayOfAModbusBoard();
    void faultInsideTheWindowsLine_data();
    void faultInsideTheWindowsLine();
    void nodeLookedAtBeforeOpening_data();
    void nodeLookedAtBeforeOpening();
};

void TestExitSwitchOff::wholeLinesWhileTheWindowWrites()
{
    // The window writes lines back to back on this thread; the last switch-off starts on another
    // one meanwhile (as the Wayland platform's reading thread ends the program). Whatever the
    // timing, the board gets whole lines only, and the off lines last.
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        ExitSwitchOff exitSwitchOff; // outlives the port control that traces into it
        RelayRig rig;
        QVERIFY(rig.isValid());
        exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
        rig.comm.setTrace(&exitSwitchOff.trace());
        rig.session.OpenPort();
        QVERIFY(rig.comm.PortOpen());

        Collector collector(rig.pty.masterHandle());
        std::atomic<bool> go{false};
        std::atomic<bool> finished{false};
        std::thread ending([&] {
            while (!go.load())
                std::this_thread::yield();
            ExitSwitchOff::runAtExit();
            finished.store(true);
        });
        int written = 0;
        int refused = 0;
        while (!finished.load()) {
            const std::array<std::uint8_t, 3> line{0xff, 0x03, 0x01};
            if (rig.session.writeLine(line, PortSession::LinePolicy::StopAtFailure, true))
                ++written;
            else
                ++refused;
            if (written == 20)
                go.store(true);
        }
        ending.join();
        // Nothing of the window's goes out once the last switch-off has begun.
        const std::array<std::uint8_t, 3> late{0xff, 0x04, 0x01};
        QVERIFY(!rig.session.writeLine(late, PortSession::LinePolicy::StopAtFailure, true));
        const QByteArray received = collector.stop();

        QCOMPARE(received.size() % 3, 0);
        QCOMPARE(received.size(), 3 * written + kOffLines.size());
        QVERIFY2(received.endsWith(kOffLines), received.right(12).toHex().constData());
        for (qsizetype at = 0; at + kOffLines.size() < received.size(); at += 3) {
            QVERIFY2(received.mid(at, 3) == kRelay3On,
                     qPrintable(QStringLiteral("round %1, byte %2: %3")
                                    .arg(round)
                                    .arg(at)
                                    .arg(QString::fromLatin1(received.mid(at, 9).toHex(' ')))));
        }
        QVERIFY(rig.panel.faults.empty()); // failures were not to be shown
        Q_UNUSED(refused);
    }
}

void TestExitSwitchOff::cutLineCompletedFirst_data()
{
    QTest::addColumn<int>("room"); // bytes of relay 3's on line the board took
    QTest::addColumn<bool>("outOfStep");
    QTest::addColumn<QByteArray>("received"); // by the board from the last switch-off
    QTest::newRow("cut after 1") << 1 << false << QByteArray::fromHex("0300") + kOffLines;
    QTest::newRow("cut after 2") << 2 << false << QByteArray::fromHex("00") + kOffLines;
    QTest::newRow("out of step") << 1 << true << QByteArray();
}

void TestExitSwitchOff::cutLineCompletedFirst()
{
    // A line the board stopped reading in the middle of is completed toward off before the off
    // lines, so that the board reads them in step; out of step, nothing is written.
    QFETCH(int, room);
    QFETCH(bool, outOfStep);
    QFETCH(QByteArray, received);
    ExitSwitchOff exitSwitchOff;
    RelayRig rig;
    QVERIFY(rig.isValid());
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    rig.comm.setTrace(&exitSwitchOff.trace());
    rig.session.OpenPort();
    const int filler = rig.pty.fillLeaving(room);
    QVERIFY(filler >= 0);
    const std::array<std::uint8_t, 3> line{0xff, 0x03, 0x01};
    QVERIFY(!rig.session.writeLine(line, PortSession::LinePolicy::StopAtFailure, true));
    QCOMPARE(rig.pty.read(filler + room).size(), filler + room);
    if (outOfStep) {
        QVERIFY(rig.pty.fillUp()); // the completion before the next line fails as well
        rig.session.OpenPort();
        QVERIFY(!rig.session.writeLine(line, PortSession::LinePolicy::StopAtFailure, true));
        rig.pty.drain();
    }
    Collector collector(rig.pty.masterHandle());
    ExitSwitchOff::runAtExit();
    QCOMPARE(collector.stop().toHex(), received.toHex());
}

void TestExitSwitchOff::sentToTheHolder_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("third");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("error"); // how each line on standard error starts
    QTest::addColumn<int>("errors");    // how many there are
    QTest::newRow("answered") << int(Listener::AnswerOk) << 0xff << 0x00
                              << QByteArray("relay 1 off 255 1 0\nall off 255 0 0\n") << QString()
                              << 0;
    QTest::newRow("edited off line")
        << int(Listener::AnswerOk) << 170 << 0x55
        << QByteArray("relay 1 off 170 1 85\nall off 170 0 85\n") << QString() << 0;
    QTest::newRow("refused by the holder")
        << int(Listener::AnswerError) << 0xff << 0x00
        << QByteArray("relay 1 off 255 1 0\nall off 255 0 0\n") << "8018 Port 5: refused" << 2;
    QTest::newRow("holder never answers")
        << int(Listener::NeverAnswer) << 0xff << 0x00
        << QByteArray("relay 1 off 255 1 0\nall off 255 0 0\n") << "8010 " << 1;
    QTest::newRow("holder never accepts")
        << int(Listener::NeverAccept) << 0xff << 0x00
        << QByteArray("relay 1 off 255 1 0\nall off 255 0 0\n") << "8010 " << 1;
}

void TestExitSwitchOff::sentToTheHolder()
{
    // A window that never opened the port itself: its lines went to the holder, and so do the
    // last ones, within the time given, whatever the holder does.
    QFETCH(int, mode);
    QFETCH(int, first);
    QFETCH(int, third);
    QFETCH(QByteArray, request);
    QFETCH(QString, error);
    QFETCH(int, errors);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.path() + QStringLiteral("/holder");
    Listener holder(path, Listener::Mode(mode));
    QVERIFY(holder.isValid());

    ExitSwitchOff exitSwitchOff;
    exitSwitchOff.setOffLine(std::uint8_t(first), std::uint8_t(third));
    QVERIFY(exitSwitchOff.setHolderAddress(path));
    ErrorCapture capture;
    const qint64 sentAfter = QDeadlineTimer::current().deadline();
    ExitSwitchOff::runAtExit();
    const QStringList lines = capture.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(withoutDeadlines(holder.received(), sentAfter), request);
    QCOMPARE(lines.size(), errors);
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith(error), qPrintable(line));
        if (error.startsWith(QStringLiteral("8010")))
            QVERIFY2(line.contains(path), qPrintable(line));
    }
}

void TestExitSwitchOff::boardKinds_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("room"); // bytes of relay 3's on frame the board took; 0: not cut
    QTest::addColumn<QByteArray>("received");
    const QByteArray a0Off = QByteArray::fromHex("a00100a1"
                                                 "a00100a1a00200a2a00300a3a00400a4"
                                                 "a00500a5a00600a6a00700a7a00800a8");
    QTest::newRow("a0: relay 1 off, then each relay off") << "a0" << 0 << a0Off;
    QTest::newRow("a0: a cut frame completed toward off first")
        << "a0" << 1 << QByteArray::fromHex("0300a3") + a0Off;
    QTest::newRow("a0: cut before its checksum") << "a0" << 3 << QByteArray::fromHex("a3") + a0Off;
    // One write of all coils: a second frame would go out while the board answers the first.
    QTest::newRow("modbus: all coils off")
        << "modbus" << 0 << QByteArray::fromHex("010f000000080100fe95");
    QTest::newRow("modbus at 17") << "modbus:17" << 0
                                  << QByteArray::fromHex("110f000000080100ff99");
}

void TestExitSwitchOff::boardKinds()
{
    QFETCH(QString, board);
    QFETCH(int, room);
    QFETCH(QByteArray, received);
    ExitSwitchOff exitSwitchOff;
    RelayRig rig;
    QVERIFY(rig.isValid());
    const auto kind = board::parseBoard(board.toStdString());
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    exitSwitchOff.setBoard(*kind);
    rig.session.setBoard(*kind);
    rig.comm.setTrace(&exitSwitchOff.trace());
    rig.session.OpenPort();
    QVERIFY(rig.comm.PortOpen());
    if (room > 0) {
        const int filler = rig.pty.fillLeaving(room);
        QVERIFY(filler >= 0);
        QVERIFY(!rig.session.switchRelays(3, true, {255, 3, 1}, 0, true).whole);
        QCOMPARE(rig.pty.read(filler + room).size(), filler + room);
    }
    Collector collector(rig.pty.masterHandle());
    ExitSwitchOff::runAtExit();
    QCOMPARE(collector.stop().toHex(), received.toHex());

    // Through a holder, the lines name the relays alone: the holder frames them for its board.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.path() + QStringLiteral("/holder");
    Listener holder(path, Listener::AnswerOk);
    QVERIFY(holder.isValid());
    ExitSwitchOff forwarding;
    forwarding.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    forwarding.setBoard(*kind);
    QVERIFY(forwarding.setHolderAddress(path));
    const qint64 sentAfter = QDeadlineTimer::current().deadline();
    ExitSwitchOff::runAtExit();
    QCOMPARE(withoutDeadlines(holder.received(), sentAfter), QByteArray("relay 1 off\nall off\n"));
}

void TestExitSwitchOff::holderAndPort_data()
{
    QTest::addColumn<QString>("port");     // "open", "closed" (opened once before) or "never"
    QTest::addColumn<QString>("holder");   // "listening", "gone" or "cleared"
    QTest::addColumn<bool>("toHolder");    // the off lines went to the holder
    QTest::addColumn<QByteArray>("board"); // what reached the device
    QTest::newRow("own port open: the port, not the holder") << "open"
                                                             << "listening" << false << kOffLines;
    QTest::newRow("holder gone, port opened before: the device again")
        << "closed"
        << "gone" << false << kOffLines;
    QTest::newRow("holder gone, port never opened: nothing") << "never"
                                                             << "gone" << false << QByteArray();
    QTest::newRow("holder cleared: nothing") << "never"
                                             << "cleared" << false << QByteArray();
    QTest::newRow("port closed, holder there: the holder") << "closed"
                                                           << "listening" << true << QByteArray();
}

void TestExitSwitchOff::holderAndPort()
{
    QFETCH(QString, port);
    QFETCH(QString, holder);
    QFETCH(bool, toHolder);
    QFETCH(QByteArray, board);
    ExitSwitchOff exitSwitchOff; // outlives the port control that traces into it
    RelayRig rig;
    QVERIFY(rig.isValid());
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    rig.comm.setTrace(&exitSwitchOff.trace());
    if (port != QStringLiteral("never")) {
        rig.session.OpenPort();
        QVERIFY(rig.comm.PortOpen());
        if (port == QStringLiteral("closed"))
            rig.session.cmdClose_Click();
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.path() + QStringLiteral("/holder");
    std::optional<Listener> listener;
    if (holder != QStringLiteral("gone")) {
        listener.emplace(path, Listener::AnswerOk);
        QVERIFY(listener->isValid());
    }
    QVERIFY(exitSwitchOff.setHolderAddress(path));
    if (holder == QStringLiteral("cleared"))
        exitSwitchOff.clearHolderAddress();

    ErrorCapture errors;
    const qint64 sentAfter = QDeadlineTimer::current().deadline();
    ExitSwitchOff::runAtExit();
    QCOMPARE(errors.text(), QString());
    QCOMPARE(rig.pty.read(board.size(), board.isEmpty() ? 100 : 2000), board);
    if (listener) {
        QCOMPARE(withoutDeadlines(listener->received(), sentAfter),
                 toHolder ? QByteArray("relay 1 off 255 1 0\nall off 255 0 0\n") : QByteArray());
        QCOMPARE(listener->connections(), toHolder ? 1 : 0);
    }
}

void TestExitSwitchOff::keptConnection_data()
{
    QTest::addColumn<int>("owed");           // answers the holder owes on it for earlier lines
    QTest::addColumn<QByteArray>("said");    // what the holder says once the lines are in
    QTest::addColumn<bool>("closes");        // and then it ends the connection
    QTest::addColumn<QStringList>("errors"); // how each line on standard error starts
    // The window's watch and a line of its own are answered first: passed over, not said.
    QTest::newRow("owed answers passed over")
        << 2
        << QByteArray("state on off off off off off off off\nok\nerror 8040 late\n"
                      "switched relay 4 on 255 4 1\ntaken\nok\ntaken\nok\n")
        << false << QStringList();
    QTest::newRow("its own error said")
        << 1 << QByteArray("ok\ntaken\nok\ntaken\nerror 8018 Port 5: refused\n") << false
        << QStringList{"8018 Port 5: refused"};
    // A holder that refuses answers the first line and disconnects: said as it is.
    QTest::newRow("refused, then disconnected")
        << 0 << QByteArray("error 8042 The program that holds the device serves too many\n") << true
        << QStringList{"8042 The program", "8010 "};
    QTest::newRow("silent") << 0 << QByteArray("taken\n") << false << QStringList{"8010 "};
}

void TestExitSwitchOff::keptConnection()
{
    // The window keeps a connection to the holder (its watch): the last switch-off sends its
    // lines there, with no new connection, and tells the answers to its own lines from those
    // owed to the window's earlier ones.
    QFETCH(int, owed);
    QFETCH(QByteArray, said);
    QFETCH(bool, closes);
    QFETCH(QStringList, errors);
    int ends[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int kept = ends[0];
    const int holderEnd = ends[1];
    // No endpoint at the address: a new connection would find nobody.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QByteArray received;
    std::thread holder([&] {
        // The two lines, then what the case says, then (maybe) the end.
        char buffer[512];
        while (received.count('\n') < 2) {
            pollfd ready{holderEnd, POLLIN, 0};
            if (::poll(&ready, 1, kWaitMs) <= 0)
                break;
            const ssize_t n = ::read(holderEnd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, n);
        }
        (void)::send(holderEnd, said.constData(), std::size_t(said.size()), MSG_NOSIGNAL);
        if (closes)
            ::shutdown(holderEnd, SHUT_RDWR);
    });
    ExitSwitchOff exitSwitchOff;
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    QVERIFY(exitSwitchOff.setHolderAddress(folder.path() + QStringLiteral("/holder")));
    exitSwitchOff.setHolderConnection(kept, owed);
    ErrorCapture capture;
    const qint64 sentAfter = QDeadlineTimer::current().deadline();
    ExitSwitchOff::runAtExit();
    holder.join();
    ::close(kept);
    ::close(holderEnd);
    QCOMPARE(withoutDeadlines(received, sentAfter),
             QByteArray("relay 1 off 255 1 0\nall off 255 0 0\n"));
    const QStringList lines = capture.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), errors.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(errors[i]), qPrintable(lines[i]));
}

void TestExitSwitchOff::fatalFault_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("signal");
    QTest::newRow("null pointer: SIGSEGV") << "null" << SIGSEGV;
    QTest::newRow("stack overflow: SIGSEGV") << "stack" << SIGSEGV;
    QTest::newRow("abort: SIGABRT") << "abort" << SIGABRT;
    QTest::newRow("integer division by zero: SIGFPE") << "divide" << SIGFPE;
    QTest::newRow("trap: SIGILL") << "trap" << SIGILL;
    QTest::newRow("mapping past a file's end: SIGBUS") << "bus" << SIGBUS;
    QTest::newRow("SIGSEGV sent") << "kill" << SIGSEGV;
}

void TestExitSwitchOff::fatalFault()
{
    QFETCH(QString, kind);
    QFETCH(int, signal);
    ConfigDir config;
    Pty pty;
    QVERIFY(config.isValid() && pty.isValid());
    QVERIFY(config.mapPort(5, pty.slavePath()));
    const int status = runChild({QStringLiteral("--fault"), config.path(), kind});
    QVERIFY2(status != -1, "the faulting program did not end");
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == signal,
             qPrintable(QStringLiteral("status %1").arg(status, 0, 16)));
    QCOMPARE(pty.read(kRelay3On.size() + kOffLines.size()), kRelay3On + kOffLines);
}

// A fault while the window's keeper has an "on" half pending: the last switch-off writes its
// offs and nothing else, the "on" never.
void TestExitSwitchOff::pendingOnHalfNeverWritten()
{
    ConfigDir config;
    Pty pty;
    QVERIFY(config.isValid() && pty.isValid());
    QVERIFY(config.mapPort(5, pty.slavePath()));
    const int status = runChild({QStringLiteral("--fault"), config.path(), "pending-on"});
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT,
             qPrintable(QStringLiteral("status %1").arg(status, 0, 16)));
    const QByteArray relay3Off = QByteArray::fromHex("ff0300");
    QCOMPARE(pty.read(relay3Off.size() + kOffLines.size()), relay3Off + kOffLines);
    QCOMPARE(pty.read(1, 200), QByteArray());
}

void TestExitSwitchOff::everyRelayOfAModbusBoard_data()
{
    QTest::addColumn<QString>("board");      // as chosen
    QTest::addColumn<QStringList>("played"); // the libmodbus board's options
    QTest::addColumn<QString>("allOn");      // its state after all on
    QTest::addColumn<QString>("allOff");
    // The read at opening gets no answer: the board's size is not known, and its relays are
    // switched on one by one.
    QTest::addColumn<bool>("notRead");
    QTest::addColumn<bool>("lostFirst"); // the answer to the switch-off's first frame is lost
    QTest::newRow("four coils, chosen as eight: found at opening")
        << "modbus" << QStringList{"--coils", "4"} << "coils 1111"
        << "coils 0000" << false << false;
    QTest::newRow("four coils, chosen so")
        << "modbus:1:4" << QStringList{"--coils", "4"} << "coils 1111"
        << "coils 0000" << false << false;
    // Its write of eight coils is refused (exception 2): each relay goes off on its own.
    QTest::newRow("four coils, chosen as eight: never read")
        << "modbus" << QStringList{"--coils", "4"} << "coils 1111"
        << "coils 0000" << true << false;
    QTest::newRow("eight coils") << "modbus" << QStringList{} << "coils 11111111"
                                 << "coils 00000000" << false << false;
    QTest::newRow("one coil") << "modbus" << QStringList{"--coils", "1"} << "coils 1"
                              << "coils 0" << false << false;
    // Driven as an eight-relay board: coils 9 to 16 are never written.
    QTest::newRow("sixteen coils")
        << "modbus" << QStringList{"--coils", "16"} << "coils 1111111100000000"
        << "coils 0000000000000000" << false << false;
    QTest::newRow("register board")
        << "modbus-reg" << QStringList{"--registers"} << "registers 11111111"
        << "registers 00000000" << false << false;
    QTest::newRow("register board of four, found at opening")
        << "modbus-reg" << QStringList{"--registers", "--coils", "4"} << "registers 1111"
        << "registers 0000" << false << false;
    // A slow board loses a frame that comes while it is busy answering the one before: each
    // frame waits for its answer, also after one that never came.
    QTest::newRow("register board, slow")
        << "modbus-reg" << QStringList{"--registers", "--delay", "300", "--busy-drops"}
        << "registers 11111111"
        << "registers 00000000" << false << false;
    QTest::newRow("register board, slow, the first answer lost")
        << "modbus-reg" << QStringList{"--registers", "--delay", "300", "--busy-drops"}
        << "registers 11111111"
        << "registers 00000000" << false << true;
}

// The last switch-off reaches every relay a Modbus board has, in frames it takes: a board nobody
// here wrote (libmodbus) keeps none on.
void TestExitSwitchOff::everyRelayOfAModbusBoard()
{
#ifndef TERVALO_TEST_MODBUS_BOARD
    QSKIP("built without libmodbus");
#else
    QFETCH(QString, board);
    QFETCH(QStringList, played);
    QFETCH(QString, allOn);
    QFETCH(QString, allOff);
    QFETCH(bool, notRead);
    QFETCH(bool, lostFirst);
    ModbusBoardRig modbus(played);
    QVERIFY(modbus.isValid());
    ExitSwitchOff exitSwitchOff;
    RelayRig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.config.mapPort(RelayRig::kPort, modbus.devicePath()));
    const auto kind = board::parseBoard(board.toStdString());
    QVERIFY(kind);
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    exitSwitchOff.setBoard(*kind);
    rig.session.setBoard(*kind);
    rig.session.setSizeFound([&](const board::Board &driven) { exitSwitchOff.setBoard(driven); });
    rig.comm.setTrace(&exitSwitchOff.trace());
    constexpr int kAnswerMs = 600;
    rig.session.setAnswerTime(kAnswerMs);
    exitSwitchOff.setAnswerTime(kAnswerMs);
    if (notRead)
        modbus.command(QStringLiteral("drop 1"));
    QCOMPARE(rig.session.readRelays().has_value(), !notRead); // the read at opening
    if (notRead) {
        for (int relay = 1; relay <= allOn.count(QLatin1Char('1')); ++relay)
            QVERIFY(rig.session
                        .switchRelays(std::uint8_t(relay), true, {255, std::uint8_t(relay), 1}, 0,
                                      false)
                        .whole);
    } else {
        QVERIFY2(rig.session.switchRelays(0, true, {255, 0, 1}, 0, false).whole,
                 rig.panel.faults.empty() ? "" : rig.panel.faults.back().description.c_str());
    }
    QVERIFY2(modbus.waitForState(allOn), qPrintable(modbus.state()));
    if (lostFirst)
        modbus.command(QStringLiteral("drop 1"));
    ExitSwitchOff::runAtExit();
    QVERIFY2(modbus.waitForState(allOff), qPrintable(modbus.state()));
#endif
}

void TestExitSwitchOff::faultInsideTheWindowsLine_data()
{
    QTest::addColumn<int>("byte"); // of relay 3's on line, at which SIGSEGV comes
    QTest::addColumn<QByteArray>("received");
    // The signal is held off while a byte is written and counted: the byte it came at still
    // goes out, and the rest of the same relay's off line completes the line.
    QTest::newRow("at the first byte") << 1 << QByteArray::fromHex("ff0300") + kOffLines;
    QTest::newRow("at the second byte") << 2 << QByteArray::fromHex("ff0300") + kOffLines;
    QTest::newRow("at the third byte") << 3 << kRelay3On + kOffLines;
}

void TestExitSwitchOff::faultInsideTheWindowsLine()
{
    // A fatal signal that stops the window in the middle of its own line: the board gets that
    // line completed toward off before the off lines, never half a line followed by them.
    QFETCH(int, byte);
    QFETCH(QByteArray, received);
    ConfigDir config;
    Pty pty;
    QVERIFY(config.isValid() && pty.isValid());
    QVERIFY(config.mapPort(5, pty.slavePath()));
    qputenv("TERVALO_FAULT_DEVICE", QFile::encodeName(pty.slavePath()));
    qputenv("TERVALO_FAULT_AT_BYTE", QByteArray::number(byte));
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    // The sanitizers' runtime need not come first for a preloaded test shim.
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    qputenv("LD_PRELOAD", WRITE_FAULT_SHIM);
    const int status =
        runChild({QStringLiteral("--fault"), config.path(), QStringLiteral("inside")});
    qunsetenv("LD_PRELOAD");
    qunsetenv("TERVALO_FAULT_DEVICE");
    qunsetenv("TERVALO_FAULT_AT_BYTE");
    if (asan.isEmpty())
        qunsetenv("ASAN_OPTIONS");
    else
        qputenv("ASAN_OPTIONS", asan);
    QVERIFY2(status != -1, "the faulting program did not end");
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV,
             qPrintable(QStringLiteral("status %1").arg(status, 0, 16)));
    QCOMPARE(pty.read(received.size()).toHex(' '), received.toHex(' '));
    QCOMPARE(pty.read(1, 200), QByteArray()); // and nothing after them
}

void TestExitSwitchOff::nodeLookedAtBeforeOpening_data()
{
    QTest::addColumn<bool>("usb");         // the tree takes the terminal for a USB adapter
    QTest::addColumn<bool>("modeChanged"); // its node's mode changed since the port was closed
    QTest::addColumn<bool>("written");     // the off lines reached it
    QTest::newRow("the same node") << false << false << true;
    // A pseudo-terminal made anew under its name differs by its node's change time alone: one
    // whose change time moved is not even opened (an opening alone raises a modem's DTR).
    QTest::newRow("a pseudo-terminal's node changed") << false << true << false;
    // udev gives a new adapter's node its mode after the kernel made it: the node stays.
    QTest::newRow("a USB adapter's node given another mode") << true << true << true;
}

// The port was closed with relays perhaps on: the last switch-off opens the device last opened
// again, but only the very node it was.
void TestExitSwitchOff::nodeLookedAtBeforeOpening()
{
    QFETCH(bool, usb);
    QFETCH(bool, modeChanged);
    QFETCH(bool, written);
    ExitSwitchOff exitSwitchOff;
    RelayRig rig;
    QVERIFY(rig.isValid());
    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    if (usb) {
        QVERIFY(plugUsbAdapter(sys.path().toStdString(),
                               QFileInfo(rig.pty.slavePath()).fileName().toStdString()));
        rig.comm.setSysRoot(sys.path().toStdString());
    }
    exitSwitchOff.setOffLine(std::uint8_t(0xff), std::uint8_t(0));
    rig.comm.setTrace(&exitSwitchOff.trace());
    rig.session.OpenPort();
    QVERIFY(rig.comm.PortOpen());
    QVERIFY(rig.comm.openIdentity() && rig.comm.openIdentity()->usb.has_value() == usb);
    rig.session.cmdClose_Click();
    if (modeChanged)
        QVERIFY(changeMode(rig.pty.slavePath()));
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());
    ErrorCapture errors;
    ExitSwitchOff::runAtExit();
    const QString said = errors.text();
    QCOMPARE(watch.openings() > 0, written);
    QCOMPARE(rig.pty.read(written ? kOffLines.size() : 1, written ? 2000 : 100),
             written ? kOffLines : QByteArray());
    QVERIFY2(said.contains(QStringLiteral("8060 ")) == !written, qPrintable(said));
}

int main(int argc, char *argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--fault") == 0)
        return runFaultingChild(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    TestExitSwitchOff test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_exit_switch_off.moc"
