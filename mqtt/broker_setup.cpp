// SPDX-License-Identifier: MIT
// tervalo-mqtt's broker as its options give it: the client's settings with the password from its
// file, the discovery configs, and --remove-discovery.

#include "broker_setup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSysInfo>
#include <QTimer>

#include <sys/stat.h>

namespace tervalo::mqtt {

namespace {

// The password: the first line of the file, without its line end. A file that others may read
// is used, with a warning; the password itself never reaches the log.
std::optional<QByteArray> readPassword(const QString &path, const Log &log)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log.error(
            QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    struct stat info
    {
    };
    if (::fstat(file.handle(), &info) == 0 && (info.st_mode & (S_IROTH | S_IWOTH)))
        log.error(QStringLiteral("warning: every user of this machine can read the password file "
                                 "%1; make it readable by its owner (and the service's group) "
                                 "only: chmod o-rwx %1")
                      .arg(path));
    QByteArray password = file.readLine(64 * 1024);
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty())
        log.error(
            QStringLiteral("warning: the password file %1 holds an empty password").arg(path));
    return password;
}

} // namespace

// The broker, the client id and the credentials as the options give them; nothing when the
// password file cannot be read (said).
std::optional<MqttClient::Settings> clientSettings(const Options &options, int port, const Log &log)
{
    MqttClient::Settings client;
    client.host = options.brokerHost;
    client.port = options.brokerPort;
    client.clientId =
        options.clientId.isEmpty()
            ? QStringLiteral("tervalo-mqtt-%1-%2")
                  .arg(machineName(options, QSysInfo::machineHostName()), QString::number(port))
            : options.clientId;
    client.username = options.username;
    if (!options.passwordFile.isEmpty()) {
        client.password = readPassword(options.passwordFile, log);
        if (!client.password)
            return std::nullopt;
    }
    client.tlsCa = options.tlsCa;
    client.tlsCert = options.tlsCert;
    client.tlsKey = options.tlsKey;
    return client;
}

Discovery discoveryFor(const Options &options, const QString &base, const keeper::RelayRules &rules)
{
    Discovery discovery;
    for (int relay = 1; relay <= kRelays; ++relay)
        discovery.names[std::size_t(relay - 1)] = rules.relay(relay).name;
    discovery.prefix = options.discoveryPrefix;
    discovery.birth = options.birthTopic;
    discovery.boardId = boardIdFor(base);
    discovery.boardName = QStringLiteral("Tervalo relay board %1").arg(base);
    discovery.version = QLatin1String(TERVALO_VERSION);
    return discovery;
}

// --remove-discovery: an empty retained message on each of the bridge's discovery config topics
// (Home Assistant then removes the switches), taken by the broker, and the end. Neither the board
// nor the lock is touched, and the client id is one of its own, so that a bridge running with
// these topics stays on the broker.
int removeDiscovery(const Options &options, int port, const Log &log, QCoreApplication &app)
{
    constexpr int kReachMs = 30000;
    constexpr int kTakenMs = 10000;
    const QString base = baseTopic(options, port, QSysInfo::machineHostName());
    const Discovery discovery = discoveryFor(options, base);
    auto client = clientSettings(options, port, log);
    if (!client)
        return 1;
    client->clientId += QStringLiteral("-remove");
    MqttClient mqtt(*client);
    if (const auto why = mqtt.prepare()) {
        log.error(*why);
        return 1;
    }
    int status = 1;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &app, [&] {
        log.error(QStringLiteral("the broker %1 was not reached within %2 s: nothing removed")
                      .arg(mqtt.brokerName())
                      .arg(kReachMs / 1000));
        mqtt.stop(0);
        app.exit(1);
    });
    QObject::connect(&mqtt, &MqttClient::note, &app, [&](const QString &text) { log.info(text); });
    QObject::connect(
        &mqtt, &MqttClient::refused, &app,
        [&](const QString &why) {
            log.error(why + QStringLiteral(": check the user name and the password file"));
            app.exit(1);
        },
        Qt::QueuedConnection);
    QObject::connect(&mqtt, &MqttClient::connected, &app, [&] {
        limit.stop();
        for (int relay = 1; relay <= kRelays; ++relay)
            mqtt.publish(discovery.configTopic(relay), QByteArray(), true);
        if (mqtt.settle(QDeadlineTimer(kTakenMs), [] { return true; })) {
            log.info(QStringLiteral("removed the discovery configs of %1 (%2/switch/%3_relayN/"
                                    "config)")
                         .arg(base, discovery.prefix, discovery.boardId));
            status = 0;
        } else {
            log.error(QStringLiteral("the broker %1 did not take the removal within %2 s")
                          .arg(mqtt.brokerName())
                          .arg(kTakenMs / 1000));
        }
        mqtt.stop(kTakenMs);
        app.exit(status);
    });
    mqtt.start();
    limit.start(kReachMs);
    app.exec();
    return status;
}

} // namespace tervalo::mqtt
