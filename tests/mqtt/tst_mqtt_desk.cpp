// SPDX-License-Identifier: MIT
// The service and the desk share one board: tervalo-mqtt run as a user of its own in a group of
// its own serves the board in a shared folder, a tervalo-switch run as another user of that group
// switches through it, and everyone else is refused without a byte reaching the board. Real
// programs under throw-away user and group numbers (setpriv), a real Mosquitto, a pseudo-terminal
// board that only the group may open, as /dev/ttyUSB0 is dialout's.

#include "broker_rig.h"
#include "process_signal.h"
#include "pseudo_terminal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kPort = 5;
constexpr int kWaitMs = 15000;
const QString kBase = QStringLiteral("tervalo/rig/port5");
const QByteArray kSettings = "9600,N,8,1";

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray data;
    for (const int value : values)
        data.append(char(value));
    return data;
}

QString topic(const QString &rest)
{
    return kBase + QLatin1Char('/') + rest;
}

QByteArray path(const QString &text)
{
    return QFile::encodeName(text);
}

// User and group numbers nobody on this machine has: the bridge's, the desk's, a stranger's and
// a squatter's (each its own group), and the shared group.
struct Ids
{
    uid_t bridge = 0, desk = 0, stranger = 0, squatter = 0;
    gid_t shared = 0;

    static std::optional<Ids> free()
    {
        for (uid_t base = 40000 + uid_t(::getpid() % 4000) * 5; base < 60000; base += 5) {
            bool taken = false;
            for (uid_t id = base; id < base + 5; ++id)
                taken = taken || ::getpwuid(id) || ::getgrgid(gid_t(id));
            if (!taken)
                return Ids{base, base + 1, base + 2, base + 3, gid_t(base + 4)};
        }
        return std::nullopt;
    }
};

// Ends a program that is still running: asked first, so that it lets go of the board's lock
// file, which a program of a throw-away user would otherwise leave where the next one cannot
// remove it (the system's lock folder is sticky); killed only when it does not end.
void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
    }
}

struct Ran
{
    int status = -1;
    QByteArray out, err;
};

// A broker, a board only the shared group may open, a port map everyone may read, and a runtime
// folder of each user's own, all in one throw-away folder.
class DeskRig
{
public:
    DeskRig()
    {
        const auto found = Ids::free();
        if (!found || !m_dir.isValid() || !pty.isValid())
            return;
        ids = *found;
        const QString root = m_dir.path();
        // Others may pass through the rig's folder to what is theirs in it.
        bool ok = ::chmod(path(root).constData(), 0711) == 0;
        const QString ports = root + QStringLiteral("/config/Tervalo/ports");
        ok = ok && QDir().mkpath(ports) && QDir().mkpath(root + QStringLiteral("/none"));
        for (const QString &folder :
             {root + QStringLiteral("/config"), root + QStringLiteral("/config/Tervalo"), ports})
            ok = ok && ::chmod(path(folder).constData(), 0755) == 0;
        ok = ok && QFile::link(pty.slavePath(), ports + QStringLiteral("/COM%1").arg(kPort));
        // The board is the shared group's, as a serial adapter is dialout's.
        ok = ok && ::chown(path(pty.slavePath()).constData(), 0, ids.shared) == 0 &&
             ::chmod(path(pty.slavePath()).constData(), 0660) == 0;
        // The bridge must not inherit the board's side.
        ::fcntl(pty.masterHandle(), F_SETFD, FD_CLOEXEC);
        shared = root + QStringLiteral("/shared");
        // As the unit makes it: sticky, so that a member cannot replace the service's endpoint.
        ok = ok && ::mkdir(path(shared).constData(), 0770) == 0 &&
             ::chown(path(shared).constData(), ids.bridge, ids.shared) == 0 &&
             ::chmod(path(shared).constData(), 01770) == 0;
        // The system's lock folder, as /run/lock is: every user may make files there.
        lock = root + QStringLiteral("/lock");
        ok = ok && ::mkdir(path(lock).constData(), 0777) == 0 &&
             ::chmod(path(lock).constData(), 01777) == 0;
        for (const uid_t uid : {ids.bridge, ids.desk, ids.stranger, ids.squatter}) {
            const QString own = runtimeOf(uid);
            ok = ok && ::mkdir(path(own).constData(), 0700) == 0 &&
                 ::chown(path(own).constData(), uid, gid_t(-1)) == 0;
        }
        m_valid = ok && broker.start();
        if (m_valid)
            probe =
                std::make_unique<Probe>(broker.port(), QStringList{QStringLiteral("tervalo/#")});
    }
    ~DeskRig()
    {
        end(bridge);
        end(squatter);
    }

