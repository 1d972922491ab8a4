// SPDX-License-Identifier: MIT
// Click to wire while another program's requests arrive, in process, against a
// pseudo-terminal; and 1,000 requests over one connection to the window.
//
//   bench_sharing_click CLICKS REQUESTS
//
// The window holds port 5 after its first click. A peer thread connects to the window's
// endpoint as any script would and keeps sending "relay 8 on" / "relay 8 off", each after the
// answer to the one before. Meanwhile clicks on relays 1 to 7 are timed from the click to the
// third byte of their own line at the master side, beside the same clicks with no peer and the
// floor of three write() calls; and again while ten peers flood without reading. Then REQUESTS
// requests go over one connection, one after the other's answer and then all written at once; every
// line must arrive whole and in order. Prints "name value" lines.
#include "bench_pty.h"
#include "config_dir.h"
#include "endpoint_connection.h"
#include "endpoint_location.h"
#include "form1.h"
#include "image_box.h"
#include "percentile.h"
#include "port_sharing.h"

#include <QApplication>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads whole lines until `line` has come; false after two seconds without it.
bool readUntilLine(int fd, const QByteArray &line, QByteArray &pending)
{
    char buffer[4096];
    for (;;) {
        for (qsizetype at = 0; at + 3 <= pending.size(); at += 3) {
            if (pending.mid(at, 3) == line) {
                pending.remove(0, at + 3);
                return true;
            }
        }
        pending.remove(0, pending.size() - pending.size() % 3);
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            pending.append(buffer, n);
    }
}

// Reads one answer line ("ok"); false on anything else.
bool readAnswer(int fd, QByteArray &pending)
{
    char buffer[512];
    for (;;) {
        if (const qsizetype end = pending.indexOf('\n'); end >= 0) {
            const bool ok = pending.left(end) == "ok";
            pending.remove(0, end + 1);
            return ok;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, n);
    }
}

// Runs the window's event loop until `done`.
void serveUntil(const std::atomic<bool> &done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// Clicks, each followed by the floor: three write() calls to the same device (into `floor`).
std::vector<double> timeClicks(Form1 &form, const Device &device, int clicks, QByteArray &pending,
                               std::vector<double> &floor)
{
    std::vector<double> us;
    us.reserve(std::size_t(clicks));
    for (int i = 0; i < clicks; ++i) {
        const int index = i % 7;
        const bool wasOn = form.Tag(index) == QLatin1String("1");
        const QByteArray line = QByteArray("\xff", 1) + char(index + 1) + char(wasOn ? 0 : 1);
        const auto start = Clock::now();
        QTest::mouseClick(form.Releu[index], Qt::LeftButton);
        if (!readUntilLine(device.master, line, pending))
            return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        QCoreApplication::processEvents(); // the repaint, and the peer's requests

        const QByteArray floorLine("\xff\x00\x00", 3); // a line nobody else sends here
        const auto floorStart = Clock::now();
        for (const char byte : floorLine) {
            if (::write(device.slave, &byte, 1) != 1)
                return {};
        }
        if (!readUntilLine(device.master, floorLine, pending))
            return {};
        floor.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - floorStart).count());
    }
    return us;
}

