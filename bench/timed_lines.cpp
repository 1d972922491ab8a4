// SPDX-License-Identifier: MIT
// The error of a timed line's second half through a holder: how much longer than asked a pulse
// lasts at the board, as the actual duration (the off line's last byte minus the on line's, read
// at the master side of a pseudo-terminal) minus the asked one.
//
//   bench_timed_lines PULSES [MS]     (default 200 pulses of 100 ms)
//
// A holder with a keeper serves port 5, its writer the port layer's (PortSession), on this
// process's event loop. A requester thread sends "relay 1 on for 0.1" as a script would, waits
// for its ok and for the off at the board, and sends the next. Once alone, once while ten peers
// flood the holder with lines of their own (relays 7 and 8 on and off, and "state", each as soon
// as the answer to the one before has come). The peers are processes of their own, made before
// anything else (a holder keeps at most four connections of one process). Prints "name value"
// lines.
#include "bench_pty.h"
#include "config_dir.h"
#include "endpoint_connection.h"
#include "endpoint_holder.h"
#include "keeper.h"
#include "percentile.h"
#include "port_session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tervalo;

namespace {

using Clock = std::chrono::steady_clock;

class QuietPanel : public PortSession::Panel
{
public:
    QString portNumberText() const override { return QStringLiteral("5"); }
    QString settingsText() const override { return QStringLiteral("9600,N,8,1"); }
    void showFault(const RuntimeError &error) override
    {
        std::fprintf(stderr, "fault %d %s\n", error.number, error.description.c_str());
    }
    void resetIndicators() override {}
};

// Every line the board gets, with when its last byte came.
class BoardReader
{
public:
    explicit BoardReader(int master) : m_master(master)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~BoardReader()
    {
        m_stop = true;
        m_thread.join();
    }
    // Waits for relay `relay`'s line to `on` from the `from`th line on; its time and index.
    bool waitFor(int relay, bool on, std::size_t from, Clock::time_point *at, std::size_t *index)
    {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            {
                std::lock_guard lock(m_mutex);
                for (std::size_t i = from; i < m_lines.size(); ++i) {
                    if (m_lines[i].relay == relay && m_lines[i].on == on) {
                        *at = m_lines[i].at;
                        *index = i + 1;
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }

private:
    struct Line
    {
        int relay;
        bool on;
        Clock::time_point at;
    };
    void run()
    {
        QByteArray pending;
        char buffer[4096];
        while (!m_stop) {
            pollfd ready{m_master, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            const auto now = Clock::now();
            if (n <= 0)
                continue;
            pending.append(buffer, n);
            while (pending.size() >= 3) {
                if (static_cast<unsigned char>(pending[0]) != 0xff) {
                    pending.remove(0, 1);
                    continue;
                }
                std::lock_guard lock(m_mutex);
                m_lines.push_back({pending[1], pending[2] == 1, now});
                pending.remove(0, 3);
            }
        }
    }
    int m_master;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::thread m_thread;
};

// Sends one request and reads until its "ok" or "error" line.
bool ask(int fd, const QByteArray &request, QByteArray &pending)
{
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return false;
    char buffer[1024];
    for (;;) {
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line == "ok" || line.startsWith("error "))
                return line == "ok";
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, n);
    }
}

// A flooding peer, in a process of its own with nothing but the C library: it waits for the
// endpoint's path on `control`, floods it until `control` closes, and writes how many of its
// requests were answered to `result`.
[[noreturn]] void floodPeer(int control, int result, int relay)
{
    char path[512] = {};
    std::size_t got = 0;
    while (got < sizeof path - 1) {
        const ssize_t n = ::read(control, path + got, 1);
        if (n <= 0)
            ::_exit(1);
        if (path[got] == '\n')
            break;
        ++got;
    }
    path[got] = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::min(got, sizeof address.sun_path - 1));
    long served = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        char request[32];
        char buffer[1024];
        std::size_t pending = 0;
        for (long i = 0;; ++i) {
            pollfd stop{control, POLLIN, 0};
            if (::poll(&stop, 1, 0) > 0)
                break; // closed: the measuring is over
            const int length = i % 3 == 2 ? std::snprintf(request, sizeof request, "state\n")
                                          : std::snprintf(request, sizeof request, "relay %d %s\n",
                                                          relay, i % 3 == 0 ? "on" : "off");
            if (::send(fd, request, std::size_t(length), MSG_NOSIGNAL) != length)
                break;
            // Its answer: the line that begins "ok" or "error" (a state line comes before).
            bool answered = false;
            while (!answered) {
                char *end = static_cast<char *>(std::memchr(buffer, '\n', pending));
                if (!end) {
                    pollfd ready{fd, POLLIN, 0};
                    if (::poll(&ready, 1, 5000) <= 0)
                        break;
                    const ssize_t n = ::read(fd, buffer + pending, sizeof buffer - pending);
                    if (n <= 0)
                        break;
                    pending += std::size_t(n);
                    continue;
                }
                answered =
                    std::strncmp(buffer, "ok", 2) == 0 || std::strncmp(buffer, "error", 5) == 0;
                const std::size_t used = std::size_t(end - buffer) + 1;
                std::memmove(buffer, end + 1, pending - used);
                pending -= used;
            }
            if (!answered)
                break;
            ++served;
        }
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", served);
    (void)!::write(result, text, std::size_t(length));
    ::_exit(0);
}

// PULSES timed lines, one after the other's second half; the errors in ms.
std::vector<double> pulses(const QString &address, BoardReader &board, int count, int ms)
{
    std::vector<double> errors;
    const int fd = connectTo(address);
    if (fd < 0)
        return errors;
    QByteArray pending;
    const QByteArray seconds = endpoint::formatSeconds(ms);
    for (int i = 0; i < count; ++i) {
        const std::size_t from = board.count();
        const QByteArray request = "relay 1 on for " + seconds + " until " +
                                   QByteArray::number(QDeadlineTimer(5000).deadline()) + '\n';
        if (!ask(fd, request, pending))
            break;
        Clock::time_point on;
        Clock::time_point off;
        std::size_t at = 0;
        if (!board.waitFor(1, true, from, &on, &at) || !board.waitFor(1, false, at, &off, &at))
            break;
        errors.push_back(std::chrono::duration<double, std::milli>(off - on).count() - ms);
    }
    ::close(fd);
    return errors;
}

void report(const char *name, const std::vector<double> &errors)
{
    if (errors.empty()) {
        std::printf("%s_pulses 0\n", name);
        return;
    }
    std::printf("%s_pulses %zu\n", name, errors.size());
    std::printf("%s_error_median_ms %.3f\n", name, percentile(errors, 0.5));
    std::printf("%s_error_p99_ms %.3f\n", name, percentile(errors, 0.99));
    std::printf("%s_error_min_ms %.3f\n", name, *std::min_element(errors.begin(), errors.end()));
}

} // namespace

int main(int argc, char *argv[])
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int ms = argc > 2 ? std::max(50, std::atoi(argv[2])) : 100;
    // The flooding peers first, while this process has one thread and nothing of Qt.
    constexpr int kPeers = 10;
    int results[2];
    if (::pipe(results) != 0)
        return 1;
    std::vector<int> controls;
    std::vector<pid_t> children;
    for (int peer = 0; peer < kPeers; ++peer) {
        int control[2];
        if (::pipe(control) != 0)
            return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(control[1]);
            ::close(results[0]);
            floodPeer(control[0], results[1], 7 + peer % 2);
        }
        ::close(control[0]);
        controls.push_back(control[1]);
        children.push_back(child);
    }
    ::close(results[1]);
    const auto endPeers = [&] {
        for (const int control : controls)
            ::close(control);
        controls.clear();
        for (const pid_t child : children)
            ::waitpid(child, nullptr, 0);
        children.clear();
    };

    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("TERVALO_SHARED_DIR", "");
    QCoreApplication app(argc, argv);

    Device device = openDevice();
    ConfigDir config;
    if (device.master < 0 || !config.isValid() || !config.mapPort(5, device.path)) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    MSComm comm(PortMap(config.path().toStdString(), "/nonexistent-tervalo-dev"));
    QuietPanel panel;
    PortSession session(comm, panel);
    session.OpenPort();
    if (!comm.PortOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    keeper::Keeper keeper([&](const endpoint::SwitchLine &line) -> Fault {
        RuntimeError failure;
        if (session.switchRelays(line.relay, line.on, line.bytes, 0, false, &failure).whole)
            return std::nullopt;
        return failure;
    });
    endpoint::Holder holder(comm.devicePath(), [](const endpoint::SwitchLine &) -> Fault {
        return RuntimeError{errc::InternalError, "not the keeper's writer"};
    });
    holder.setKeeper(&keeper);
    if (!holder.serve()) {
        std::fprintf(stderr, "no endpoint\n");
        return 1;
    }
    const QString address = holder.address();
    BoardReader board(device.master);

    std::vector<double> alone;
    std::vector<double> flooded;
    std::thread run([&] {
        alone = pulses(address, board, count, ms);
        const QByteArray path = QFile::encodeName(address) + '\n';
        for (const int control : controls)
            (void)!::write(control, path.constData(), std::size_t(path.size()));
        // The peers are flooding once the board has had some of their lines.
        const std::size_t before = board.count();
        while (board.count() < before + 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        flooded = pulses(address, board, count, ms);
        // Told to stop while the holder still serves, so that each has its last answer.
        for (const int control : controls)
            (void)!::write(control, "x", 1);
        endPeers();
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    run.join();
    long floodLines = 0;
    char text[64];
    QByteArray all;
    for (ssize_t n; (n = ::read(results[0], text, sizeof text)) > 0;)
        all.append(text, n);
    for (const QByteArray &line : all.split('\n'))
        floodLines += line.toLong();
    holder.stop();
    std::printf("asked_ms %d\n", ms);
    report("alone", alone);
    report("flooded", flooded);
    std::printf("flood_requests_served %ld\n", floodLines);
    return alone.size() == std::size_t(count) && flooded.size() == std::size_t(count) ? 0 : 1;
}