    bool isValid() const { return m_valid && probe && probe->isConnected(); }

    QString runtimeOf(uid_t uid) const { return m_dir.path() + QStringLiteral("/run-%1").arg(uid); }
    // The endpoint's name for the board, as every program makes it.
    QString endpoint() const
    {
        QString name = QFileInfo(pty.slavePath()).canonicalFilePath().mid(1);
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        return shared + QStringLiteral("/tervalo-") + name;
    }

    QProcessEnvironment environment(uid_t uid) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_dir.path() + QStringLiteral("/none"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeOf(uid));
        env.insert(QStringLiteral("HOME"), runtimeOf(uid));
        env.insert(QStringLiteral("TMPDIR"), runtimeOf(uid));
        env.insert(QStringLiteral("TERVALO_SHARED_DIR"), shared);
        env.insert(QStringLiteral("TERVALO_LOCK_DIR"), lock);
        return env;
    }

    // setpriv's arguments that run a program as `uid` in `gid` with the supplementary `groups`.
    static QStringList as(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
    {
        QStringList args{QStringLiteral("--reuid=%1").arg(uid),
                         QStringLiteral("--regid=%1").arg(gid)};
        if (groups.empty()) {
            args << QStringLiteral("--clear-groups");
        } else {
            QStringList numbers;
            for (const gid_t group : groups)
                numbers << QString::number(group);
            args << QStringLiteral("--groups=") + numbers.join(QLatin1Char(','));
        }
        return args;
    }

    // Starts a bridge as `uid` that serves the board in the shared folder (or, without
    // `inShared`, in its own runtime folder only).
    void startBridge(QProcess &process, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                     bool inShared = true)
    {
        process.setProcessEnvironment(environment(uid));
        QStringList args = as(uid, gid, groups)
                           << QStringLiteral(MQTT_BINARY) << QStringLiteral("--broker")
                           << broker.address() << QStringLiteral("--port") << QString::number(kPort)
                           << QStringLiteral("--settings") << QString::fromLatin1(kSettings)
                           << QStringLiteral("--host-name") << QStringLiteral("rig")
                           << QStringLiteral("--no-discovery");
        if (inShared)
            args << QStringLiteral("--shared-folder") << shared;
        process.start(QStringLiteral("setpriv"), args);
        process.waitForStarted(kWaitMs);
    }

    // The bridge online, its start-up line read off the board and its states published, and its
    // endpoint there.
    bool bridgeReady(QProcess &process)
    {
        if (!probe->waitFor(topic(QStringLiteral("availability")), "online", kWaitMs) ||
            pty.read(3, kWaitMs) != bytes({255, 0, 0}))
            return false;
        for (int relay = 1; relay <= 8; ++relay) {
            if (!probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "OFF", kWaitMs))
                return false;
        }
        return waitUntil([&] { return QFileInfo::exists(endpoint()); }, kWaitMs) &&
               process.state() == QProcess::Running;
    }

    // Runs tervalo-switch as `uid` to its end.
    Ran runSwitch(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, const QStringList &args)
    {
        QProcess tool;
        tool.setProcessEnvironment(environment(uid));
        tool.start(QStringLiteral("setpriv"),
                   as(uid, gid, groups) << QStringLiteral(SWITCH_BINARY) << QStringLiteral("--port")
                                        << QString::number(kPort) << QStringLiteral("--settings")
                                        << QString::fromLatin1(kSettings) << args);
        Ran ran;
        if (!tool.waitForFinished(kWaitMs)) {
            end(tool);
            return ran;
        }
        ran.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
        ran.out = tool.readAllStandardOutput();
        ran.err = tool.readAllStandardError();
        return ran;
    }

    // Nothing reached the board before this: a line the bridge is told now is the next the
    // board gets.
    bool nothingCameBefore(int relay)
    {
        const std::size_t from = probe->count();
        if (!probe->publish(topic(QStringLiteral("relay/%1/set").arg(relay)), "ON"))
            return false;
        const QByteArray next = pty.read(3, kWaitMs);
        if (next != bytes({255, relay, 1})) {
            qWarning() << "the board got" << next.toHex(' ') << "first";
            return false;
        }
        return bool(probe->waitFor(topic(QStringLiteral("relay/%1/state").arg(relay)), "ON",
                                   kWaitMs, from));
    }

    int stop(QProcess &process)
    {
        signalProcess(process, SIGTERM);
        if (!process.waitForFinished(kWaitMs))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;

public:
    Ids ids;
    Pty pty;
    Broker broker;
    std::unique_ptr<Probe> probe;
    QString shared;
    QString lock;
    QProcess bridge;
    QProcess squatter;
};