// Peers that flood without reading, for the third round of clicks.
constexpr int kFlooders = 10;

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CLICKS REQUESTS\n", argv[0]);
        return 2;
    }
    ConfigDir config;
    config.exportAsUserConfig();
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QApplication app(argc, argv);
    // The window in process shares through what it links in, not through the installed module.
    SharingFront::setBuiltIn(&tervaloMakeSharedPort);
    const int clicks = QByteArray(argv[1]).toInt();
    const int requests = QByteArray(argv[2]).toInt();

    Device device = openDevice();
    if (device.master < 0 || !config.mapPort(5, device.path))
        return 1;
    Form1 form(Form1::Platform{tervalo::PortMap(config.path().toStdString(), "/nonexistent"),
                               [] { return std::uint8_t(5); }});
    form.Form_Load();
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    QByteArray pending;
    QTest::mouseClick(form.Releu[7], Qt::LeftButton);
    if (!readUntilLine(device.master, QByteArray("\xff\x08\x01", 3), pending) ||
        !form.sharing().isServing()) {
        std::fprintf(stderr, "the window does not hold its port\n");
        return 1;
    }
    const QString endpoint = tervalo::endpoint::endpointAddress(device.path);

    // The clicks alone.
    std::vector<double> floorAlone, floorBusy;
    const std::vector<double> alone = timeClicks(form, device, clicks, pending, floorAlone);

    // The clicks while a peer's requests keep arriving.
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::thread peer([&] {
        const int fd = connectTo(endpoint);
        if (fd < 0)
            return;
        QByteArray answers;
        for (long i = 0; !stop; ++i) {
            const QByteArray request = i % 2 ? "relay 8 off\n" : "relay 8 on\n";
            if (::write(fd, request.constData(), size_t(request.size())) != request.size() ||
                !readAnswer(fd, answers))
                break;
            ++answered;
        }
        ::close(fd);
    });
    while (answered < 10)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const long before = answered;
    const std::vector<double> busy = timeClicks(form, device, clicks, pending, floorBusy);
    const long during = answered - before;
    stop = true;
    std::atomic<bool> peerDone{false};
    std::thread joiner([&] {
        peer.join();
        peerDone = true;
    });
    serveUntil(peerDone);
    joiner.join();

    // The clicks while ten peers flood the endpoint and never read: each is dropped once its
    // answers pile up, and comes back at once.
    std::atomic<bool> stopFlood{false};
    std::atomic<long> floodConnections{0};
    std::vector<std::thread> flooders;
    for (int f = 0; f < kFlooders; ++f) {
        flooders.emplace_back([&] {
            QByteArray burst;
            for (int i = 0; i < 200; ++i)
                burst += i % 2 ? "relay 8 off\n" : "relay 8 on\n";
            while (!stopFlood) {
                const int fd = connectTo(endpoint);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                ++floodConnections;
                timeval patience{0, 50000};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                while (!stopFlood &&
                       ::send(fd, burst.constData(), size_t(burst.size()), MSG_NOSIGNAL) > 0) {
                }
                ::close(fd);
            }
        });
    }
    while (floodConnections < kFlooders)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::vector<double> floorFlood;
    const std::vector<double> flood = timeClicks(form, device, clicks, pending, floorFlood);
    stopFlood = true;
    std::atomic<bool> floodersDone{false};
    std::thread floodJoiner([&] {
        for (std::thread &flooder : flooders)
            flooder.join();
        floodersDone = true;
    });
    serveUntil(floodersDone);
    floodJoiner.join();

    if (alone.empty() || busy.empty() || floorAlone.empty() || floorBusy.empty() || flood.empty()) {
        std::fprintf(stderr, "a click's line did not arrive\n");
        return 1;
    }
    // Whatever is still under way from the peer is drained.
    QTest::qWait(200);
    char drain[4096];
    while (::read(device.master, drain, sizeof drain) > 0) {
    }
    pending.clear();

    // REQUESTS requests over one connection, each after the answer to the one before, and then
    // all written at once.
    auto lineFor = [](int i) {
        const int relay = i % 8 + 1;
        const bool on = (i / 8) % 2 == 0;
        return std::pair{QByteArray(on ? "relay %1 on\n" : "relay %1 off\n")
                             .replace("%1", QByteArray::number(relay)),
                         QByteArray("\xff", 1) + char(relay) + char(on ? 1 : 0)};
    };
    QByteArray expected;
    for (int i = 0; i < requests; ++i)
        expected += lineFor(i).second;
    auto runRequests = [&](bool pipelined, double &seconds, bool &whole) {
        std::atomic<bool> done{false};
        bool allOk = true;
        QByteArray received;
        std::thread client([&] {
            const int fd = connectTo(endpoint);
            QByteArray answers;
            const auto start = Clock::now();
            if (pipelined) {
                QByteArray all;
                for (int i = 0; i < requests; ++i)
                    all += lineFor(i).first;
                for (qsizetype at = 0; at < all.size();) {
                    const ssize_t n = ::write(fd, all.constData() + at, size_t(all.size() - at));
                    if (n <= 0)
                        break;
                    at += n;
                }
                for (int i = 0; i < requests; ++i)
                    allOk = readAnswer(fd, answers) && allOk;
            } else {
                for (int i = 0; i < requests; ++i) {
                    const QByteArray request = lineFor(i).first;
                    allOk = ::write(fd, request.constData(), size_t(request.size())) ==
                                request.size() &&
                            readAnswer(fd, answers) && allOk;
                }
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            ::close(fd);
            done = true;
        });
        // The window serves while the device's bytes are read as they come.
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const ssize_t n = ::read(device.master, drain, sizeof drain);
            if (n > 0)
                received.append(drain, n);
        }
        client.join();
        for (int waited = 0; received.size() < expected.size() && waited < 2000; ++waited) {
            const ssize_t n = ::read(device.master, drain, sizeof drain);
            if (n > 0)
                received.append(drain, n);
            else
                QThread::msleep(1);
        }
        whole = allOk && received == expected;
    };
    double sequentialSeconds = 0, pipelinedSeconds = 0;
    bool sequentialWhole = false, pipelinedWhole = false;
    runRequests(false, sequentialSeconds, sequentialWhole);
    runRequests(true, pipelinedSeconds, pipelinedWhole);

    std::printf("floor_flood_median_us %.1f\nclick_flood_median_us %.1f\nclick_flood_p99_us "
                "%.1f\nflood_connections %ld\n",
                percentile(floorFlood, 0.5), percentile(flood, 0.5), percentile(flood, 0.99),
                long(floodConnections));
    std::printf("floor_alone_median_us %.1f\nfloor_busy_median_us %.1f\nclick_alone_median_us "
                "%.1f\nclick_alone_p99_us %.1f\n"
                "click_busy_median_us %.1f\nclick_busy_p99_us %.1f\npeer_requests_during %ld\n"
                "requests %d\nsequential_per_second %.0f\nsequential_whole_in_order %s\n"
                "pipelined_per_second %.0f\npipelined_whole_in_order %s\n",
                percentile(floorAlone, 0.5), percentile(floorBusy, 0.5), percentile(alone, 0.5),
                percentile(alone, 0.99), percentile(busy, 0.5), percentile(busy, 0.99), during,
                requests, requests / sequentialSeconds, sequentialWhole ? "yes" : "no",
                requests / pipelinedSeconds, pipelinedWhole ? "yes" : "no");
    return sequentialWhole && pipelinedWhole ? 0 : 1;
}
