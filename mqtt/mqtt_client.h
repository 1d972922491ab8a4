// SPDX-License-Identifier: MIT
#pragma once
// One connection to an MQTT broker through libmosquitto, driven by the Qt event loop of the
// thread that made it: the library runs without a thread of its own, its socket is watched with
// socket notifiers and its keep-alive on a timer, so every callback, signal and publish happens
// on that one thread and nothing needs a lock. A lost or refused connection is tried again after
// a growing delay (1 s, doubled up to 60 s), which starts again at 1 s only once a connection
// has lasted 30 s; an attempt the broker does not answer within 10 s is given up as such.
// Credentials the broker refuses end the attempts.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

struct mosquitto;
struct mosquitto_message;
class QDeadlineTimer;
class QSocketNotifier;

namespace tervalo::mqtt {

class MqttClient : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QString host = QStringLiteral("localhost");
        int port = 1883;
        QString clientId;
        QString username; // empty: none
        std::optional<QByteArray> password;
        QString tlsCa; // empty: no TLS
        QString tlsCert;
        QString tlsKey;
        QString willTopic; // the Last Will, retained
        QByteArray willPayload;
        int keepAliveSeconds = 30;
        // A message with a longer payload is not copied out of the library: it comes as
        // oversized() with its size only. Negative: no limit.
        qsizetype maxPayload = -1;
    };

    explicit MqttClient(Settings settings, QObject *parent = nullptr);
    ~MqttClient() override;
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Sets up the library with the settings (credentials, TLS files, the Last Will). The message
    // when one of them cannot be used; nothing is connected then.
    std::optional<QString> prepare();
    // The first attempt, now; later ones follow by themselves.
    void start();

    bool isConnected() const { return m_connected; }
    // QoS 1 messages handed to the library and not yet acknowledged by the broker: what the
    // library still holds for this connection.
    int backlog() const { return int(m_unacknowledged.size()); }
    // Hands a message to the broker at once when the socket takes it. False when not connected:
    // nothing is kept for later (the bridge publishes what is true again on reconnecting).
    bool publish(const QString &topic, const QByteArray &payload, bool retain, int qos = 1);
    // Asks for a subscription; the broker's answer comes as subscriptionAnswered() with the id
    // given here. 0 when it could not be asked (not connected).
    int subscribe(const QString &pattern, int qos = 1);
    // The same for several patterns in one request, granted or refused as one. A request the
    // broker has not answered within 10 s ends the connection, which is tried again on the
    // schedule.
    int subscribe(const QStringList &patterns, int qos = 1);

    // Ends the connection cleanly once what is queued has gone out (the Last Will stays unsent),
    // and tries again on the reconnect schedule; `why` is logged with the next attempt.
    void abandon(const QString &why);

    // Sends what is still queued and disconnects cleanly (the Last Will stays unsent), waiting at
    // most `timeoutMs` in all. No further attempts follow.
    void stop(int timeoutMs);

    // Drives the connection without the event loop until every message published has been
    // acknowledged and `publishMore` (called on every turn, to publish what now fits) says that
    // nothing is left to publish. False when the connection ended or the deadline came first.
    bool settle(const QDeadlineTimer &deadline, const std::function<bool()> &publishMore);

    QString brokerName() const;

    // What the event loop would do for the connection now, without waiting: reads what has
    // arrived (messages, acknowledgements), writes what is queued and keeps the connection alive.
    // For a caller that holds the event loop for a while (a write to a board that does not read).
    // With `read` false nothing is read: whoever hands the messages on has no room for more.
    void serviceNow(bool read = true);

signals:
    void connected();
    void connectionLost();
    // The broker refused the credentials (or the client id): trying again would not help.
    void refused(const QString &why);
    void messageArrived(const QString &topic, const QByteArray &payload, bool retained);
    // A message over the payload limit, left where the library read it.
    void oversized(const QString &topic, qsizetype size, bool retained);
    // The broker acknowledged messages: the backlog is smaller.
    void acknowledged();
    // The broker's answer to subscribe(): `granted` false when it refused the subscription
    // (return code 0x80), true with the QoS it granted otherwise.
    void subscriptionAnswered(int id, bool granted, int code);
    // One line for the log: each attempt that failed, each loss, each reconnection.
    void note(const QString &text);

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);

    void attempt();
    void giveUpAttempt();
    void watchSocket();
    void readable();
    void writable();
    void keepAlive();
    // After every call into the library: a closed socket is a lost connection, and a queued
    // packet wants the socket's write readiness watched.
    void afterLibraryCall(int rc);
    void dropped(const QString &why);
    void scheduleRetry(const QString &why);
    // Drives the connection without the event loop until `done` or the deadline; false when the
    // connection ended or the time ran out first.
    bool pump(const QDeadlineTimer &deadline, const std::function<bool()> &done);
    // Hands on what the library read, in order, once the library has returned: whoever acts on
    // a message (a write that waits for the board and serves the connection meanwhile) may then
    // call into the library again.
    void deliverArrived();

    Settings m_settings;
    mosquitto *m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    int m_watchedSocket = -1;
    QTimer m_keepAlive;
    QTimer m_retry;
    QTimer m_lasted;             // a connection that has lasted this long resets the delay
    QTimer m_unanswered;         // an attempt the broker has not answered in this time is given up
    QTimer m_subscriptionWait;   // the oldest subscription not answered, given up in this time
    std::set<int> m_subscribing; // the ids of subscriptions asked and not yet answered
    int m_delaySeconds = 1;
    int m_attempts = 0;
    bool m_connected = false;
    bool m_stopping = false;
    bool m_everConnected = false;
    bool m_connectIssued = false;
    bool m_inLibrary = false;       // inside a call into the library (its callbacks included)
    QString m_abandoned;            // why the connection is being ended by this side, while it is
    std::set<int> m_unacknowledged; // message ids of QoS 1 messages not yet acknowledged
    struct Arrived
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
        qsizetype oversize = -1; // the size of a payload left in the library, else -1
    };
    std::deque<Arrived> m_arrived; // read by the library, not yet handed on
};

} // namespace tervalo::mqtt
