// SPDX-License-Identifier: MIT
#pragma once
// The bridge as a whole program for one test: a home of the test's own (ProgramHome), a broker
// (its own, or one that several rigs share as machines of one network), and tervalo-mqtt run
// against it for port 5 of the machine "rig", with what it wrote to its error output; the bridge
// ends with the rig. The tests define MQTT_BINARY.

#include "broker_rig.h"
#include "endpoint_requester.h"
#include "process_signal.h"
#include "program_home.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>

#include <csignal>
#include <memory>

namespace bridge_rig {

constexpr int kPort = 5;
// Every rig's bridge is told its machine's name, so that no test depends on the host's.
inline const QString kHost = QStringLiteral("rig");
inline const QString kBase = QStringLiteral("tervalo/rig/port5");

inline QString topic(const QString &rest)
{
    return kBase + QLatin1Char('/') + rest;
}

inline QString stateTopic(int relay)
{
    return topic(QStringLiteral("relay/%1/state").arg(relay));
}

class BridgeRig : public ProgramHome
{
public:
    // `waitMs`: how long the bridge may take to start, to be online, to answer, to end.
    explicit BridgeRig(int waitMs, std::shared_ptr<Broker> shared = {})
        : m_broker(shared ? std::move(shared) : std::make_shared<Broker>()), broker(*m_broker),
          m_waitMs(waitMs)
    {
        bridge.setProcessEnvironment(environment());
    }
    ~BridgeRig() { endBridge(); }
    BridgeRig(const BridgeRig &) = delete;
    BridgeRig &operator=(const BridgeRig &) = delete;

    // A client of the test's own on the broker, subscribed to `patterns`.
    std::unique_ptr<Probe>
    connectProbe(const QStringList &patterns = {QStringLiteral("tervalo/#"),
                                                QStringLiteral("homeassistant/#")},
                 const Probe::Login &login = {}) const
    {
        return std::make_unique<Probe>(broker.port(), patterns, login);
    }
    // The broker and a probe on it; null when either did not come up.
    std::unique_ptr<Probe> startBrokerAndProbe(const QStringList &patterns)
    {
        if (!broker.start())
            return nullptr;
        auto probe = connectProbe(patterns);
        return probe->isConnected() ? std::move(probe) : nullptr;
    }

    // Starts tervalo-mqtt against the broker for port 5 of "rig", `extra` after those options;
    // whether it started.
    bool startBridge(const QStringList &extra = {})
    {
        return startBridgeAt(broker.address(), extra);
    }
    // The same against what listens at `brokerAddress` (host:port), a broker or not.
    bool startBridgeAt(const QString &brokerAddress, const QStringList &extra = {})
    {
        bridge.start(QStringLiteral(MQTT_BINARY),
                     QStringList{QStringLiteral("--broker"), brokerAddress,
                                 QStringLiteral("--port"), QString::number(kPort),
                                 QStringLiteral("--host-name"), kHost} +
                         extra);
        return bridge.waitForStarted(m_waitMs);
    }
    // The same, and waits until `probe` has heard it online (at or after message `from`).
    bool startOnline(const Probe &probe, const QStringList &extra = {}, std::size_t from = 0)
    {
        return startBridge(extra) &&
               probe.waitFor(topic(QStringLiteral("availability")), "online", m_waitMs, from);
    }
    // Sends `signal` and gives the exit status (-1 when it did not end by itself in time).
    int stopBridge(int signal = SIGTERM)
    {
        signalProcess(bridge, signal);
        if (!bridge.waitForFinished(m_waitMs))
            return -1;
        m_err += bridge.readAllStandardError();
        return bridge.exitStatus() == QProcess::NormalExit ? bridge.exitCode() : -1;
    }
    // Ends it at once (SIGKILL) while it runs.
    void endBridge()
    {
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(m_waitMs);
        }
    }
    // All the bridge has written to its error output so far (since forgetErrors()).
    QByteArray errors()
    {
        m_err += bridge.readAllStandardError();
        return m_err;
    }
    void forgetErrors() { m_err.clear(); }

    // What the bridge, as the holder of `device`, answers a program that asks "state": its line
    // as it came, or why there is none ("<no holder>").
    QByteArray askState(const QString &device) const
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
        tervalo::endpoint::Requester requester(QFileInfo(device).canonicalFilePath());
        requester.setSharedFolder(QString());
        const bool found = waitUntil([&] { return requester.connectToHolder(200); }, m_waitMs);
        const QString address = requester.address();
        requester.disconnectFromHolder();
        qunsetenv("XDG_RUNTIME_DIR");
        if (!found)
            return "<no holder>";
        QLocalSocket asking;
        asking.connectToServer(address);
        if (!asking.waitForConnected(m_waitMs))
            return "<not connected>";
        asking.write("state\n");
        if (!waitUntil([&] { return asking.canReadLine(); }, m_waitMs))
            return "<no answer>";
        return asking.readLine();
    }

private:
    std::shared_ptr<Broker> m_broker;

public:
    Broker &broker;
    QProcess bridge;

protected:
    const int m_waitMs;

private:
    QByteArray m_err;
};

} // namespace bridge_rig