#define NEEDS_ROOT_AND_SETPRIV()                                                                   \
    if (::geteuid() != 0)                                                                          \
        QSKIP("runs programs as other users: needs root");                                         \
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())                       \
        QSKIP("needs setpriv (util-linux)");

} // namespace

class TestMqttDesk : public QObject
{
    Q_OBJECT

private slots:
    void deskSwitchesThroughTheService_data();
    void deskSwitchesThroughTheService();
    void strangerRefused_data();
    void strangerRefused();
    void squatterNotUsed();
    void secondBridgeOfAnotherUserEnds();
    void takenNameWorkedAroundAndServingTriedAgain();
};

void TestMqttDesk::deskSwitchesThroughTheService_data()
{
    QTest::addColumn<bool>("groupOfItsOwn");
    // As the service runs: the shared group is the bridge's own group.
    QTest::newRow("the bridge's group") << false;
    // The bridge in a group of its own and in the shared one beside it: what it leaves in the
    // folder is still the shared group's.
    QTest::newRow("a group beside") << true;
}

void TestMqttDesk::deskSwitchesThroughTheService()
{
    QFETCH(bool, groupOfItsOwn);
    NEEDS_ROOT_AND_SETPRIV();
    DeskRig rig;
    QVERIFY(rig.isValid());
    if (groupOfItsOwn)
        rig.startBridge(rig.bridge, rig.ids.bridge, gid_t(rig.ids.bridge), {rig.ids.shared});
    else
        rig.startBridge(rig.bridge, rig.ids.bridge, rig.ids.shared, {});
    QVERIFY2(rig.bridgeReady(rig.bridge), rig.bridge.readAllStandardError().constData());

    // The endpoint is the group's to connect to, though the bridge's umask would keep it its own.
    struct stat socket
    {
    };
    QVERIFY(::lstat(path(rig.endpoint()).constData(), &socket) == 0);
    QVERIFY(S_ISSOCK(socket.st_mode));
    QCOMPARE(socket.st_mode & 0777, mode_t(0770));
    QCOMPARE(socket.st_uid, rig.ids.bridge);
    QCOMPARE(socket.st_gid, rig.ids.shared);

    // A person at the desk: a user of their own, in the shared group as a supplementary group
    // only, as a login user is in dialout.
    const std::size_t from = rig.probe->count();
    const Ran ran = rig.runSwitch(rig.ids.desk, rig.ids.desk, {rig.ids.shared},
                                  {QStringLiteral("3"), QStringLiteral("on")});
    QVERIFY2(ran.status == 0, ran.err.constData());
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 3, 1}));
    // Through the bridge: it publishes the state.
    QVERIFY(rig.probe->waitFor(topic(QStringLiteral("relay/3/state")), "ON", kWaitMs, from));
    // Once: the next line on the board is the next one asked for.
    QVERIFY(rig.nothingCameBefore(8));

    // A link left where the state file goes is replaced, not followed.
    const QString victim = QFileInfo(rig.shared).absolutePath() + QStringLiteral("/victim");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("untouched\n");
    }
    const QString state = rig.endpoint() + QStringLiteral(".state");
    // The serving bridge keeps its state file there already: it goes first.
    QFile::remove(state);
    QVERIFY(QFile::link(victim, state));
    QCOMPARE(rig.stop(rig.bridge), 0);
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("untouched\n"));
    }
    struct stat left
    {
    };
    QVERIFY(::lstat(path(state).constData(), &left) == 0);
    QVERIFY(S_ISREG(left.st_mode));
    // The group's to read, nobody else's.
    QCOMPARE(left.st_mode & 0777, mode_t(0640));
    QCOMPARE(left.st_uid, rig.ids.bridge);
    QCOMPARE(left.st_gid, rig.ids.shared);
}

