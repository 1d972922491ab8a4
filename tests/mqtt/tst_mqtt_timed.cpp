// SPDX-License-Identifier: MIT
// tervalo-mqtt keeping time, as a whole program against a Mosquitto of the test's own and the
// relay board simulator (whose log stamps every line the board took): timed commands from the
// broker and from a tervalo-switch it serves, a newer command cancelling the pending half, the
// longest on-time that any "on" ends at and publishes OFF, interlocks through MQTT, names in the
// discovery configs, the stop with a pending half, the states restored at start, and a hostile
// client's payloads.

#include "broker_rig.h"
#include "config_dir.h"
#include "endpoint_requester.h"
#include "process_signal.h"
#ifdef TERVALO_TEST_MODBUS_BOARD
#include "modbus_board_rig.h"
#endif

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kPort = 5;
constexpr int kWaitMs = 20000;
// The simulator stamps a line when it has read it: on a busy machine it may read a first half
// late, and a pulse then reads that much shorter than the bridge made it.
constexpr qint64 kReadLagMs = 100;
const QString kBase = QStringLiteral("tervalo/rig/port5");

QString topic(const QString &rest)
{
    return kBase + QLatin1Char('/') + rest;
}

QString stateTopic(int relay)
{
    return topic(QStringLiteral("relay/%1/state").arg(relay));
}

QString configTopic(int relay)
{
    return QStringLiteral("homeassistant/switch/tervalo_rig_port5_relay%1/config").arg(relay);
}

// Commands to publish in turn: the relay (0: all) and the payload.
using Commands = QList<QPair<int, QByteArray>>;

// What the board was told, with the simulator's time of the line's last byte.
struct Told
{
    qint64 ms = 0;
    QString line; // "relay 3 on", "all relays off"
};

