// SPDX-License-Identifier: MIT
#include "mqtt_client.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace tervalo::mqtt {

namespace {

constexpr int kMaxDelaySeconds = 60;
// A broker that takes a connection and drops it again at once (a client id taken by another
// client, access rules that refuse the subscription) must not be hammered every second.
constexpr int kLastingConnectionMs = 30000;
// A broker that takes the connection (or not even that) and never answers it.
constexpr int kAnswerMs = 10000;
constexpr int kKeepAliveTickMs = 1000;

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString libraryError(int rc, int savedErrno)
{
    QString text = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(savedErrno))
                                        : QString::fromUtf8(mosquitto_strerror(rc));
    // Said within a line of ours ("...; next attempt in 2 s"), without its own full stop.
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QByteArray local(const QString &text)
{
    return QFile::encodeName(text);
}

} // namespace

MqttClient::MqttClient(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    initialiseLibrary();
    m_keepAlive.setInterval(kKeepAliveTickMs);
    connect(&m_keepAlive, &QTimer::timeout, this, &MqttClient::keepAlive);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttClient::attempt);
    m_lasted.setSingleShot(true);
    m_lasted.setInterval(kLastingConnectionMs);
    connect(&m_lasted, &QTimer::timeout, this, [this] { m_delaySeconds = 1; });
    m_unanswered.setSingleShot(true);
    m_unanswered.setInterval(kAnswerMs);
    connect(&m_unanswered, &QTimer::timeout, this, &MqttClient::giveUpAttempt);
    m_subscriptionWait.setSingleShot(true);
    m_subscriptionWait.setInterval(kAnswerMs);
    connect(&m_subscriptionWait, &QTimer::timeout, this, [this] {
        if (m_connected && !m_subscribing.empty())
            abandon(QStringLiteral("the broker did not answer the subscription within %1 s")
                        .arg(kAnswerMs / 1000));
    });
}

MqttClient::~MqttClient()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

QString MqttClient::brokerName() const
{
    const bool v6 = m_settings.host.contains(QLatin1Char(':'));
    return (v6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2"))
        .arg(m_settings.host)
        .arg(m_settings.port);
}

std::optional<QString> MqttClient::prepare()
{
    m_mosq = mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this);
    if (!m_mosq)
        return QStringLiteral("cannot make an MQTT client: %1")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small packets go out at once: a state must not wait for the acknowledgement of the last.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::onPublish);
    mosquitto_subscribe_callback_set(m_mosq, &MqttClient::onSubscribe);

    if (!m_settings.username.isEmpty()) {
        const QByteArray user = m_settings.username.toUtf8();
        const int rc = mosquitto_username_pw_set(
            m_mosq, user.constData(),
            m_settings.password ? m_settings.password->constData() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("the user name cannot be used: %1").arg(libraryError(rc, errno));
    }
    if (!m_settings.tlsCa.isEmpty()) {
        const QByteArray ca = local(m_settings.tlsCa);
        const QByteArray cert = local(m_settings.tlsCert);
        const QByteArray key = local(m_settings.tlsKey);
        const int rc = mosquitto_tls_set(m_mosq, ca.constData(), nullptr,
                                         cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return QStringLiteral("the TLS files cannot be used (CA %1%2): %3")
                .arg(m_settings.tlsCa,
                     cert.isEmpty() ? QString()
                                    : QStringLiteral(", certificate %1, key %2")
                                          .arg(m_settings.tlsCert, m_settings.tlsKey),
                     libraryError(rc, errno));
        }
    }
    if (!m_settings.willTopic.isEmpty()) {
        const QByteArray topic = m_settings.willTopic.toUtf8();
        const int rc =
            mosquitto_will_set(m_mosq, topic.constData(), int(m_settings.willPayload.size()),
                               m_settings.willPayload.constData(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("the Last Will cannot be set: %1").arg(libraryError(rc, errno));
    }
    return std::nullopt;
}

void MqttClient::start()
{
    m_stopping = false;
    attempt();
}

void MqttClient::attempt()
{
    if (m_stopping || !m_mosq)
        return;
    ++m_attempts;
    const QByteArray host = m_settings.host.toUtf8();
    errno = 0;
    const int rc = m_connectIssued
                       ? mosquitto_reconnect_async(m_mosq)
                       : mosquitto_connect_async(m_mosq, host.constData(), m_settings.port,
                                                 m_settings.keepAliveSeconds);
    const int saved = errno;
    m_connectIssued = true;
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_mosq) < 0) {
        dropped(libraryError(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, saved));
        return;
    }
    watchSocket();
    m_unanswered.start();
    afterLibraryCall(rc);
}

