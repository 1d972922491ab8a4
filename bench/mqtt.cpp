// SPDX-License-Identifier: MIT
// tervalo-mqtt's speed and scale against a Mosquitto of its own (127.0.0.1, a free port, nothing
// on disk):
//
//   bench_mqtt latency BRIDGE [N]   N set commands (default 1000) published at QoS 1, each after
//                                   the one before arrived: from the publish to the third byte
//                                   at a pseudo-terminal, through tervalo-mqtt, and through the
//                                   floor (mosquitto_sub piped into a small writer doing the
//                                   same); median and p99, every line checked
//   bench_mqtt scale BRIDGE SIM [B] [R]
//                                   B bridges (default 50) with B simulated boards on one broker,
//                                   R rounds (default 20) of one command to every board: each
//                                   board must get its own lines only; the bridges' memory and
//                                   the broker's CPU
//   bench_mqtt writer DEVICE        the floor's writer: "<topic> <payload>" lines from standard
//                                   input, each written to DEVICE as a command line, a byte a write

#include "pseudo_terminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Binds to loopback with the port left at zero, so the kernel picks an unused one, and reads the
// choice back with getsockname. The socket never listens and is closed before returning, which
// leaves the number for the broker to bind.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Owns one broker process with its configuration directory. The destructor body stops the process
// before the members go, and dir, declared first, is removed last.
struct Broker
{
    QTemporaryDir dir;
    QProcess process;
    int port = freePort();

    bool start()
    {
        QFile conf(dir.filePath("mosquitto.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        // Zero lifts the in-flight and queue limits. The scale run publishes without waiting, 50
        // boards times 20 rounds being 1000 commands, and a bounded queue could drop some of them.
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                  "max_inflight_messages 0\nmax_queued_messages 0\n")
                       .arg(port)
                       .toUtf8());
        // Closing flushes the text to disk before the broker reads it.
        conf.close();
        process.start("/usr/sbin/mosquitto", {"-c", conf.fileName()});
        if (!process.waitForStarted(5000))
            return false;
        // waitForStarted tells only that the program was launched, not that it listens yet; the
        // pause gives it time to open its port.
        QThread::msleep(300);
        return process.state() == QProcess::Running;
    }
    ~Broker()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // User and system time so far, in seconds.
    double cpuSeconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        // The program name stands in parentheses and may itself hold spaces, so the split starts
        // after the last ")". The rest begins with a space, which makes index 0 empty: field k of
        // the whole line is at index k - 2, so field 14 is at 12.
        const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
        // After ") ": state is field 3, utime 14, stime 15 (1-based in the whole line).
        return (fields.value(12).toDouble() + fields.value(13).toDouble()) /
               double(sysconf(_SC_CLK_TCK));
    }
};