void TestMqttDesk::strangerRefused_data()
{
    QTest::addColumn<bool>("openedUp");
    QTest::addColumn<QByteArray>("said");
    // The folder and the endpoint as served: the system refuses the stranger's connection, and
    // tervalo-switch says who may use it.
    QTest::newRow("by the system") << false << QByteArray("may use it");
    // Both opened to everyone by a careless administrator: the bridge itself refuses the
    // stranger, before it reads a byte.
    QTest::newRow("by the bridge") << true << QByteArray("not sent");
}

void TestMqttDesk::strangerRefused()
{
    QFETCH(bool, openedUp);
    QFETCH(QByteArray, said);
    NEEDS_ROOT_AND_SETPRIV();
    DeskRig rig;
    QVERIFY(rig.isValid());
    rig.startBridge(rig.bridge, rig.ids.bridge, rig.ids.shared, {});
    QVERIFY2(rig.bridgeReady(rig.bridge), rig.bridge.readAllStandardError().constData());
    if (openedUp) {
        QVERIFY(::chmod(path(rig.shared).constData(), 0771) == 0);
        QVERIFY(::chmod(path(rig.endpoint()).constData(), 0777) == 0);
    }

    const Ran ran = rig.runSwitch(
        rig.ids.stranger, rig.ids.stranger, {},
        {QStringLiteral("--wait"), QStringLiteral("0"), QStringLiteral("3"), QStringLiteral("on")});
    QCOMPARE(ran.status, 1);
    QVERIFY2(ran.err.startsWith("tervalo-switch: "), ran.err.constData());
    QVERIFY2(ran.err.contains(said), ran.err.constData());
    // Not a byte of the stranger's reached the board.
    QVERIFY(rig.nothingCameBefore(8));
    QCOMPARE(rig.stop(rig.bridge), 0);
}

void TestMqttDesk::squatterNotUsed()
{
    NEEDS_ROOT_AND_SETPRIV();
    DeskRig rig;
    QVERIFY(rig.isValid());
    // A member of the group serves the board in the shared folder, which is not theirs: the
    // desk's tervalo-switch must not take it for the service.
    rig.startBridge(rig.squatter, rig.ids.squatter, rig.ids.squatter, {rig.ids.shared});
    QVERIFY2(rig.bridgeReady(rig.squatter), rig.squatter.readAllStandardError().constData());

    const Ran ran = rig.runSwitch(
        rig.ids.desk, rig.ids.desk, {rig.ids.shared},
        {QStringLiteral("--wait"), QStringLiteral("0"), QStringLiteral("3"), QStringLiteral("on")});
    QCOMPARE(ran.status, 1);
    QVERIFY2(ran.err.contains(QStringLiteral("served by user %1").arg(rig.ids.squatter).toUtf8()),
             ran.err.constData());
    QVERIFY(rig.nothingCameBefore(8));
    QCOMPARE(rig.stop(rig.squatter), 0);
}