void MqttClient::giveUpAttempt()
{
    const int socket = mosquitto_socket(m_mosq);
    if (m_connected || m_stopping || socket < 0)
        return;
    m_abandoned = QStringLiteral("the broker did not answer the connection within %1 s")
                      .arg(kAnswerMs / 1000);
    // Shut down under the library: its next read finds the connection gone and closes it, also
    // when it was still being made.
    ::shutdown(socket, SHUT_RDWR);
    readable();
    // A connection still being made is finished (and found gone) by a write.
    if (!m_abandoned.isEmpty() && mosquitto_socket(m_mosq) == socket)
        writable();
}

void MqttClient::watchSocket()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_watchedSocket = mosquitto_socket(m_mosq);
    if (m_watchedSocket < 0)
        return;
    m_readNotifier = std::make_unique<QSocketNotifier>(m_watchedSocket, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::readable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_watchedSocket, QSocketNotifier::Write);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::writable);
    m_keepAlive.start();
}

void MqttClient::readable()
{
    const std::size_t before = m_unacknowledged.size();
    errno = 0;
    m_inLibrary = true;
    const int rc = mosquitto_loop_read(m_mosq, 1);
    m_inLibrary = false;
    // Acknowledge at once what was read. A broker that leaves Nagle's algorithm on (Mosquitto's
    // default) holds a command back until its last small packet to us is acknowledged, which a
    // delayed acknowledgement makes 40 ms.
    if (const int socket = mosquitto_socket(m_mosq); socket >= 0) {
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    afterLibraryCall(rc);
    deliverArrived();
    // Told after the library call, not from its callback: whoever publishes more in answer
    // does so outside the library's reading.
    if (m_connected && m_unacknowledged.size() < before)
        emit acknowledged();
}

void MqttClient::deliverArrived()
{
    // One at a time from the front: a message read while an earlier one is acted on is handed
    // on from there, still in order.
    while (!m_arrived.empty()) {
        const Arrived message = std::move(m_arrived.front());
        m_arrived.pop_front();
        if (message.oversize >= 0)
            emit oversized(message.topic, message.oversize, message.retained);
        else
            emit messageArrived(message.topic, message.payload, message.retained);
    }
}

void MqttClient::writable()
{
    errno = 0;
    m_inLibrary = true;
    const int rc = mosquitto_loop_write(m_mosq, 1);
    m_inLibrary = false;
    afterLibraryCall(rc);
}

void MqttClient::serviceNow(bool read)
{
    // Never from inside the library (one of its callbacks), which holds its own locks then.
    if (m_inLibrary || !m_mosq || m_watchedSocket < 0 ||
        mosquitto_socket(m_mosq) != m_watchedSocket)
        return;
    pollfd watched{m_watchedSocket,
                   short((read ? POLLIN : 0) | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
    if (::poll(&watched, 1, 0) > 0) {
        if (read && (watched.revents & (POLLIN | POLLHUP | POLLERR)))
            readable();
        if ((watched.revents & POLLOUT) && m_watchedSocket >= 0 &&
            mosquitto_socket(m_mosq) == m_watchedSocket)
            writable();
    }
    if (m_watchedSocket >= 0)
        keepAlive();
}

void MqttClient::keepAlive()
{
    if (mosquitto_socket(m_mosq) < 0)
        return;
    errno = 0;
    m_inLibrary = true;
    const int rc = mosquitto_loop_misc(m_mosq);
    m_inLibrary = false;
    afterLibraryCall(rc);
}

void MqttClient::afterLibraryCall(int rc)
{
    const int saved = errno;
    const int socket = mosquitto_socket(m_mosq);
    if (socket < 0) {
        dropped(rc == MOSQ_ERR_SUCCESS ? QStringLiteral("the connection was closed")
                                       : libraryError(rc, saved));
        return;
    }
    if (socket != m_watchedSocket)
        watchSocket();
    m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttClient::dropped(const QString &why)
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_watchedSocket = -1;
    m_keepAlive.stop();
    m_lasted.stop();
    m_unanswered.stop();
    m_subscriptionWait.stop();
    m_subscribing.clear();
    const bool wasConnected = m_connected;
    m_connected = false;
    m_unacknowledged.clear();
    if (m_stopping)
        return;
    if (!m_abandoned.isEmpty()) {
        scheduleRetry(m_abandoned);
        m_abandoned.clear();
        return;
    }
    if (wasConnected) {
        emit note(
            QStringLiteral("lost the connection to the broker %1: %2").arg(brokerName(), why));
        emit connectionLost();
    }
    scheduleRetry(why);
}

void MqttClient::scheduleRetry(const QString &why)
{
    emit note(QStringLiteral("broker %1: %2; next attempt in %3 s")
                  .arg(brokerName(), why)
                  .arg(m_delaySeconds));
    m_retry.start(m_delaySeconds * 1000);
    m_delaySeconds = std::min(m_delaySeconds * 2, kMaxDelaySeconds);
}

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc == 0) {
        client->m_connected = true;
        client->m_unanswered.stop();
        client->m_lasted.start();
        emit client->note(QStringLiteral("connected to the broker %1 as %2")
                              .arg(client->brokerName(), client->m_settings.clientId));
        client->m_everConnected = true;
        // Told from the event loop, after the library has queued again what was in flight when
        // the last connection was lost: what the bridge publishes now comes after it, and wins.
        QMetaObject::invokeMethod(
            client,
            [client] {
                if (client->m_connected)
                    emit client->connected();
            },
            Qt::QueuedConnection);
        return;
    }
    // 2: client id rejected, 4: bad user name or password, 5: not authorised.
    if (rc == 2 || rc == 4 || rc == 5) {
        client->m_stopping = true;
        client->m_retry.stop();
        emit client->refused(
            QStringLiteral("the broker %1 refused the connection: %2")
                .arg(client->brokerName(), QString::fromUtf8(mosquitto_connack_string(rc))));
    }
    // Any other refusal (server unavailable, protocol) closes the socket and is tried again.
}

void MqttClient::onDisconnect(mosquitto *, void *, int)
{
    // The socket is closed right after this returns; afterLibraryCall notices it there.
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    static_cast<MqttClient *>(self)->m_unacknowledged.erase(mid);
}

void MqttClient::onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_subscribing.erase(mid);
    if (client->m_subscribing.empty())
        client->m_subscriptionWait.stop();
    // A return code per pattern: 0x80 (or anything above QoS 2) refuses it, and one refused
    // refuses the request.
    int code = count >= 1 && granted ? granted[0] : 0x80;
    for (int i = 0; granted && i < count; ++i) {
        if (granted[i] < 0 || granted[i] > 2)
            code = granted[i];
    }
    emit client->subscriptionAnswered(mid, code >= 0 && code <= 2, code);
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    if (!message || !message->topic)
        return;
    const QString topic = QString::fromUtf8(message->topic);
    const qsizetype limit = client->m_settings.maxPayload;
    if (limit >= 0 && message->payloadlen > limit) {
        client->m_arrived.push_back({topic, {}, message->retain, message->payloadlen});
        return;
    }
    const QByteArray payload(static_cast<const char *>(message->payload),
                             message->payload ? message->payloadlen : 0);
    client->m_arrived.push_back({topic, payload, message->retain, -1});
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain, int qos)
{
    if (!m_connected || !m_mosq)
        return false;
    const QByteArray name = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, name.constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS && qos > 0)
        m_unacknowledged.insert(mid);
    if (m_writeNotifier && mosquitto_socket(m_mosq) == m_watchedSocket)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
    return rc == MOSQ_ERR_SUCCESS;
}

