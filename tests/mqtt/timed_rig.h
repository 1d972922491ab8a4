// SPDX-License-Identifier: MIT
#pragma once
// The rig of the bridge's whole-program tests of keeping time: the bridge's rig (bridge_rig.h)
// with a probe that hears everything, the relay board simulator as port 5 (sim_board.h: its log
// stamps every line the board took), and tervalo-switch run against them; everything started
// ends with it. The tests define MQTT_BINARY, SWITCH_BINARY and, when the simulator is built,
// RELAY_SIM.

#include "bridge_rig.h"
#include "sim_board.h"

#include <QDir>
#include <QPair>
#include <QSettings>
#include <QtTest>

#include <memory>
#include <vector>

namespace timed {

using namespace bridge_rig;

constexpr int kWaitMs = 20000;

inline QString configTopic(int relay)
{
    return QStringLiteral("homeassistant/switch/tervalo_rig_port5_relay%1/config").arg(relay);
}

// Commands to publish in turn: the relay (0: all) and the payload.
using Commands = QList<QPair<int, QByteArray>>;

// A broker with a probe that hears everything, the simulator as port 5 (or another board), and
// the bridge and tervalo-switch run against them; everything started ends with it.
class TimedRig : public BridgeRig
{
public:
    TimedRig() : BridgeRig(kWaitMs), m_board(path() + QStringLiteral("/board.log")) {}
    ~TimedRig()
    {
        endBridge(); // before its board goes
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
        if (!isValid())
            return false;
        probe =
            startBrokerAndProbe({QStringLiteral("tervalo/#"), QStringLiteral("homeassistant/#")});
        if (!probe ||
            !m_board.start(mapped ? config.portMapDir() : path() + QStringLiteral("/simmap"), kPort,
                           board))
            return false;
        m_device = m_board.device();
        return true;
    }
    // Port 5 names the simulator's device from now on.
    bool mapBoard() const { return config.mapPort(kPort, m_device); }
    // Port 5 names `device` (a board of another kind than the simulator).
    bool startWithDevice(const QString &device)
    {
        if (!isValid())
            return false;
        probe = startBrokerAndProbe({QStringLiteral("tervalo/#")});
        m_device = device;
        return probe && config.mapPort(kPort, device);
    }
    // The port's relay rules in the store, as the window writes them.
    void storeRules(const QString &rules) const
    {
        QSettings settings(config.path() + QStringLiteral("/Tervalo/Tervalo.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("Acces/Relee%1").arg(kPort), rules);
    }
    QString device() const { return m_device; }
    QString stateFolder() const { return path() + QStringLiteral("/state"); }
    QString restoreFile() const { return stateFolder() + QStringLiteral("/port5.state"); }

    // Starts the bridge and waits until it is online with what its start switched published.
    bool startBridge(const QStringList &extra = {})
    {
        forgetErrors(); // what a test reads is this start's
        const std::size_t from = probe->count();
        if (!startOnline(*probe, extra, from))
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
        return probe->last(name, from);
    }
    // The payloads on `name` at or after `from`, in order.
    QList<QByteArray> all(const QString &name, std::size_t from = 0) const
    {
        return probe->payloads(name, from);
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

    // What the board has taken once every byte written so far has reached it (the simulator's
    // settledLines: the test's own markers left out).
    QStringList settledLines() { return m_board.settledLines(); }
    QStringList toldLines() const { return m_board.toldLines(); }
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
        return m_board.lasted(first, second, ms, nthFirst, nthSecond);
    }

    std::unique_ptr<Probe> probe;

private:
    SimBoard m_board;
    QString m_device;
    std::vector<std::unique_ptr<QProcess>> m_calls;
};

#define START(rig, ...)                                                                            \
    timed::TimedRig rig;                                                                           \
    QVERIFY(rig.start());                                                                          \
    QVERIFY2(rig.startBridge(__VA_ARGS__), rig.errors().constData());                              \
    QCOMPARE(rig.settledLines(), QStringList{"all relays off"})

} // namespace timed