// A client of the benchmark's own, on a thread of the library's.
class Client
{
public:
    // Connects, starts the library's thread and blocks until the client is ready, for about five
    // seconds at most (500 sleeps of 10 ms). The callbacks run on that thread and find the object
    // through the user pointer, because the C interface takes plain functions.
    explicit Client(int port, const std::vector<std::string> &patterns = {}) : m_patterns(patterns)
    {
        m_mosq = mosquitto_new(nullptr, true, this);
        // Subscribing from the connect callback also renews the subscriptions if the library
        // reconnects, since a clean session keeps none.
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *m, void *self, int rc) {
            auto *c = static_cast<Client *>(self);
            for (const auto &p : c->m_patterns)
                mosquitto_subscribe(m, nullptr, p.c_str(), 1);
            // Without patterns no subscription acknowledgement will ever come, so an accepted
            // connection is enough to be ready.
            if (rc == 0 && c->m_patterns.empty())
                c->m_ready = true;
        });
        // With patterns, readiness waits for the broker's acknowledgement rather than the
        // connection alone. One acknowledgement is enough, even with several patterns.
        mosquitto_subscribe_callback_set(m_mosq,
                                         [](mosquitto *, void *self, int, int, const int *) {
                                             static_cast<Client *>(self)->m_ready = true;
                                         });
        mosquitto_message_callback_set(
            m_mosq, [](mosquitto *, void *self, const mosquitto_message *m) {
                // The message belongs to the library and is gone after the callback, so topic and
                // payload are copied. The payload has no terminating zero, hence the explicit
                // length.
                auto *c = static_cast<Client *>(self);
                std::lock_guard lock(c->m_mutex);
                c->m_messages.emplace_back(
                    m->topic, std::string(static_cast<const char *>(m->payload), m->payloadlen));
            });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
        mosquitto_loop_start(m_mosq);
        for (int i = 0; i < 500 && !m_ready; ++i)
            QThread::msleep(10);
    }
    ~Client()
    {
        // The order matters: disconnecting lets the network loop end, stopping without force joins
        // its thread, and only then may the handle be freed. After the join no callback can touch
        // the members.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    // Queues the message at QoS 1 and returns without waiting for the acknowledgement. It is not
    // retained, so a subscriber that comes later never sees an old command.
    void publish(const std::string &topic, const std::string &payload)
    {
        mosquitto_publish(m_mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }
    // Searches everything received since construction, so a message that came before the call
    // counts too. The lock is released before each sleep, or the library's thread could not add
    // the message being waited for.
    bool waitFor(const std::string &topic, const std::string &payload, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            {
                std::lock_guard lock(m_mutex);
                for (const auto &m : m_messages)
                    if (m.first == topic && m.second == payload)
                        return true;
            }
            QThread::msleep(5);
        }
        return false;
    }
    std::size_t count(const std::string &suffix)
    {
        std::lock_guard lock(m_mutex);
        return std::size_t(std::count_if(m_messages.begin(), m_messages.end(), [&](const auto &m) {
            // The length test comes first because the unsigned subtraction would wrap for a topic
            // shorter than the suffix.
            return m.first.size() >= suffix.size() &&
                   m.first.compare(m.first.size() - suffix.size(), suffix.size(), suffix) == 0;
        }));
    }

private:
    mosquitto *m_mosq = nullptr;
    // Filled before the library's thread starts and only read afterwards, so it needs no lock.
    std::vector<std::string> m_patterns;
    // Set on the library's thread and polled by the constructor on the caller's, hence atomic.
    std::atomic<bool> m_ready{false};
    std::mutex m_mutex;
    // Topic and payload pairs in order of arrival, guarded by m_mutex and never cleared.
    std::vector<std::pair<std::string, std::string>> m_messages;
};

// Nearest-rank value on a sorted copy: for 1000 values, q = 0.99 gives 989.01 + 0.5, cut to index
// 989. The list must not be empty, because size() - 1 would wrap.
double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size() - 1) + 0.5))];
}

// Publishes `count` commands one after another and times each to its third byte at `pty`.
// Empty when a line arrived wrong or not at all.
std::vector<double> measure(Client &client, Pty &pty, const std::string &base, int count)
{
    std::vector<double> ms;
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i) {
        // Relays go 1 to 8 and the state flips after each full pass: i = 0 is relay 1 on (ff 01
        // 01), i = 10 is relay 3 off (ff 03 00). Within a run, a repeated or lost line therefore
        // differs from the expected one.
        const int relay = i % 8 + 1;
        const bool on = (i / 8) % 2 == 0;
        const QByteArray expected =
            QByteArray::fromRawData("\xff", 1) + char(relay) + char(on ? 1 : 0);
        timer.start();
        client.publish(base + "/relay/" + std::to_string(relay) + "/set", on ? "ON" : "OFF");
        const QByteArray got = pty.read(3, 5000);
        // The time is taken before the bytes are compared, so the check is not part of the sample.
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (got != expected) {
            std::cerr << "command " << i << ": expected " << expected.toHex(' ').constData()
                      << ", got " << got.toHex(' ').constData() << "\n";
            return {};
        }
    }
    return ms;
}