// A broker with a probe that hears everything, the simulator as port 5 (or another board), and
// the bridge and tervalo-switch run against them; everything started ends with it.
class TimedRig
{
public:
    TimedRig()
    {
        for (const char *folder : {"/run", "/home", "/tmp", "/none", "/xdg"})
            QDir().mkpath(m_roots.path() + QLatin1String(folder));
        ::chmod(QFile::encodeName(m_roots.path() + QStringLiteral("/run")).constData(), 0700);
    }
    ~TimedRig()
    {
        for (QProcess *process : {&bridge, &m_sim}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kWaitMs);
            }
        }
        for (auto &process : m_calls) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kWaitMs);
            }
        }
    }

    // The broker, the probe and the simulator (`board`: its --board), which port 5 names
    // unless `mapped` is false (then mapBoard() makes it).
    bool start(const QString &board = QStringLiteral("ff"), bool mapped = true)
    {
        if (!m_config.isValid() || !m_roots.isValid() || !broker.start())
            return false;
        probe =
            std::make_unique<Probe>(broker.port(), QStringList{QStringLiteral("tervalo/#"),
                                                               QStringLiteral("homeassistant/#")});
        if (!probe->isConnected())
            return false;
#ifdef RELAY_SIM
        m_sim.start(QStringLiteral(RELAY_SIM),
                    {"--port-map",
                     mapped ? m_config.portMapDir() : m_roots.path() + QStringLiteral("/simmap"),
                     "--port", QString::number(kPort), "--board", board, "--plain",
                     "--print-device", "--log", logPath()});
        if (!m_sim.waitForStarted(kWaitMs))
            return false;
        QByteArray shown;
        while (!shown.contains('\n') && m_sim.waitForReadyRead(kWaitMs))
            shown += m_sim.readAllStandardOutput();
        m_device = QString::fromLocal8Bit(shown.mid(7, shown.indexOf('\n') - 7));
        return shown.startsWith("device ");
#else
        Q_UNUSED(board);
        Q_UNUSED(mapped);
        return false;
#endif
    }
    // Port 5 names the simulator's device from now on.
    bool mapBoard() const
    {
        return m_config.mapPort(kPort, m_device);
    }
    // Port 5 names `device` (a board of another kind than the simulator).
    bool startWithDevice(const QString &device)
    {
        if (!m_config.isValid() || !broker.start())
            return false;
        probe = std::make_unique<Probe>(broker.port(), QStringList{QStringLiteral("tervalo/#")});
        m_device = device;
        return probe->isConnected() && m_config.mapPort(kPort, device);
    }
    QString logPath() const
    {
        return m_roots.path() + QStringLiteral("/board.log");
    }
    // The port's relay rules in the store, as the window writes them.
    void storeRules(const QString &rules) const
    {
        QSettings settings(m_config.path() + QStringLiteral("/Tervalo/Tervalo.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("Acces/Relee%1").arg(kPort), rules);
    }
    QString runFolder() const
    {
        return m_roots.path() + QStringLiteral("/run");
    }
    QString device() const
    {
        return m_device;
    }
    QString stateFolder() const
    {
        return m_roots.path() + QStringLiteral("/state");
    }
    QString restoreFile() const
    {
        return stateFolder() + QStringLiteral("/port5.state");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "STATE_DIRECTORY", "XDG_STATE_HOME"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_roots.path() + QStringLiteral("/xdg"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_roots.path() + QStringLiteral("/run"));
        env.insert(QStringLiteral("HOME"), m_roots.path() + QStringLiteral("/home"));
        env.insert(QStringLiteral("TMPDIR"), m_roots.path() + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("TERVALO_SHARED_DIR"), QString());
        env.insert(QStringLiteral("TERVALO_LOCK_DIR"), m_roots.path() + QStringLiteral("/none"));
        return env;
    }

    // Starts the bridge and waits until it is online with what its start switched published.
    bool startBridge(const QStringList &extra = {})
    {
        m_err.clear();
        const std::size_t from = probe->count();
        bridge.setProcessEnvironment(environment());
        bridge.start(QStringLiteral(MQTT_BINARY),
                     QStringList{"--broker", broker.address(), "--port", QString::number(kPort),
                                 "--host-name", "rig"} +
                         extra);
        if (!bridge.waitForStarted(kWaitMs) ||
            !probe->waitFor(topic("availability"), "online", kWaitMs, from))
            return false;
        // Every state its start knows is out before a test counts what comes after.
        return waitUntil(
            [&] {
                for (int relay = 1; relay <= 8; ++relay) {
                    if (!probe->waitFor(
                            [&](const Received &m) { return m.topic == stateTopic(relay); }, 0,
                            from))
                        return extra.contains(QStringLiteral("--keep-relays")) ||
                               extra.contains(QStringLiteral("keep"));
                }
                return true;
            },
            kWaitMs);
    }
    // Sends `signal` and gives the exit status (-1 when it did not end by itself in time).
    int stopBridge(int signal = SIGTERM)
    {
        signalProcess(bridge, signal);
        if (!bridge.waitForFinished(kWaitMs))
            return -1;
        m_err += bridge.readAllStandardError();
        return bridge.exitStatus() == QProcess::NormalExit ? bridge.exitCode() : -1;
    }
    QByteArray errors()
    {
        m_err += bridge.readAllStandardError();
        return m_err;
    }
    // Whether the bridge's log says `text`, once it has come.
    bool logged(const QByteArray &text)
    {
        return waitUntil([&] { return errors().contains(text); }, kWaitMs);
    }
    bool publish(int relay, const QByteArray &payload)
    {
        return probe->publish(relay == 0 ? topic("all/set")
                                         : topic(QStringLiteral("relay/%1/set").arg(relay)),
                              payload);
    }
    // The newest payload on `name` at or after `from`.
    QByteArray last(const QString &name, std::size_t from = 0) const
    {
        QByteArray payload;
        const auto messages = probe->messages();
        for (std::size_t i = from; i < messages.size(); ++i) {
            if (messages[i].topic == name)
                payload = messages[i].payload;
        }
        return payload;
    }
    // The payloads on `name` at or after `from`, in order.
    QList<QByteArray> all(const QString &name, std::size_t from = 0) const
    {
        QList<QByteArray> payloads;
        const auto messages = probe->messages();
        for (std::size_t i = from; i < messages.size(); ++i) {
            if (messages[i].topic == name)
                payloads << messages[i].payload;
        }
        return payloads;
    }

    // tervalo-switch with `args`, to its end; its output and error output.
    QString runSwitch(const QStringList &args, int *status)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(SWITCH_BINARY),
                       QStringList{"--port", QString::number(kPort)} + args);
        const bool ended = process->waitForFinished(kWaitMs);
        *status = ended && process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        const QString said = QString::fromLocal8Bit(process->readAllStandardOutput() +
                                                    process->readAllStandardError());
        m_calls.push_back(std::move(process));
        return said;
    }

    // The lines the board has taken so far, the test's markers (see settledLines) among them.
    QList<Told> rawTold() const
    {
        QFile file(logPath());
        QList<Told> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        static const QRegularExpression line(QStringLiteral(
            "^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) [0-9a-f]{2}  ((relay \\d|all relays) o\\w+)$"));
        qint64 last = 0;
        qint64 days = 0;
        for (const QByteArray &raw : file.readAll().split('\n')) {
            const auto match = line.match(QString::fromLatin1(raw));
            if (!match.hasMatch())
                continue;
            const qint64 ms =
                ((match.captured(1).toLongLong() * 60 + match.captured(2).toLongLong()) * 60 +
                 match.captured(3).toLongLong()) *
                    1000 +
                match.captured(4).toLongLong();
            if (ms + days < last) // past midnight
                days += 24LL * 60 * 60 * 1000;
            last = ms + days;
            lines.append({last, match.captured(5)});
        }
        return lines;
    }
    // The same without the markers.
    QList<Told> told() const
    {
        QList<Told> lines = rawTold();
        for (auto it = m_markers.rbegin(); it != m_markers.rend(); ++it) {
            if (*it < lines.size())
                lines.removeAt(*it);
        }
        return lines;
    }
    QStringList toldLines() const
    {
        QStringList lines;
        for (const Told &told : told())
            lines << told.line;
        return lines;
    }
    // What the board has taken once every byte written so far has reached it: a last line of the
    // test's own (relay 8 off, written to the simulated board's device) comes after all of them,
    // and is left out, as are the markers before.
    QStringList settledLines()
    {
        const qsizetype before = rawTold().size();
        const int fd = ::open(QFile::encodeName(m_device).constData(), O_WRONLY | O_NOCTTY);
        const char marker[] = {char(0xff), 8, 0};
        const bool written = fd >= 0 && ::write(fd, marker, sizeof marker) == sizeof marker;
        if (fd >= 0)
            ::close(fd);
        if (!written)
            return {QStringLiteral("(no marker written to %1)").arg(m_device)};
        const QDeadlineTimer deadline(kWaitMs);
        do {
            const QList<Told> lines = rawTold();
            if (lines.size() > before && lines.back().line == QLatin1String("relay 8 off")) {
                m_markers.push_back(lines.size() - 1);
                return toldLines();
            }
            QThread::msleep(5);
        } while (!deadline.hasExpired());
        return QStringList{QStringLiteral("(no relay 8 off at the end)")} + toldLines();
    }
    // Waits until the board has taken `line` for the `nth` time since `from` lines.
    bool boardTakes(const QString &line, qsizetype from = 0, int nth = 1) const
    {
        return waitUntil(
            [&] {
                const QStringList lines = toldLines();
                return lines.mid(from).count(line) >= nth;
            },
            kWaitMs);
    }
    // Whether `second` came at least `ms` after `first` (their `nth` times), as far as the
    // simulator's stamps tell.
    bool lasted(const QString &first, const QString &second, qint64 ms, int nthFirst = 1,
                int nthSecond = 1) const
    {
        const qint64 from = at(first, nthFirst);
        const qint64 to = at(second, nthSecond);
        if (from < 0 || to < 0 || to - from < ms - kReadLagMs) {
            qWarning("%s to %s: %lld ms, asked %lld", qPrintable(first), qPrintable(second),
                     (long long)(to - from), (long long)ms);
            return false;
        }
        return true;
    }
    qint64 at(const QString &line, int nth = 1) const
    {
        for (const Told &told : told()) {
            if (told.line == line && --nth == 0)
                return told.ms;
        }
        return -1;
    }

    Broker broker;
    std::unique_ptr<Probe> probe;
    QProcess bridge;