void TestMqttDesk::secondBridgeOfAnotherUserEnds()
{
    // A member of the group runs a bridge of their own for the board, serving it in their own
    // runtime folder only, where nobody else looks; then the service starts for the same board.
    // It meets the member's lock in the system's lock folder and ends before it touches the
    // board or the broker.
    NEEDS_ROOT_AND_SETPRIV();
    DeskRig rig;
    QVERIFY(rig.isValid());
    QProcess first;
    rig.startBridge(first, rig.ids.desk, rig.ids.desk, {rig.ids.shared}, false);
    auto stopFirst = qScopeGuard([&] { end(first); });
    QVERIFY(rig.probe->waitFor(topic(QStringLiteral("availability")), "online", kWaitMs));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QVERIFY(waitUntil(
        [&] {
            return QFileInfo::exists(rig.runtimeOf(rig.ids.desk) + QLatin1Char('/') +
                                     QFileInfo(rig.endpoint()).fileName());
        },
        kWaitMs));
    const std::size_t before = rig.probe->count();
    rig.startBridge(rig.bridge, rig.ids.bridge, rig.ids.shared, {});
    const bool ended = rig.bridge.waitForFinished(kWaitMs);
    end(rig.bridge);
    const QByteArray said = rig.bridge.readAllStandardError();
    QVERIFY2(ended, said.constData());
    QCOMPARE(rig.bridge.exitCode(), 1);
    QVERIFY2(said.contains("is served by another bridge already"), said.constData());
    // Nothing of the second reached the broker or the board, and the first still serves.
    QVERIFY(rig.nothingCameBefore(4));
    const auto messages = rig.probe->messages();
    for (std::size_t i = before; i < messages.size(); ++i)
        QVERIFY2(messages[i].topic != topic(QStringLiteral("availability")) &&
                     messages[i].topic != topic(QStringLiteral("board/availability")),
                 qPrintable(messages[i].topic + QLatin1Char(' ') +
                            QString::fromUtf8(messages[i].payload)));
    QCOMPARE(rig.stop(first), 0);
}

void TestMqttDesk::takenNameWorkedAroundAndServingTriedAgain()
{
    // The shared folder cannot be served in when the bridge starts (open to every user, as a
    // mistake would leave it); a member of the group has made a folder at the endpoint's name
    // meanwhile. Once the folder is right again the bridge serves, in a folder of its own there,
    // says so, and the desk switches through it.
    NEEDS_ROOT_AND_SETPRIV();
    DeskRig rig;
    QVERIFY(rig.isValid());
    QVERIFY(::chmod(path(rig.shared).constData(), 0777) == 0);
    rig.startBridge(rig.bridge, rig.ids.bridge, rig.ids.shared, {});
    QVERIFY(rig.probe->waitFor(topic(QStringLiteral("availability")), "online", kWaitMs));
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 0, 0}));
    QByteArray said;
    QVERIFY(waitUntil(
        [&] {
            said += rig.bridge.readAllStandardError();
            return said.contains("cannot serve") && said.contains("tried again every 5 s");
        },
        kWaitMs));
    QVERIFY(::mkdir(path(rig.endpoint()).constData(), 0700) == 0 &&
            ::chown(path(rig.endpoint()).constData(), rig.ids.squatter, rig.ids.shared) == 0);
    QVERIFY(::chmod(path(rig.shared).constData(), 01770) == 0);
    QVERIFY2(waitUntil(
                 [&] {
                     said += rig.bridge.readAllStandardError();
                     return said.contains("not at the endpoint's own name") &&
                            said.contains("/tervalo-serving.");
                 },
                 kWaitMs),
             said.constData());
    const Ran ran = rig.runSwitch(rig.ids.desk, rig.ids.desk, {rig.ids.shared},
                                  {QStringLiteral("5"), QStringLiteral("on")});
    QVERIFY2(ran.status == 0, ran.err.constData());
    QCOMPARE(rig.pty.read(3, kWaitMs), bytes({255, 5, 1}));
    QCOMPARE(rig.stop(rig.bridge), 0);
}

QTEST_GUILESS_MAIN(TestMqttDesk)
#include "tst_mqtt_desk.moc"