int MqttClient::subscribe(const QString &pattern, int qos)
{
    return subscribe(QStringList{pattern}, qos);
}

int MqttClient::subscribe(const QStringList &patterns, int qos)
{
    if (!m_connected || !m_mosq || patterns.isEmpty())
        return 0;
    std::vector<QByteArray> names;
    std::vector<char *> pointers;
    for (const QString &pattern : patterns)
        names.push_back(pattern.toUtf8());
    for (QByteArray &name : names)
        pointers.push_back(name.data());
    int mid = 0;
    const int rc = mosquitto_subscribe_multiple(m_mosq, &mid, int(pointers.size()), pointers.data(),
                                                qos, 0, nullptr);
    if (m_writeNotifier && mosquitto_socket(m_mosq) == m_watchedSocket)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
    if (rc != MOSQ_ERR_SUCCESS)
        return 0;
    m_subscribing.insert(mid);
    if (!m_subscriptionWait.isActive())
        m_subscriptionWait.start();
    return mid;
}

void MqttClient::abandon(const QString &why)
{
    if (!m_connected || !m_mosq)
        return;
    m_connected = false;
    m_abandoned = why;
    // The goodbye is queued after what was published before it; the library closes the socket
    // once it has written it, and the next write readiness finds the socket closed.
    errno = 0;
    const int rc = mosquitto_disconnect(m_mosq);
    afterLibraryCall(rc);
}

