// SPDX-License-Identifier: MIT
#pragma once
// A throw-away Mosquitto broker for one test: its own folder, a configuration that listens on
// 127.0.0.1 only, on a port that was free a moment before, with nothing kept on disk. And a
// probe: an MQTT client of the test's own (libmosquitto, on a thread of the library's) that
// records every message it receives and publishes what the test asks.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

struct mosquitto;

class Broker
{
public:
    struct Tls
    {
        QString ca, cert, key; // the server's side
    };

    Broker();
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Lines added to the configuration (a password file, TLS files, allow_anonymous false).
    QStringList extra;
    // Starts it and waits until it takes connections. False when it does not.
    bool start();
    // Ends it at once (SIGKILL) and waits for its end.
    void kill();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    int port() const { return m_port; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString folder() const { return m_dir.path(); }
    QByteArray log() const { return m_log; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    mutable QByteArray m_log;
};

struct Received
{
    QString topic;
    QByteArray payload;
    bool retained = false;
};

class Probe
{
public:
    struct Login
    {
        QString username;
        QByteArray password;
        QString tlsCa;
    };

    // Connects to the broker and subscribes to every pattern given; false from isConnected()
    // when that did not happen within the wait.
    Probe(int port, const QStringList &patterns, const Login &login = {});
    ~Probe();
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    bool isConnected() const;
    bool publish(const QString &topic, const QByteArray &payload, bool retain = false);

    std::vector<Received> messages() const;
    // The payloads on `topic` at or after `from`, in order; and the newest of them (empty when
    // there is none).
    QList<QByteArray> payloads(const QString &topic, std::size_t from = 0) const;
    QByteArray last(const QString &topic, std::size_t from = 0) const;
    // The first message at or after `from` (an index into messages()) that `match` accepts,
    // waiting at most `timeoutMs`.
    std::optional<Received> waitFor(const std::function<bool(const Received &)> &match,
                                    int timeoutMs = 10000, std::size_t from = 0) const;
    std::optional<Received> waitFor(const QString &topic, const QByteArray &payload,
                                    int timeoutMs = 10000, std::size_t from = 0) const;
    std::size_t count() const;

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const struct mosquitto_message *message);
    static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);

    mosquitto *m_mosq = nullptr;
    QStringList m_patterns;
    mutable std::mutex m_mutex;
    std::vector<Received> m_messages;
    bool m_connected = false;
    int m_subscribed = 0;
};

// Runs `body` every few milliseconds until it gives true or the time is up; the event loop runs
// in between.
bool waitUntil(const std::function<bool()> &body, int timeoutMs = 10000);
