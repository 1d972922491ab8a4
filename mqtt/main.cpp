// SPDX-License-Identifier: MIT
// tervalo-mqtt: one relay board on an MQTT broker, with Home Assistant discovery. It holds the
// board's port from start to stop, serves it to the user's other Tervalo programs, and runs the
// window's shut-down when it is stopped.

#include "bridge.h"
#include "bridge_lock.h"
#include "bridge_options.h"
#include "broker_setup.h"
#include "command_line.h"
#include "device_map.h"
#include "device_record.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "holder_process.h"
#include "mscomm.h"
#include "numbers.h"
#include "relay_rules.h"
#include "restore_file.h"
#include "settings_store.h"
#include "startup.h"
#include "stop_signals.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>

#include <mosquitto.h>

#include <csignal>
#include <cstdio>

using namespace tervalo;
using namespace tervalo::mqtt;

namespace {

// A raw string, printed as it stands: a closing parenthesis followed by a double quote inside the
// text would end it. Its numbers are typed out, not taken from the code, so a changed default or
// limit has to be changed here too: the port 1883 and the prefix in Options, the 5 s of kProbeMs,
// the 3 requests of kMostUnanswered.
constexpr const char *kHelp = R"(Usage: tervalo-mqtt [OPTION]...
Put the relay board on a serial port on an MQTT broker: commands in, states,
availability and Home Assistant discovery out.

Broker:
  --broker HOST[:PORT]     the broker (default localhost:1883)
  --client-id ID           the MQTT client id (default tervalo-mqtt-<host>-<N>)
  --username NAME          log in as NAME
  --password-file FILE     the password: the first line of FILE (never on the
                           command line)
  --tls-ca FILE            TLS with this CA certificate (TLS is on when a CA is
                           given)
  --tls-cert FILE, --tls-key FILE
                           a client certificate and its key, for TLS
Board:
  --port N                 the port number, 1 to 255; default: the port stored
                           by Tervalo ("PortS"), else the one detection proposes
  --settings TEXT          speed,parity,data bits,stop bits; default: the
                           stored settings ("Setari"), else 9600,N,8,1
  --board KIND             ff (FTDI boards), a0 (CH340 boards with a checksum),
                           modbus[:ADDRESS] (Modbus RTU coils, address 1 to
                           247, default 1) or modbus-reg[:ADDRESS] (Modbus RTU
                           registers); fewer than 8 relays: :RELAYS (ff:4,
                           a0:4, modbus:1:4), an a0 board's frame gap in ms:
                           a0:8:20 (default 10); default: the kind stored by
                           Tervalo ("Placa"), else ff
  --answer-time TIME       how long a Modbus board has to answer each request:
                           milliseconds (500, 500ms) or seconds (1.5s), 10 ms
                           to 10 s; default: the time stored by Tervalo
                           ("Raspuns"), else 500 ms (libmodbus's default)
  --poll SECONDS           read a Modbus board every SECONDS and publish what
                           changed (a relay switched at the board by hand);
                           default 0: only at opening and after a failure
  --at-start WHAT           what the relays do at start: off (the default: all
                           off, and the window's shut-down at the stop), keep
                           (nothing switched at start or stop; a state is
                           published once its relay has been switched or
                           read) or restore (the states last published, once
                           the board is there, from a file of the bridge's
                           own; nothing switched at the stop)
  --keep-relays            the same as --at-start keep
  --state-folder DIR       where --at-start restore keeps its file, portN.state
                           (default: $STATE_DIRECTORY, the service's, else
                           $XDG_STATE_HOME/tervalo, else the folder
                           ~/.local/state/tervalo)
  --rules TEXT             the relay rules: names, longest on-times, interlock
                           groups ("1 name=pump longest=10m; group 5,6
                           dead=500ms"); the file's "rules =" lines add up, and
                           --rules replaces them; default: the rules Tervalo
                           stored for the port ("Relee<N>")
  --accept-device          take the device the port names now as the board,
                           although it is not the one last recorded for the
                           port (8060); later openings must find this one
  --shared-folder DIR      serve the board in DIR instead of the runtime
                           folder, to root, this user and the members of DIR's
                           group (the service: /run/tervalo, group dialout);
                           the desk's programs look there after their own
Topics:
  --topic BASE             the base topic (default tervalo/<host>/port<N>;
                           --topic tervalo/port<N> keeps the earlier one)
  --host-name NAME         the machine's name in the default topic and client
                           id (default: the host name; in lower case, . made
                           _, any character but a letter, digit or - made %
                           and its hex digits)
  --discovery-prefix P     Home Assistant's discovery prefix (homeassistant)
  --birth-topic TOPIC      where Home Assistant says it has started
                           (homeassistant/status): configs and states are
                           published again then
  --no-discovery           publish no discovery configs
  --remove-discovery       remove this bridge's discovery configs from the
                           broker (as --topic, --host-name, --port and
                           --discovery-prefix name them) and end; the board
                           is not touched
Other:
  --config FILE            read options from FILE, one "name = value" a line
                           with the names above ("keep-relays = true"); the
                           command line wins over the file
  -q, --quiet              log errors only
  -h, --help               show this help and exit
  --version                show the version and exit

Topics under BASE:
  relay/N/set, all/set     commands: ON or OFF (also 1/0, true/false, any case)
                           or timed: {"state":"ON","for":2.5} switches on and
                           2.5 s later off, {"state":"OFF","for":"5s"} off and
                           5 s later on again (seconds 0.05 to 86400, or 50ms
                           to 24h); a newer command for the relay cancels the
                           pending half, one for all every pending half
  relay/N/state            retained ON or OFF, once a line went out whole (or,
                           on a Modbus board, once the board was read); None
                           when nobody knows (a Modbus write whose answer was
                           lost or wrong, and no read since)
  relay/N/source           Modbus boards only: retained "read" when the state
                           was read from the board (at every opening and
                           after a line that failed), "told" when a line set it
  availability             retained online; offline on a stop (and as the Last
                           Will when the bridge dies)
  board/availability       retained online while the board's device is open
                           and it answers, offline while it is gone (looked
                           for every 0.5 s; when back, all relays off, or with
                           --keep-relays every state None until switched) or
                           a Modbus board has left 3 requests in a row
                           unanswered (read every 5 s until it answers)
  error                    "NUMBER TEXT" for a line that failed or a command
                           refused (a timed one that cannot be used, a pulse
                           shorter than the board takes)

At start all relays are switched off; SIGTERM, SIGINT or SIGHUP switch off what
the bridge keeps on for a while (pending "off" halves, longest on-times), then
relay 1 and all relays off (not with --at-start keep or restore), publish
offline and end the program. A pending "on" half is never written at a stop.

Exit status: 0 after a stop by signal, 1 on a failure that trying again cannot
mend (refused credentials, unusable TLS files or password file, no port, a
bridge serving the port already), 2 on a usage error (nothing opened, nothing
connected).
)";

// How long a holder of the device has to answer at start.
constexpr int kHolderWaitMs = 1000;

using cmdline::print;
using cmdline::StopSignals;

// A variable set to nothing counts as not set. With it the sysfs and device roots can be pointed
// at another tree, which detection, the port map and the opening of the port then share.
std::filesystem::path fromEnvironment(const char *name, const std::filesystem::path &fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : std::filesystem::path(value.toStdString());
}

// Settles every option first (given, else stored, else a default or detection), then claims the
// board with locks, then prepares the broker, and only then builds the bridge and enters the event
// loop. Each failure before the loop is logged and returns 1. The locals are destroyed in reverse
// order, so the bridge goes before the broker client, the locks and the port it was built with.
int run(const Options &options, QCoreApplication &app)
{
    Log log;
    log.quiet = options.quiet;
    const auto configDir = userConfigDir();
    const auto sysRoot = fromEnvironment("TERVALO_SYSFS_ROOT", "/sys");
    const auto devRoot = fromEnvironment("TERVALO_DEV_ROOT", "/dev");

    // The port and settings as tervalo-switch takes them: given, else stored, else detected.
    std::optional<SettingsStore> store;
    // The store is made at the first value that is missing from the options and then kept for the
    // later ones. The fallback handed in is a null string where the caller must tell "not stored"
    // from a stored text.
    const auto stored = [&store](const char *key, const QString &fallback) {
        if (!store)
            store.emplace();
        return store->read(key, fallback);
    };
    int port = 0;
    if (options.port) {
        // A given port wins without a look at the store or at the devices. In the other two
        // branches 0 stands for "none found", which the range check below turns into the error.
        port = *options.port;
    } else if (const QString text = stored(store::kPortKey, QString()); !text.isNull()) {
        // A stored text that yields no number in the range of a 16-bit integer leaves 0. Detection
        // is not tried then: it is asked only when nothing is stored at all.
        const auto number = roundHalfEven<std::int16_t>(leadingNumber(text.toStdString()));
        port = number ? *number : 0;
    } else {
        DeviceMapRegistry registry(sysRoot, configDir, devRoot);
        try {
            port = Startup::FindVcpPort(registry.api());
        } catch (...) {
            port = 0; // detection that fails proposes nothing
        }
    }
    // One check for all three sources, so that everything after it (topics, client id, lock, the
    // cast to std::int16_t) can count on a port within the limits.
    if (port < kLowestPort || port > kHighestPort) {
        log.error(QStringLiteral("%1 No port is chosen (none given, stored or detected); give one "
                                 "with --port N")
                      .arg(errc::PortUnusable));
        return 1;
    }
    const QString settings =
        options.settings ? *options.settings
                         : stored(store::kSettingsKey, QLatin1String(store::kDefaultSettings));
    board::Board board;
    if (options.board) {
        board = *options.board;
    } else if (const QString text = stored(store::kBoardKey, QString()); !text.isNull()) {
        std::string warning;
        // A stored kind that draws a warning does not stop the bridge: the warning is logged and
        // the board that storedBoard returned is used. The stored answer time below is handled the
        // same way.
        board = board::storedBoard(text.toStdString(), &warning);
        if (!warning.empty())
            log.error(QStringLiteral("warning: the %1").arg(QString::fromStdString(warning)));
    }

    // Settled whatever the board's kind, and handed to the bridge in any case; the start message
    // names it for a Modbus board only.
    int answerTimeMs = board::kDefaultAnswerTimeMs;
    if (options.answerTimeMs) {
        answerTimeMs = *options.answerTimeMs;
    } else if (const QString text = stored(store::kAnswerTimeKey, QString()); !text.isNull()) {
        std::string warning;
        answerTimeMs = board::storedAnswerTime(text.toStdString(), &warning);
        if (!warning.empty())
            log.error(QStringLiteral("warning: the %1").arg(QString::fromStdString(warning)));
    }

    // The removal needs no more than the port number, which goes into the default base topic and
    // the client id. It leaves before the rules are read, so stored rules that cannot be parsed do
    // not keep the configs from being removed, and before any lock is taken, so it also works
    // beside a running bridge.
    if (options.removeDiscovery)
        return removeDiscovery(options, port, log, app);

    // The relay rules: given, else stored for the port. Rules that cannot be read keep the
    // bridge from starting: a longest on-time or an interlock that nobody keeps must not exist.
    keeper::RelayRules rules;
    // Rules from the options are already parsed and replace the stored ones as a whole; the two
    // are not merged.
    if (options.rules) {
        rules = *options.rules;
    } else if (const QByteArray key = store::relayRulesKey(port);
               !stored(key.constData(), QString()).isEmpty()) {
        const auto parsed = keeper::parseRules(stored(key.constData(), QString()));
        // parseRules gives either the rules or the reason why not. The message names the key and
        // the store's location, so that the user can find the text that has to be mended.
        if (const auto *why = std::get_if<QString>(&parsed)) {
            log.error(QStringLiteral("%1 The relay rules stored for port %2 (\"%3\" in %4) cannot "
                                     "be read: %5; give the bridge its own with --rules or "
                                     "\"rules =\" in its file")
                          .arg(errc::RulesUnusable)
                          .arg(port)
                          .arg(QLatin1String(key), store->location(), *why));
            return 1;
        }
        rules = std::get<keeper::RelayRules>(parsed);
    }
    // Where --at-start restore keeps the states: the folder given, else the service's state
    // folder (systemd's StateDirectory; the first, should it name several), else the user's.
    QString restoreFile;
    // For the other two kinds of start the file name stays empty, which the start message below
    // takes as "no file".
    if (options.atStart == AtStart::Restore) {
        QString folder = options.stateFolder;
        // Each step applies only while the folder is still empty, so the first source that names
        // one wins. "/var/lib/a:/var/lib/b" in $STATE_DIRECTORY gives "/var/lib/a", used as it is;
        // the two user folders get a subfolder of their own, so HOME=/home/u gives
        // /home/u/.local/state/tervalo.
        if (folder.isEmpty())
            folder = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
        if (folder.isEmpty() && !qEnvironmentVariable("XDG_STATE_HOME").isEmpty())
            folder = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/tervalo");
        if (folder.isEmpty() && !qEnvironmentVariable("HOME").isEmpty())
            folder = qEnvironmentVariable("HOME") + QStringLiteral("/.local/state/tervalo");
        // One test for two cases: an empty folder does not start with a slash either. A relative
        // one is refused because it would depend on the directory the program was started in, and
        // the next start could look for the states elsewhere.
        if (!folder.startsWith(QLatin1Char('/'))) {
            log.error(QStringLiteral("--at-start restore needs a state folder: give one with "
                                     "--state-folder DIR (no $STATE_DIRECTORY, $XDG_STATE_HOME "
                                     "or $HOME names one)"));
            return 1;
        }
        restoreFile = restoreFilePath(folder, port);
    }

    MSComm comm(PortMap(configDir, devRoot));
    comm.setSysRoot(sysRoot);
    // The device is the one the port named before, within this run and since the last program
    // that served it: else it gets nothing (8060), and the bridge looks on for its own.
    const QString recordsIn =
        options.sharedFolder.isEmpty() ? endpoint::sharedFolder() : options.sharedFolder;
    // The folder is captured by copy: recordsIn is declared after comm and so is destroyed before
    // it, and a reference kept in comm would outlast it.
    comm.setDeviceRecords([recordsIn](const std::string &device) {
        return endpoint::recordedDevice(QString::fromStdString(device), recordsIn);
    });
    comm.setAcceptHint(QStringLiteral("The bridge opens the board again once it is back; if this "
                                      "device is the board now, restart the bridge with "
                                      "--accept-device"));
    // Has to come before the bridge opens the port, as it is meant for the first opening of this
    // run; later ones are compared with the record again.
    if (options.acceptDevice)
        comm.acceptNextDevice();
    bool refused = false;
    // Both calls are made, in this order, before the loop looks at the first result. A wrong port
    // and wrong settings are thus both reported in one run, and only then does the program end.
    for (const Fault &fault : {comm.setCommPort(std::int16_t(port)), comm.setSettings(settings)}) {
        if (fault) {
            log.error(QStringLiteral("%1 %2")
                          .arg(fault->number)
                          .arg(QString::fromStdString(fault->description)));
            refused = true;
        }
    }
    if (refused)
        return 1;

    // One bridge per board: a second one would take the first one's client id and topics, and
    // the two would push each other off the broker. Decided by a lock on the device's name,
    // taken at once or not at all, before the board or the broker is touched. A window or
    // tervalo-switch that holds the device is waited for instead (the bridge opens the port once
    // it is free).
    BridgeLock lock;
    // A port-map link that leads nowhere yet names no device either: the device it will lead to
    // is claimed once it is there.
    const QString device = comm.devicePath().isEmpty() || !QFileInfo::exists(comm.devicePath())
                               ? QString()
                               : endpoint::canonicalDevice(comm.devicePath());
    // For messages only. The lock and the later checks get `device` itself, whose emptiness says
    // that the port names no device yet.
    const QString named = device.isEmpty() ? QStringLiteral("no device") : device;
    // The start goes on in two cases only: the lock was taken, or not every place could be locked
    // but at least one was. `lock` is a local of run, so it stays in being until the bridge has
    // been destroyed.
    switch (lock.take(device, port, options.sharedFolder)) {
    case BridgeLock::Outcome::Taken:
        break;
    case BridgeLock::Outcome::HeldByAnother: {
        // The one serving says who it is; one that has only just started, its lock file.
        QString who;
        endpoint::Requester requester(device);
        // An empty device has no endpoint to ask, so the lock's pid is used at once. Otherwise the
        // requester serves only to find the address; it is disconnected before
        // endpointHolderProcess makes a connection of its own to learn the peer's pid.
        if (!device.isEmpty() && requester.connectToHolder(kHolderWaitMs)) {
            const QString address = requester.address();
            requester.disconnectFromHolder();
            // The endpoint may be served by a window or tervalo-switch while the other bridge is
            // still waiting for the port. Only a process named tervalo-mqtt is therefore reported
            // from here; else the pid known to the lock names the bridge.
            if (const auto holder = endpointHolderProcess(address, kHolderWaitMs);
                holder && holder->name == QLatin1String("tervalo-mqtt"))
                who = holder->describe();
        }
        if (who.isEmpty())
            who = lock.otherPid() > 0 ? processById(lock.otherPid()).describe()
                                      : QStringLiteral("another tervalo-mqtt");
        log.error(QStringLiteral("port %1 (%2) is served by another bridge already: %3; one "
                                 "bridge per board (stop that one first)")
                      .arg(port)
                      .arg(named, who));
        return 1;
    }
    case BridgeLock::Outcome::NoPlace:
        // NoPlace covers two situations, told apart by taken(): without a single lock the bridge
        // must not start, with some of them it goes on after a warning.
        if (!lock.taken()) {
            // Without any lock a second bridge could start beside this one and fight it.
            log.error(QStringLiteral("port %1 (%2): no lock against a second bridge can be taken: "
                                     "%3")
                          .arg(port)
                          .arg(named, lock.fault()));
            return 1;
        }
        log.error(QStringLiteral("warning: not every lock against a second bridge for %1 could be "
                                 "taken: %2")
                      .arg(named, lock.fault()));
        break;
    }
    // Having the lock does not mean that the device is free: the window and tervalo-switch may
    // hold it as well. This asks the endpoint, in the shared folder too when one is given. Another
    // bridge found there ends the start; any other holder, or one whose process cannot be told, is
    // logged and the start goes on.
    if (!device.isEmpty()) {
        endpoint::Requester requester(device);
        if (!options.sharedFolder.isEmpty())
            requester.setSharedFolder(options.sharedFolder);
        if (requester.connectToHolder(kHolderWaitMs)) {
            const QString address = requester.address();
            requester.disconnectFromHolder();
            const auto holder = endpointHolderProcess(address, kHolderWaitMs);
            const QString who =
                holder ? holder->describe() : QStringLiteral("another Tervalo program");
            if (holder && holder->name == QLatin1String("tervalo-mqtt")) {
                log.error(QStringLiteral("port %1 (%2) is served by another bridge already: %3; "
                                         "one bridge per board (stop that one first)")
                              .arg(port)
                              .arg(device, who));
                return 1;
            }
            log.info(QStringLiteral("port %1 (%2) is held by %3; the bridge opens it once it is "
                                    "free")
                         .arg(port)
                         .arg(device, who));
        }
    }

    // The one base topic for the will, the discovery configs and the bridge: made in several
    // places they could drift apart, and Home Assistant would watch an availability topic that
    // nobody writes. Port 3 on "Lab-PC.local" gives tervalo/lab-pc_local/port3 when no --topic is
    // given.
    const QString base = baseTopic(options, port, QSysInfo::machineHostName());
    auto client = clientSettings(options, port, log);
    // Only a password file that cannot be read gives nothing, and that has been logged already.
    if (!client)
        return 1;
    // The will has to be in the settings before the client is made from them: MQTT hands it to the
    // broker within the connect request, and the broker publishes it when the connection is lost
    // without a proper goodbye.
    client->willTopic = Topics(base).availabilityTopic();
    client->willPayload = QByteArray(kOffline);
    // Nothing the bridge reads is longer than a timed command; a longer payload is not copied.
    client->maxPayload = kMaxTimedPayload;
    MqttClient mqtt(*client);
    // Unusable settings show here, before the bridge exists and a relay is switched: the program
    // can end without a shut-down of the board.
    if (const auto why = mqtt.prepare()) {
        log.error(*why);
        return 1;
    }

    Bridge::Config config;
    config.port = port;
    config.settings = settings;
    config.base = base;
    config.discovery = options.discovery;
    // Made from the same rules as config.rules below, since the relays' names in the discovery
    // configs come from them.
    config.discoveryInfo = discoveryFor(options, base, rules);
    config.atStart = options.atStart;
    config.restoreFile = restoreFile;
    config.rules = rules;
    config.sharedFolder = options.sharedFolder;
    config.board = board;
    config.answerTimeMs = answerTimeMs;
    config.pollSeconds = options.pollSeconds;
    // Locked by its number alone (no device at start): the device is locked too once the port
    // names one, before it is opened, so that a bridge for the same device under another number
    // or link that got there first keeps it, and this one stops.
    BridgeLock deviceLock;
    if (device.isEmpty()) {
        config.claimDevice = [&](const QString &claimed) {
            // Returning false tells the bridge that the device belongs to another one. The message
            // is written here, where the other's pid is known.
            if (deviceLock.take(claimed, port, options.sharedFolder) !=
                BridgeLock::Outcome::HeldByAnother)
                return true;
            const QString who = deviceLock.otherPid() > 0
                                    ? processById(deviceLock.otherPid()).describe()
                                    : QStringLiteral("another tervalo-mqtt");
            log.error(QStringLiteral("port %1 now names %2, which another bridge serves already: "
                                     "%3; one bridge per board, so this one stops")
                          .arg(port)
                          .arg(claimed, who));
            return false;
        };
    }
    Bridge bridge(config, comm, mqtt, log);

    // Set to 1 by the two handlers that end the program for a failure. It is kept apart from the
    // event loop's own code and wins over it at the end.
    int status = 0;
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [&](int number) {
        log.info(QStringLiteral("stopping (signal %1)").arg(number));
        // The shut-down has returned before the loop is told to end; the order matters, as nothing
        // after exec() would switch a relay any more.
        bridge.shutDown();
        app.exit(0);
    });
    // Queued: a refusal read while a line waits for the board must not start the stop's lines
    // inside that line.
    QObject::connect(
        &mqtt, &MqttClient::refused, &app,
        [&](const QString &why) {
            log.error(why + QStringLiteral(": check the user name and the password file"));
            bridge.shutDown(false);
            status = 1;
            app.exit(1);
        },
        Qt::QueuedConnection);
    QObject::connect(&mqtt, &MqttClient::note, &app, [&](const QString &text) { log.info(text); });
    // Follows a device that claimDevice refused or that another bridge was found to serve. Trying
    // again would not help while that one runs, so it counts as a failure, not as a normal stop.
    QObject::connect(&bridge, &Bridge::anotherBridgeServes, &app, [&] {
        bridge.shutDown();
        status = 1;
        app.exit(1);
    });

    log.info(QStringLiteral("port %1 (%2), board %3, settings %4, topics under %5, broker %6")
                 .arg(port)
                 .arg(comm.devicePath().isEmpty() ? QStringLiteral("no device") : comm.devicePath(),
                      QString::fromStdString(board::boardName(board)), settings, base,
                      mqtt.brokerName()));
    // Left out for a plain start (all relays off, no rules), where there is nothing to tell beyond
    // the line above.
    if (options.atStart != AtStart::Off || !rules.isEmpty())
        log.info(QStringLiteral("at start: %1%2; relay rules: %3")
                     .arg(atStartName(options.atStart),
                          restoreFile.isEmpty() ? QString()
                                                : QStringLiteral(" (from %1)").arg(restoreFile),
                          keeper::describeRules(rules)));
    if (board::isModbus(board.kind))
        log.info(
            QStringLiteral("answer time %1 ms%2")
                .arg(answerTimeMs)
                .arg(options.pollSeconds > 0
                         ? QStringLiteral(", the board read every %1 s").arg(options.pollSeconds)
                         : QString()));
    // Both starts come after the connections above: a signal sent while nobody is connected to it
    // is lost, and a refusal by the broker would then end nothing.
    bridge.start();
    mqtt.start();
    const int code = app.exec();
    // A stop by signal leaves status 0 and code 0, so 0 is returned; refused credentials set
    // status to 1, which is returned whatever the loop's code was.
    return status ? status : code;
}

// Reads the command line before there is an application object, so that --help, --version and a
// usage error need neither an event loop nor a device. Of `usage` and `options` exactly one is
// set, as the variant holds one or the other.
int start(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const auto parsed = parseOptions(args);
    const auto *usage = std::get_if<UsageError>(&parsed);
    const Options *options = std::get_if<Options>(&parsed);
    // An answer means that the program is done, and its value is the exit status. A usage error
    // has to end here: past this point `options` is dereferenced, and it is null when the parsing
    // failed.
    if (const auto status =
            cmdline::answer("tervalo-mqtt", kHelp, TERVALO_VERSION,
                            {usage ? std::optional(usage->message) : std::nullopt,
                             options && options->help, options && options->version}))
        return *status;
    // Qt's own Unix event loop: nothing here needs GLib's.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    return run(*options, app);
}

} // namespace

// Starts from a status of 1, replaced only when start returns. An exception that got out of it is
// turned into a Fault, printed with its number and text, and gives 1 as well.
int main(int argc, char *argv[])
{
    // A broker that goes away must not end the program with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    if (const Fault fault = catchInternalError([&] { status = start(argc, argv); })) {
        print(stderr, QStringLiteral("tervalo-mqtt: %1 %2\n")
                          .arg(fault->number)
                          .arg(QString::fromStdString(fault->description)));
        return 1;
    }
    // The library may be cleaned up only when no client uses it any more. The MqttClient objects
    // are locals of run and removeDiscovery, so they are gone once start has returned.
    mosquitto_lib_cleanup();
    return status;
}
