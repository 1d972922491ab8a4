// SPDX-License-Identifier: MIT
#pragma once
// The rig of the bridge's whole-program tests of keeping time: a broker with a probe that hears
// everything, the relay board simulator as port 5 (its log stamps every line the board took), and
// the bridge and tervalo-switch run against them; everything started ends with it. The tests
// define MQTT_BINARY, SWITCH_BINARY and, when the simulator is built, RELAY_SIM.

#include "broker_rig.h"
#include "config_dir.h"
#include "process_signal.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace timed {

constexpr int kPort = 5;
constexpr int kWaitMs = 20000;
// The simulator stamps a line when it has read it: on a busy machine it may read a first half
// late, and a pulse then reads that much shorter than the bridge made it.
constexpr qint64 kReadLagMs = 100;
inline const QString kBase = QStringLiteral("tervalo/rig/port5");

inline QString topic(const QString &rest)
{
    return kBase + QLatin1Char('/') + rest;
}

inline QString stateTopic(int relay)
{
    return topic(QStringLiteral("relay/%1/state").arg(relay));
}

inline QString configTopic(int relay)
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
    timed::TimedRig rig;                                                                           \
    QVERIFY(rig.start());                                                                          \
    QVERIFY2(rig.startBridge(__VA_ARGS__), rig.errors().constData());                              \
    QCOMPARE(rig.settledLines(), QStringList{"all relays off"})

} // namespace timed
