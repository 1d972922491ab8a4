// SPDX-License-Identifier: MIT
#include "broker_rig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Starts a real mosquitto process and talks to it through libmosquitto. Broker writes a
// configuration, launches the program and polls its port until a connection succeeds. Probe's
// callbacks run on the library's thread and append to a list under a mutex, while the test's
// thread reads that list through copies or polls it with waitUntil(). The list only grows, so an
// index taken earlier stays valid as a starting point. The constant bounds each wait for the
// broker to start or end and for a probe to subscribe.
constexpr int kStartMs = 10000;

// Binds to port 0 so that the system picks a free port, then asks which one it was. The socket is
// closed again so that mosquitto can bind the port itself. Gives 0 on failure, which
// Broker::start() refuses.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Tries a real connection and drops it at once; success means that something is listening on the
// port.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

} // namespace

bool waitUntil(const std::function<bool()> &body, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The condition comes before the deadline, so it is tested at least once, even with a
        // timeout of 0, and once more after the last sleep.
        if (body())
            return true;
        if (deadline.hasExpired())
            return false;
        // QProcess and sockets on this thread learn of changes through the event loop; without
        // this a condition such as isRunning() could stay stale until the time is up.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
}

Broker::Broker()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // Chosen once for the object's life: address() is valid before start(), and a broker started
    // again after kill() returns on the same port, where its clients look for it.
    m_port = freePort();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

Broker::~Broker()
{
    kill();
}

bool Broker::start()
{
    if (!m_dir.isValid() || m_port <= 0)
        return false;
    const QString path = m_dir.filePath(QStringLiteral("mosquitto.conf"));
    QFile conf(path);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray text =
        QStringLiteral("listener %1 127.0.0.1\npersistence false\n").arg(m_port).toUtf8();
    // Mosquitto 2 turns anonymous clients away once a listener is configured, so they are let in
    // here unless the test's own lines mention the setting.
    if (!extra.join(QLatin1Char('\n')).contains(QLatin1String("allow_anonymous")))
        text += "allow_anonymous true\n";
    text += extra.join(QLatin1Char('\n')).toUtf8() + '\n';
    conf.write(text);
    // Closing flushes the text to disk before mosquitto reads it.
    conf.close();
    m_process.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), path});
    if (!m_process.waitForStarted(kStartMs))
        return false;
    // Also stops waiting when the process ends, as it does on a bad configuration, instead of
    // using up the whole timeout. The second isRunning() tells the two outcomes apart.
    const bool up =
        waitUntil([this] { return accepts(m_port) || !isRunning(); }, kStartMs) && isRunning();
    if (!up)
        m_log += m_process.readAll();
    return up;
}

void Broker::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(kStartMs);
    // Read after the process has ended, so that its last lines are in the log too.
    m_log += m_process.readAll();
}

Probe::Probe(int port, const QStringList &patterns, const Login &login) : m_patterns(patterns)
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // Without an id the library makes one up, which requires a clean session (true). The last
    // argument comes back to the callbacks as `self`.
    m_mosq = mosquitto_new(nullptr, true, this);
    if (!m_mosq)
        return;
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Set before the library's thread starts, so that no early event is missed.
    mosquitto_connect_callback_set(m_mosq, &Probe::onConnect);
    mosquitto_message_callback_set(m_mosq, &Probe::onMessage);
    mosquitto_subscribe_callback_set(m_mosq, &Probe::onSubscribe);
    if (!login.username.isEmpty())
        mosquitto_username_pw_set(m_mosq, login.username.toUtf8().constData(),
                                  login.password.constData());
    if (!login.tlsCa.isEmpty())
        mosquitto_tls_set(m_mosq, QFile::encodeName(login.tlsCa).constData(), nullptr, nullptr,
                          nullptr, nullptr);
    // Retries at a steady one second, so a probe soon finds a broker that was restarted.
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_mosq);
    waitUntil([this] { return isConnected(); }, kStartMs);
}

Probe::~Probe()
{
    if (!m_mosq)
        return;
    mosquitto_disconnect(m_mosq);
    // The thread must be gone before the client is destroyed and before the members its callbacks
    // write to.
    mosquitto_loop_stop(m_mosq, true);
    mosquitto_destroy(m_mosq);
}

void Probe::onConnect(mosquitto *mosq, void *self, int rc)
{
    auto *probe = static_cast<Probe *>(self);
    if (rc != 0)
        return;
    {
        // Acknowledgements are counted afresh for each connection. The lock is released before
        // subscribing.
        std::lock_guard lock(probe->m_mutex);
        probe->m_subscribed = 0;
    }
    // Again after every reconnection: the broker forgets the subscriptions of a clean session.
    for (const QString &pattern : probe->m_patterns)
        mosquitto_subscribe(mosq, nullptr, pattern.toUtf8().constData(), 1);
}

void Probe::onSubscribe(mosquitto *, void *self, int, int, const int *)
{
    auto *probe = static_cast<Probe *>(self);
    std::lock_guard lock(probe->m_mutex);
    // Each pattern is acknowledged separately, so with two patterns the second answer makes the
    // probe connected. A probe without patterns never gets there.
    if (++probe->m_subscribed >= probe->m_patterns.size())
        probe->m_connected = true;
}

void Probe::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *probe = static_cast<Probe *>(self);
    // The library frees the message after the callback, so topic and payload are copied. An empty
    // message may have a null payload, which becomes an empty array.
    Received received{QString::fromUtf8(message->topic),
                      QByteArray(static_cast<const char *>(message->payload),
                                 message->payload ? message->payloadlen : 0),
                      message->retain};
    std::lock_guard lock(probe->m_mutex);
    probe->m_messages.push_back(std::move(received));
}

bool Probe::isConnected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

bool Probe::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    // Sent with QoS 1. True means that the library took the message, not that the broker has
    // confirmed it.
    return m_mosq &&
           mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                             payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS;
}

std::vector<Received> Probe::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

QList<QByteArray> Probe::payloads(const QString &topic, std::size_t from) const
{
    QList<QByteArray> found;
    std::lock_guard lock(m_mutex);
    for (std::size_t i = from; i < m_messages.size(); ++i) {
        if (m_messages[i].topic == topic)
            found << m_messages[i].payload;
    }
    return found;
}

QByteArray Probe::last(const QString &topic, std::size_t from) const
{
    // Takes no lock here: payloads() locks the mutex itself, and a std::mutex cannot be locked
    // twice by one thread.
    const QList<QByteArray> found = payloads(topic, from);
    return found.isEmpty() ? QByteArray() : found.last();
}

std::size_t Probe::count() const
{
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

std::optional<Received> Probe::waitFor(const std::function<bool(const Received &)> &match,
                                       int timeoutMs, std::size_t from) const
{
    std::optional<Received> found;
    waitUntil(
        [&] {
            // Held for one scan only, so that the library's thread can add messages between polls.
            // `match` runs under it and must not call the probe's own methods, which would
            // deadlock.
            std::lock_guard lock(m_mutex);
            for (std::size_t i = from; i < m_messages.size(); ++i) {
                if (match(m_messages[i])) {
                    found = m_messages[i];
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

std::optional<Received> Probe::waitFor(const QString &topic, const QByteArray &payload,
                                       int timeoutMs, std::size_t from) const
{
    // Messages already recorded count as well. To wait for a new one, pass as `from` the count()
    // taken before the action.
    return waitFor([&](const Received &m) { return m.topic == topic && m.payload == payload; },
                   timeoutMs, from);
}