private:
    ConfigDir m_config;
    QTemporaryDir m_roots;
    QProcess m_sim;
    QString m_device;
    std::vector<qsizetype> m_markers;
    std::vector<std::unique_ptr<QProcess>> m_calls;
    QByteArray m_err;
};

#define START(rig, ...)                                                                            \
    TimedRig rig;                                                                                  \
    QVERIFY(rig.start());                                                                          \
    QVERIFY2(rig.startBridge(__VA_ARGS__), rig.errors().constData());                              \
    QCOMPARE(rig.settledLines(), QStringList{"all relays off"})

} // namespace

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
    void namesInDiscovery();
    void rulesFromTheStore();
    void restoreAtStart_data();
    void restoreAtStart();
    void restoreOnceTheBoardIsThere();
    void restoreOnAModbusBoard();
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
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runFolder()));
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

// The relays' names are the switches' names in Home Assistant, with a default_entity_id of their
// own; a relay renamed keeps its unique_id, and one whose name is gone is "Relay N" again.
void TestMqttTimed::namesInDiscovery()
{
    TimedRig rig;
    QVERIFY(rig.start());
    QVERIFY2(rig.startBridge({"--rules", "1 name=pump; 3 name=Garden.Door pulse=2s"}),
             rig.errors().constData());
    const auto config = [&](int relay, std::size_t from) {
        const auto message = rig.probe->waitFor(
            [&](const Received &m) { return m.topic == configTopic(relay); }, kWaitMs, from);
        return message ? QJsonDocument::fromJson(message->payload).object() : QJsonObject();
    };
    QJsonObject pump = config(1, 0);
    QCOMPARE(pump.value("name").toString(), QStringLiteral("pump"));
    QCOMPARE(pump.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_rig_port5_pump"));
    QCOMPARE(pump.value("unique_id").toString(), QStringLiteral("tervalo_rig_port5_relay1"));
    QJsonObject door = config(3, 0);
    QCOMPARE(door.value("name").toString(), QStringLiteral("Garden.Door"));
    QCOMPARE(door.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_rig_port5_garden_door"));
    const QJsonObject plain = config(2, 0);
    QCOMPARE(plain.value("name").toString(), QStringLiteral("Relay 2"));
    QVERIFY(!plain.contains("default_entity_id"));
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(!config(relay, 0).contains("object_id"));
    QCOMPARE(rig.stopBridge(), 0);

    // Renamed in the configuration file.
    QTemporaryDir dir;
    QFile file(dir.filePath("mqtt-5.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("rules = 1 name=well\nrules = 2 name=fan\n");
    file.close();
    const std::size_t from = rig.probe->count();
    QVERIFY2(rig.startBridge({"--config", file.fileName()}), rig.errors().constData());
    pump = config(1, from);
    QCOMPARE(pump.value("name").toString(), QStringLiteral("well"));
    QCOMPARE(pump.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_rig_port5_well"));
    QCOMPARE(pump.value("unique_id").toString(), QStringLiteral("tervalo_rig_port5_relay1"));
    QCOMPARE(config(2, from).value("name").toString(), QStringLiteral("fan"));
    door = config(3, from);
    QCOMPARE(door.value("name").toString(), QStringLiteral("Relay 3"));
    QVERIFY(!door.contains("default_entity_id"));
    QCOMPARE(door.value("unique_id").toString(), QStringLiteral("tervalo_rig_port5_relay3"));
    QCOMPARE(rig.stopBridge(), 0);
}

// Given no rules of its own, the bridge keeps the ones the window stored for the port; stored
// rules that cannot be read keep it from starting, before the board or the broker is touched.
void TestMqttTimed::rulesFromTheStore()
{
    TimedRig rig;
    QVERIFY(rig.start());
    rig.storeRules(QStringLiteral("2 name=fan longest=500ms"));
    QVERIFY2(rig.startBridge(), rig.errors().constData());
    const auto fan =
        rig.probe->waitFor([](const Received &m) { return m.topic == configTopic(2); }, kWaitMs);
    QVERIFY(fan);
    QCOMPARE(QJsonDocument::fromJson(fan->payload).object().value("name").toString(),
             QStringLiteral("fan"));
    QVERIFY(rig.publish(2, "ON"));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 2 off")));
    QVERIFY(rig.lasted(QStringLiteral("relay 2 on"), QStringLiteral("relay 2 off"), 500));
    QCOMPARE(rig.stopBridge(), 0);
    // Its own replace them.
    QVERIFY2(rig.startBridge({"--rules", "2 name=well"}), rig.errors().constData());
    QVERIFY(rig.logged("relay rules: relay 2 (well)"));
    QCOMPARE(rig.stopBridge(), 0);

    rig.storeRules(QStringLiteral("2 name=fan; 3 name=FAN"));
    const qsizetype before = rig.settledLines().size();
    rig.bridge.setProcessEnvironment(rig.environment());
    rig.bridge.start(QStringLiteral(MQTT_BINARY),
                     {"--broker", rig.broker.address(), "--port", "5", "--host-name", "rig"});
    QVERIFY(rig.bridge.waitForFinished(kWaitMs));
    QCOMPARE(rig.bridge.exitCode(), 1);
    const QByteArray said = rig.bridge.readAllStandardError();
    QVERIFY2(said.contains("8072 The relay rules stored for port 5 (\"Relee5\" in ") &&
                 said.contains("rule 2 ('3 name=FAN'): the name 'FAN' is relay 2's already"),
             said.constData());
    QCOMPARE(rig.settledLines().size(), before);
}

void TestMqttTimed::restoreAtStart_data()
{
    QTest::addColumn<Commands>("commands");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QByteArray>("saved"); // the file's first line once they are published
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("atStop");
    QTest::addColumn<QByteArray>("file"); // written over the bridge's own before the restart
    QTest::addColumn<QStringList>("restored");
    QTest::addColumn<QString>("said"); // a part of the log at the restart

    const QByteArray allOff = "state off off off off off off off off\n";
    const QByteArray twoOn = "state off on off off off off off off\n";
    const QStringList twoRestored{"relay 1 off", "relay 3 off", "relay 4 off", "relay 5 off",
                                  "relay 6 off", "relay 7 off", "relay 8 off", "relay 2 on"};
    QTest::newRow("as published")
        << Commands{{2, "ON"}, {4, "ON"}, {4, "OFF"}, {7, "ON"}} << QString()
        << QByteArray("state off on off off off off on off\n") << int(SIGTERM) << QStringList{}
        << QByteArray() << QStringList{"relay 1 off", "relay 3 off", "relay 4 off", "relay 5 off",
                                       "relay 6 off", "relay 8 off", "relay 2 on",  "relay 7 on"}
        << "restoring the relays as last published: 2, 7 on, the others off";
    QTest::newRow("a pulse's on is not restored")
        << Commands{{3, R"({"state":"ON","for":60})"}, {2, "ON"}} << QString() << twoOn
        << int(SIGTERM) << QStringList{"relay 3 off"} << QByteArray() << twoRestored
        << "2 on, the others off";
    QTest::newRow("nor when the bridge was killed")
        << Commands{{3, R"({"state":"ON","for":60})"}, {2, "ON"}} << QString() << twoOn
        << int(SIGKILL) << QStringList{} << QByteArray() << twoRestored << "2 on, the others off";
    QTest::newRow("a power cycle stays off")
        << Commands{{5, "ON"}, {5, R"({"state":"OFF","for":60})"}} << QString() << allOff
        << int(SIGTERM) << QStringList{} << QByteArray() << QStringList{"all relays off"} << "";
    QTest::newRow("a relay under a longest on-time, killed")
        << Commands{{5, "ON"}, {6, "ON"}} << QStringLiteral("5 longest=1h")
        << QByteArray("state off off off off off on off off\n") << int(SIGKILL) << QStringList{}
        << QByteArray() << QStringList{"relay 1 off", "relay 2 off", "relay 3 off", "relay 4 off",
                                       "relay 5 off", "relay 7 off", "relay 8 off", "relay 6 on"}
        << "6 on, the others off";
    QTest::newRow("a group with two on, rules changed")
        << Commands{} << QStringLiteral("group 1,2") << allOff << int(SIGTERM) << QStringList{}
        << QByteArray("state on on off off off off off on\n")
        << QStringList{"relay 1 off", "relay 2 off", "relay 3 off", "relay 4 off",
                       "relay 5 off", "relay 6 off", "relay 7 off", "relay 8 on"}
        << "relays 1,2 are an interlock group, and more than one was on";
    QTest::newRow("a corrupt file: all off, said once")
        << Commands{{2, "ON"}} << QString() << twoOn << int(SIGTERM) << QStringList{}
        << QByteArray("state on \x01\n") << QStringList{"all relays off"}
        << "cannot be used: its first line is not";
    QTest::newRow("a link: all off")
        << Commands{{2, "ON"}} << QString() << twoOn << int(SIGTERM) << QStringList{}
        << QByteArray("link") << QStringList{"all relays off"}
        << "is a link, not a file of the bridge's own";
}

// The states last published come back when the bridge starts again with --at-start restore, from
// its own file, never the broker's; what was on only for a while comes back off.
void TestMqttTimed::restoreAtStart()
{
    QFETCH(Commands, commands);
    QFETCH(QString, rules);
    QFETCH(QByteArray, saved);
    QFETCH(int, signal);
    QFETCH(QStringList, atStop);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, restored);
    QFETCH(QString, said);
    TimedRig rig;
    QVERIFY(rig.start());
    QStringList args{"--at-start", "restore", "--state-folder", rig.stateFolder()};
    if (!rules.isEmpty())
        args << "--rules" << rules;
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    // Nothing to restore the first time: all off.
    QCOMPARE(rig.settledLines(), QStringList{"all relays off"});
    QVERIFY2(rig.logged("no states to restore yet"), rig.errors().constData());
    for (const auto &[relay, payload] : commands)
        QVERIFY(rig.publish(relay, payload));
    // In the file once published, however the bridge ends (each row's commands are such that
    // what the file must hold at their end is none of what it held before).
    const auto firstLine = [&] {
        QFile current(rig.restoreFile());
        return current.open(QIODevice::ReadOnly) ? current.readLine() : QByteArray();
    };
    QVERIFY2(waitUntil([&] { return firstLine() == saved; }, kWaitMs), firstLine().constData());
    const qsizetype before = rig.settledLines().size();
    QCOMPARE(rig.stopBridge(signal), signal == SIGKILL ? -1 : 0);
    // Nothing of the stop but the offs owed.
    QCOMPARE(rig.settledLines().mid(before), atStop);
    if (file == "link") {
        QVERIFY(QFile::rename(rig.restoreFile(), rig.restoreFile() + QStringLiteral(".real")));
        QVERIFY(QFile::link(rig.restoreFile() + QStringLiteral(".real"), rig.restoreFile()));
    } else if (!file.isEmpty()) {
        QFile over(rig.restoreFile());
        QVERIFY(over.open(QIODevice::WriteOnly));
        over.write(file);
    }
    // The broker's retained states say otherwise: the bridge never believes them.
    for (int relay = 1; relay <= 8; ++relay)
        QVERIFY(rig.probe->publish(stateTopic(relay), "ON", true));
    QVERIFY(waitUntil(
        [&] {
            for (int relay = 1; relay <= 8; ++relay) {
                if (rig.last(stateTopic(relay)) != "ON")
                    return false;
            }
            return true;
        },
        kWaitMs));

    const std::size_t from = rig.probe->count();
    const qsizetype again = rig.settledLines().size();
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    QCOMPARE(rig.settledLines().mid(again), restored);
    if (!said.isEmpty())
        QVERIFY2(rig.logged(said.toUtf8()), rig.errors().constData());
    QCOMPARE(rig.errors().count("cannot be used"), file.startsWith("state on \x01") ? 1 : 0);
    for (int relay = 1; relay <= 8; ++relay) {
        const QByteArray state =
            restored.contains(QStringLiteral("relay %1 on").arg(relay)) ? "ON" : "OFF";
        QVERIFY2(waitUntil([&] { return rig.last(stateTopic(relay), from) == state; }, kWaitMs),
                 qPrintable(stateTopic(relay)));
    }
    QCOMPARE(rig.stopBridge(), 0);
}

// A board that is not there when the bridge starts gets its relays restored once it is, and the
// file is not written over meanwhile.
void TestMqttTimed::restoreOnceTheBoardIsThere()
{
    TimedRig rig;
    QVERIFY(rig.start(QStringLiteral("ff"), false));
    QVERIFY(QDir().mkpath(rig.stateFolder()));
    const QByteArray states = "state off on off off off on off off\n";
    QFile file(rig.restoreFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(states + "written 2026-12-18T14:30:10.123Z\n");
    file.close();
    const std::size_t from = rig.probe->count();
    rig.bridge.setProcessEnvironment(rig.environment());
    rig.bridge.start(QStringLiteral(MQTT_BINARY),
                     {"--broker", rig.broker.address(), "--port", "5", "--host-name", "rig",
                      "--at-start", "restore", "--state-folder", rig.stateFolder()});
    QVERIFY(rig.probe->waitFor(topic("board/availability"), "offline", kWaitMs, from));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), states);
    file.close();
    QVERIFY(rig.mapBoard());
    QVERIFY(rig.probe->waitFor(topic("board/availability"), "online", kWaitMs, from));
    QVERIFY(rig.boardTakes(QStringLiteral("relay 6 on")));
    QCOMPARE(rig.settledLines(),
             (QStringList{"relay 1 off", "relay 3 off", "relay 4 off", "relay 5 off", "relay 7 off",
                          "relay 8 off", "relay 2 on", "relay 6 on"}));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(6), from) == "ON"; }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), states);
}