bool MqttClient::pump(const QDeadlineTimer &deadline, const std::function<bool()> &done)
{
    while (!done()) {
        const int socket = mosquitto_socket(m_mosq);
        if (socket < 0 || deadline.hasExpired())
            return false;
        pollfd watched{socket, short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        if (::poll(&watched, 1, int(std::max<qint64>(1, deadline.remainingTime()))) < 0 &&
            errno != EINTR)
            return false;
        if ((watched.revents & POLLOUT) && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS)
            return false;
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) && mosquitto_socket(m_mosq) >= 0 &&
            mosquitto_loop_read(m_mosq, 1) != MOSQ_ERR_SUCCESS)
            return false;
    }
    return true;
}

bool MqttClient::settle(const QDeadlineTimer &deadline, const std::function<bool()> &publishMore)
{
    if (!m_connected || !m_mosq)
        return false;
    return pump(deadline, [&] { return publishMore() && m_unacknowledged.empty(); });
}

void MqttClient::stop(int timeoutMs)
{
    const bool wasConnected = m_connected;
    m_stopping = true;
    m_retry.stop();
    m_keepAlive.stop();
    m_lasted.stop();
    m_unanswered.stop();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_watchedSocket = -1;
    m_connected = false;
    if (!m_mosq || mosquitto_socket(m_mosq) < 0)
        return;
    const QDeadlineTimer deadline(timeoutMs);
    if (wasConnected) {
        // Every message acknowledged before the goodbye: a socket closed with acknowledgements
        // still unread is reset, and the broker may then lose what it had not read yet.
        pump(deadline, [this] { return m_unacknowledged.empty(); });
    }
    mosquitto_disconnect(m_mosq);
    // Read on until the broker closes the connection, for the same reason.
    pump(deadline, [] { return false; });
}

} // namespace tervalo::mqtt