// Prints one row under the table header from latency(). The list must hold at least one value,
// since the maximum is dereferenced.
void row(const char *what, const std::vector<double> &ms)
{
    std::printf("| %-44s | %5zu | %8.3f | %8.3f | %8.3f |\n", what, ms.size(), quantile(ms, 0.5),
                quantile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

// Runs the bridge and then the floor against the same broker and the same pseudo-terminal, one
// after the other, so that only one of them writes to the terminal at a time. Returns 1 as soon as
// either path gives no complete set of samples.
int latency(const QString &bridge, int count)
{
    Broker broker;
    if (!broker.start())
        return 1;
    QTemporaryDir config;
    QTemporaryDir runtime;
    // The XDG specification wants the runtime directory open to its owner only.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The master end is marked close-on-exec so that the programs started below do not inherit it;
    // a copy in a child would keep the terminal from hanging up when this end closes.
    Pty board;
    ::fcntl(board.masterHandle(), F_SETFD, FD_CLOEXEC);
    // The link named COM5 ties port number 5, passed to the bridge below, to the pseudo-terminal.
    QDir().mkpath(config.path() + "/Tervalo/ports");
    QFile::link(board.slavePath(), config.path() + "/Tervalo/ports/COM5");

    std::printf("| path | commands | median ms | p99 ms | max ms |\n|---|---|---|---|---|\n");
    {
        // Subscribed before the bridge starts, so its "online" message cannot be missed. The same
        // client then publishes the commands.
        Client client(broker.port, {"tervalo/port5/availability"});
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        process.setProcessEnvironment(env);
        // The scale run leaves out --keep-relays and expects an "all relays off" line at start-up.
        // Here such a line would be read as the answer to the first command.
        process.start(bridge,
                      {"--broker", QStringLiteral("127.0.0.1:%1").arg(broker.port), "--port", "5",
                       "--topic", "tervalo/port5", "--keep-relays", "--no-discovery", "-q"});
        if (!client.waitFor("tervalo/port5/availability", "online", 10000))
            return 1;
        (void)measure(client, board, "tervalo/port5", 50); // warm-up
        const auto ms = measure(client, board, "tervalo/port5", count);
        // The bridge is stopped before the floor starts, because the writer opens the same device.
        process.terminate();
        process.waitForFinished(5000);
        if (ms.empty())
            return 1;
        row("tervalo-mqtt (set QoS 1 -> third byte)", ms);
    }
    {
        // The floor: the broker's own client piped into a writer of three write() calls.
        QProcess pipeline;
        // The right-hand side is this same program in writer mode. mosquitto_sub prints topic and
        // payload as "floor/relay/3/set ON", the form writer() parses. Both paths go into one
        // arg() call, so a percent sign followed by a digit in one is not taken for a placeholder.
        pipeline.start(
            "sh", {"-c", QStringLiteral("exec mosquitto_sub -h 127.0.0.1 -p %1 -q 1 -t "
                                        "'floor/relay/+/set' -F '%t %p' | exec '%2' "
                                        "writer '%3'")
                             .arg(broker.port)
                             .arg(QCoreApplication::applicationFilePath(), board.slavePath())});
        // mosquitto_sub does not report when it has subscribed, and a command published earlier
        // would be lost because it is not retained.
        QThread::msleep(500);
        Client client(broker.port);
        (void)measure(client, board, "floor", 50);
        const auto ms = measure(client, board, "floor", count);
        pipeline.kill();
        pipeline.waitForFinished(5000);
        if (ms.empty())
            return 1;
        row("floor: mosquitto_sub | writer", ms);
    }
    return 0;
}

// Ends with 0 when standard input closes and with 1 when the device cannot be opened or written.
// O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
int writer(const char *device)
{
    const int fd = ::open(device, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        // "floor/relay/3/set ON"
        const auto slash = line.find("/relay/");
        if (slash == std::string::npos)
            continue;
        // "/relay/" is seven characters long, so the digit follows at slash + 7. For
        // "floor/relay/3/set ON" that is index 12, and the bytes sent are ff 03 01. Only one digit
        // is read, which covers relays 1 to 8.
        const unsigned char relay = static_cast<unsigned char>(line[slash + 7] - '0');
        const unsigned char state = line.substr(line.rfind(' ') + 1) == "ON" ? 1 : 0;
        for (const unsigned char byte : {static_cast<unsigned char>(255), relay, state})
            if (::write(fd, &byte, 1) != 1)
                return 1;
    }
    return 0;
}

// A "Name:   123 kB" line of one of the process's files under /proc, in KiB; 0 when absent.
long procKiB(qint64 pid, const char *file, const QByteArray &name)
{
    QFile proc(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!proc.open(QIODevice::ReadOnly))
        return 0;
    // The name carries its colon, so only the exact field matches. What follows is trimmed and cut
    // at the space: "VmRSS:   5123 kB" gives 5123.
    for (const QByteArray &line : proc.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').first().toLong();
    return 0;
}

// Counts shared pages in full for every process, so these figures must not be added up over the
// bridges.
long rssKiB(qint64 pid)
{
    return procKiB(pid, "status", "VmRSS:");
}

// Divides each shared page among the processes that map it, which shows what one more bridge
// really costs.
long pssKiB(qint64 pid)
{
    return procKiB(pid, "smaps_rollup", "Pss:");
}

// Starts the boards, then the watcher, then the bridges, sends the commands, and stops the bridges
// before the boards. Whether it succeeds rests on the boards' own logs, not on the MQTT messages.
int scale(const QString &bridge, const QString &sim, int boards, int rounds)
{
    Broker broker;
    if (!broker.start())
        return 1;
    QTemporaryDir config;
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString map = config.path() + "/Tervalo/ports";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());

    // A QProcess can be neither copied nor moved, so the vectors hold pointers.
    std::vector<std::unique_ptr<QProcess>> sims, bridges;
    for (int n = 1; n <= boards; ++n) {
        auto p = std::make_unique<QProcess>();
        p->start(sim, {"--port-map", map, "--port", QString::number(n), "--plain", "--log",
                       runtime.filePath(QStringLiteral("board%1.log").arg(n))});
        sims.push_back(std::move(p));
    }
    // A bridge needs its port in the map, so none is started until the COM entries have had time
    // to appear, up to five seconds for each.
    for (int n = 1; n <= boards; ++n) {
        for (int waited = 0; waited < 5000 && !QFile::exists(map + QStringLiteral("/COM%1").arg(n));
             waited += 10)
            QThread::msleep(10);
    }
    // Subscribes before any bridge runs, so that no availability or state message goes by unseen.
    Client watcher(broker.port, {"tervalo/+/availability", "tervalo/+/relay/+/state"});
    QElapsedTimer startUp;
    startUp.start();
    for (int n = 1; n <= boards; ++n) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(bridge, {"--broker", QStringLiteral("127.0.0.1:%1").arg(broker.port), "--port",
                          QString::number(n), "--topic", QStringLiteral("tervalo/port%1").arg(n),
                          "--no-discovery", "-q"});
        bridges.push_back(std::move(p));
    }
    // The bridges may come online in any order, since waitFor also finds messages that arrived
    // earlier. The time measured runs until the last one is online.
    for (int n = 1; n <= boards; ++n) {
        if (!watcher.waitFor("tervalo/port" + std::to_string(n) + "/availability", "online",
                             30000)) {
            std::cerr << "bridge " << n << " did not come online\n";
            return 1;
        }
    }
    const double startUpS = double(startUp.elapsed()) / 1000;
    // States published during start-up are the baseline, so only later ones count as answers to
    // the commands.
    const std::size_t statesBefore = watcher.count("/state");

    // Board n, round r: relay (n + r) % 8 + 1, on in even rounds and off in odd ones.
    Client commander(broker.port);
    const double cpu0 = broker.cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    // Board 1 gets relay 2 on, then relay 3 off, and so on. Neighbouring boards get different
    // relays in the same round, so a line delivered to the wrong neighbour shows in its log.
    for (int r = 0; r < rounds; ++r)
        for (int n = 1; n <= boards; ++n)
            commander.publish("tervalo/port" + std::to_string(n) + "/relay/" +
                                  std::to_string((n + r) % 8 + 1) + "/set",
                              r % 2 == 0 ? "ON" : "OFF");
    // Each command should bring back one state message, 1000 more than the baseline with the
    // defaults.
    const std::size_t wanted = statesBefore + std::size_t(boards * rounds);
    // Running out of time does not end the run; the comparison of the logs below still decides the
    // result.
    for (int waited = 0; waited < 60000 && watcher.count("/state") < wanted; waited += 5)
        QThread::msleep(5);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = broker.cpuSeconds() - cpu0;

    std::vector<long> rss, pss;
    // The figures come from /proc and must be read while the bridges still run.
    for (const auto &p : bridges) {
        rss.push_back(rssKiB(p->processId()));
        pss.push_back(pssKiB(p->processId()));
    }
    // All are asked to end first and awaited afterwards, so their shut-downs overlap instead of
    // adding up.
    for (const auto &p : bridges)
        p->terminate();
    for (const auto &p : bridges)
        p->waitForFinished(10000);
    // Gives the boards time to log the bridges' last lines before they are stopped too.
    QThread::msleep(300);
    for (const auto &p : sims)
        p->terminate();
    for (const auto &p : sims)
        p->waitForFinished(10000);

    // Every board: the start-up line, its own commands in order, the shut-down lines; nothing else.
    int wrong = 0;
    for (int n = 1; n <= boards; ++n) {
        QFile log(runtime.filePath(QStringLiteral("board%1.log").arg(n)));
        log.open(QIODevice::ReadOnly);
        QStringList got;
        for (const QByteArray &line : log.readAll().split('\n')) {
            const int at = line.indexOf("relay");
            // Keeps only the lines that report a relay change and takes the text after the last
            // double space, such as "relay 3 on", which drops whatever stands before it.
            if (at >= 0 && (line.contains(" on") || line.contains(" off")) && !line.contains("bad"))
                got << QString::fromLatin1(line.mid(line.lastIndexOf("  ") + 2)).trimmed();
        }
        // For board 1 and two rounds the list is: all relays off, relay 2 on, relay 3 off, relay 1
        // off, all relays off.
        QStringList expected{"all relays off"};
        for (int r = 0; r < rounds; ++r)
            expected << QStringLiteral("relay %1 %2")
                            .arg((n + r) % 8 + 1)
                            .arg(r % 2 == 0 ? "on" : "off");
        expected << "relay 1 off"
                 << "all relays off";
        // The whole lists are compared, so a missing, extra, foreign or reordered line makes the
        // board wrong. Only the first three such boards are printed.
        if (got != expected) {
            ++wrong;
            if (wrong <= 3)
                std::cerr << "board " << n << " got: " << got.join(", ").toStdString() << "\n";
        }
    }
    // Sorted so that the middle element is the median and the last the maximum; this needs at
    // least one board.
    std::sort(rss.begin(), rss.end());
    std::sort(pss.begin(), pss.end());
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| bridges and boards | %d |\n", boards);
    std::printf("| all bridges online after | %.2f s |\n", startUpS);
    std::printf("| commands (one per board per round) | %d |\n", boards * rounds);
    std::printf("| boards that got exactly their own lines | %d of %d |\n", boards - wrong, boards);
    std::printf("| all states back after | %.3f s (%.0f commands/s) |\n", seconds,
                double(boards * rounds) / seconds);
    // CPU time over elapsed time: 0.5 s used within 2 s is 25 % of one core.
    std::printf("| broker CPU for the commands | %.3f s (%.1f %% of one core) |\n", cpu,
                100 * cpu / seconds);
    std::printf("| bridge RSS median / max | %ld / %ld KiB |\n", rss[rss.size() / 2], rss.back());
    std::printf("| bridge PSS median (shared libraries split) | %ld KiB |\n", pss[pss.size() / 2]);
    return wrong == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Writer mode is handled before any Qt or mosquitto set-up, because it needs neither.
    if (argc >= 3 && std::string(argv[1]) == "writer")
        return writer(argv[2]);
    QCoreApplication app(argc, argv);
    // The library must be initialised before the first client is created.
    mosquitto_lib_init();
    const QStringList args = app.arguments();
    // A count that is not a number becomes 0, which leaves no samples, and latency() then returns
    // 1.
    if (args.size() >= 3 && args[1] == "latency")
        return latency(args[2], args.size() > 3 ? args[3].toInt() : 1000);
    if (args.size() >= 4 && args[1] == "scale")
        return scale(args[2], args[3], args.size() > 4 ? args[4].toInt() : 50,
                     args.size() > 5 ? args[5].toInt() : 20);
    std::fprintf(stderr,
                 "usage: bench_mqtt latency BRIDGE [N] | scale BRIDGE SIM [BOARDS] [ROUNDS]\n");
    return 2;
}