// The same against a Modbus board played by libmodbus: what the board lost (a power cut) comes
// back as last published.
void TestMqttTimed::restoreOnAModbusBoard()
{
#ifndef TERVALO_TEST_MODBUS_BOARD
    QSKIP("the libmodbus board is not built");
#else
    ModbusBoardRig board({"--coils", "8"});
    QVERIFY(board.isValid());
    TimedRig rig;
    QVERIFY(rig.startWithDevice(board.devicePath()));
    QTemporaryDir state;
    const QStringList args{"--board", "modbus",         "--at-start",
                           "restore", "--state-folder", state.path()};
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    QVERIFY(board.waitForState(QStringLiteral("coils 00000000")));
    QVERIFY(rig.publish(2, "ON"));
    QVERIFY(rig.publish(5, "ON"));
    QVERIFY(rig.publish(7, R"({"state":"ON","for":3600})"));
    QVERIFY(board.waitForState(QStringLiteral("coils 01001010")));
    QCOMPARE(rig.stopBridge(), 0);
    // The stop writes the pulse's off alone.
    QVERIFY(board.waitForState(QStringLiteral("coils 01001000")));
    // The board loses its coils.
    for (const int coil : {2, 5})
        board.command(QStringLiteral("set %1 0").arg(coil));
    QVERIFY(board.waitForState(QStringLiteral("coils 00000000")));
    const std::size_t from = rig.probe->count();
    QVERIFY2(rig.startBridge(args), rig.errors().constData());
    QVERIFY2(board.waitForState(QStringLiteral("coils 01001000")), rig.errors() + board.output());
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(2), from) == "ON"; }, kWaitMs));
    QVERIFY(waitUntil([&] { return rig.last(stateTopic(7), from) == "OFF"; }, kWaitMs));
    QCOMPARE(rig.stopBridge(), 0);
#endif
}

QTEST_GUILESS_MAIN(TestMqttTimed)
#include "tst_mqtt_timed.moc"
