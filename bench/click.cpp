// SPDX-License-Identifier: MIT
// Click to wire and rapid switching, in process, against a pseudo-terminal.
//
//   bench_click CLICKS ACTIONS HISTOGRAM.png
//
// Click to wire: from a click on a relay picture to the third byte of its line readable at the
// master side, beside two floors, alternating: three one-byte write() calls to the same
// pseudo-terminal, and a minimal Qt window that makes the same three calls on a click
// (bench/floor.h), clicked the same way. Each clock starts just before the click (or the first
// write) and stops when a reader thread of its own sees the third byte (bench/wire_watch.h);
// the time to the click's (or the writes') return is printed beside it.
// Rapid switching: ACTIONS random actions at full speed; every byte must arrive in order, and the
// resident memory must not grow. Prints "name value" lines for bench/run.sh.
#include "bench_pty.h"
#include "config_dir.h"
#include "floor.h"
#include "form1.h"
#include "image_box.h"
#include "percentile.h"
#include "port_sharing.h"
#include "wire_watch.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <random>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads until `count` bytes have come; false when they do not come within two seconds.
bool readBytes(int fd, int count, QByteArray *into = nullptr)
{
    char buffer[64];
    int got = 0;
    while (got < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, std::min<size_t>(sizeof buffer, size_t(count - got)));
        if (n > 0) {
            got += int(n);
            if (into)
                into->append(buffer, n);
        }
    }
    return true;
}

long residentKb()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    }
    std::fclose(status);
    return kb;
}

void drawHistogram(const std::vector<double> &clicks, const std::vector<double> &floor,
                   const std::vector<double> &qtFloor, const QString &path)
{
    const int width = 960, height = 540, left = 70, right = 50, top = 50, bottom = 60;
    // Twice the 99th percentile shows the body and the tail; anything slower goes in the last bin.
    const double span = 2 * std::max({percentile(clicks, 0.99), percentile(floor, 0.99),
                                      percentile(qtFloor, 0.99)});
    const double step = std::pow(10.0, std::floor(std::log10(span / 5)));
    const double tick = step * (span / 5 / step > 5 ? 10 : span / 5 / step > 2 ? 5 : 2);
    const double axis = tick * std::ceil(span / tick);
    const double binUs = axis / 120;
    const int bins = 120;
    auto count = [&](const std::vector<double> &values) {
        std::vector<int> histogram(bins, 0);
        for (const double v : values)
            ++histogram[std::min(bins - 1, int(v / binUs))];
        return histogram;
    };
    const auto clickBins = count(clicks);
    const auto floorBins = count(floor);
    const auto qtFloorBins = count(qtFloor);
    const int highest = std::max({*std::max_element(clickBins.begin(), clickBins.end()),
                                  *std::max_element(floorBins.begin(), floorBins.end()),
                                  *std::max_element(qtFloorBins.begin(), qtFloorBins.end())});

    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plot(left, top, width - left - right, height - top - bottom);
    const double barWidth = plot.width() / bins;
    auto drawBars = [&](const std::vector<int> &histogram, const QColor &colour) {
        for (int i = 0; i < bins; ++i) {
            const double h = plot.height() * histogram[i] / std::max(1, highest);
            painter.fillRect(QRectF(plot.left() + i * barWidth, plot.bottom() - h, barWidth, h),
                             colour);
        }
    };
    drawBars(floorBins, QColor(120, 120, 120, 160));
    drawBars(qtFloorBins, QColor(40, 160, 60, 140));
    drawBars(clickBins, QColor(30, 100, 200, 160));
    painter.setPen(Qt::black);
    painter.drawRect(plot);
    for (double at = 0; at <= axis + tick / 2; at += tick) {
        const double x = plot.left() + plot.width() * at / axis;
        painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 5));
        painter.drawText(QRectF(x - 40, plot.bottom() + 8, 80, 20), Qt::AlignHCenter,
                         QStringLiteral("%1").arg(at, 0, 'f', 0));
    }
    painter.drawText(QRectF(0, 10, width, 24), Qt::AlignHCenter,
                     QStringLiteral("Click to wire (blue), a minimal Qt window's click (green) "
                                    "and three write() calls (grey), %1 each, bins of %2 µs; "
                                    "the last bin holds all slower ones")
                         .arg(clicks.size())
                         .arg(binUs, 0, 'g', 3));
    painter.drawText(QRectF(0, height - 28, width, 24), Qt::AlignHCenter,
                     QStringLiteral("latency, microseconds"));
    painter.end();
    image.save(path);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CLICKS ACTIONS HISTOGRAM.png\n", argv[0]);
        return 2;
    }
    ConfigDir config; // the settings store and the port map of this run only
    config.exportAsUserConfig();
    QApplication app(argc, argv);
    // The window as it runs once its port is open: serving it, with its sharing loaded (linked
    // in here, as the installed window loads its module).
    SharingFront::setBuiltIn(&tervaloMakeSharedPort);
    const int clicks = QByteArray(argv[1]).toInt();
    const int actions = QByteArray(argv[2]).toInt();

    Device device = openDevice();
    if (device.master < 0 || !config.mapPort(5, device.path)) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    Form1 form(Form1::Platform{tervalo::PortMap(config.path().toStdString(), "/nonexistent"),
                               [] { return std::uint8_t(5); }});
    form.Form_Load();
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    // The first click opens the port; opening is not what is measured.
    QTest::mouseClick(form.Releu[0], Qt::LeftButton);
    if (!readBytes(device.master, 3) || !form.portOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    std::printf("serving %s\n", form.sharing().isServing() ? "yes" : "no");
    // The Qt floor: a window of its own, writing to the same pseudo-terminal.
    ClickFloorWindow qtFloor(device.slave);
    qtFloor.show();
    if (!QTest::qWaitForWindowExposed(&qtFloor))
        return 1;

    std::vector<double> clickUs, floorUs, qtFloorUs;       // to the third byte at the master
    std::vector<double> clickDone, floorDone, qtFloorDone; // to the return of the click or writes
    {
        // Every clock stops where the board's end of the wire sees the third byte, on a thread of
        // its own (bench/wire_watch.h), whatever the measuring thread does meanwhile.
        WireWatch wire(device.master);
        const std::vector<int> cpus = wire.cpus();
        if (cpus.empty())
            std::printf("wire_cpus shared\n");
        else
            std::printf("wire_cpus %d,%d\n", cpus[0], cpus[1]);
        const auto us = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double, std::micro>(to - from).count();
        };
        // One line: `act` makes it, `expected` is what must arrive. False when it did not.
        const auto measure = [&](const std::function<void()> &act, const QByteArray &expected,
                                 std::vector<double> *toWire, std::vector<double> *toReturn) {
            wire.expect(int(expected.size()));
            const auto start = Clock::now();
            act();
            const auto returned = Clock::now();
            QByteArray got;
            const auto arrived = wire.wait(&got, std::chrono::seconds(2));
            QCoreApplication::processEvents(); // the repaint belongs to the click, not the next
            if (!arrived || got != expected)
                return false;
            if (toWire) {
                toWire->push_back(us(start, *arrived));
                toReturn->push_back(us(start, returned));
            }
            return true;
        };
        const QByteArray line("\xff\x01\x01", 3);
        const auto tervaloClick = [&](int i, bool keep) {
            const int index = i % 8;
            const bool wasOn = form.Tag(index) == QLatin1String("1");
            return measure([&] { QTest::mouseClick(form.Releu[index], Qt::LeftButton); },
                           QByteArray("\xff", 1) + char(index + 1) + char(wasOn ? 0 : 1),
                           keep ? &clickUs : nullptr, &clickDone);
        };
        const auto writeFloor = [&](int, bool keep) {
            bool written = true;
            const bool arrived = measure(
                [&] {
                    for (const char byte : line)
                        written = ::write(device.slave, &byte, 1) == 1 && written;
                },
                line, keep ? &floorUs : nullptr, &floorDone);
            return written && arrived;
        };
        const auto qtFloorClick = [&](int, bool keep) {
            const int before = qtFloor.lines();
            return measure([&] { QTest::mouseClick(&qtFloor, Qt::LeftButton); }, line,
                           keep ? &qtFloorUs : nullptr, &qtFloorDone) &&
                   qtFloor.lines() == before + 1;
        };
        // The three take turns at going first, so that none is always measured right after
        // another; the first rounds warm caches and the reader up and are not kept.
        const std::function<bool(int, bool)> measures[3] = {tervaloClick, writeFloor, qtFloorClick};
        const char *const names[3] = {"click", "write() floor", "Qt window floor"};
        const int warmUp = std::min(200, std::max(1, clicks / 10));
        std::printf("warm_up_rounds %d\n", warmUp);
        for (int i = 0; i < warmUp + clicks; ++i) {
            for (int k = 0; k < 3; ++k) {
                const int which = (i + k) % 3;
                if (!measures[which](i, i >= warmUp)) {
                    std::fprintf(stderr, "%s %d: the line did not arrive whole\n", names[which], i);
                    return 1;
                }
            }
        }
    }
    std::printf("click_median_us %.1f\nclick_p99_us %.1f\nfloor_median_us %.1f\n"
                "floor_p99_us %.1f\nqt_floor_median_us %.1f\nqt_floor_p99_us %.1f\n",
                percentile(clickUs, 0.5), percentile(clickUs, 0.99), percentile(floorUs, 0.5),
                percentile(floorUs, 0.99), percentile(qtFloorUs, 0.5), percentile(qtFloorUs, 0.99));
    std::printf("click_returned_median_us %.1f\nfloor_returned_median_us %.1f\n"
                "qt_floor_returned_median_us %.1f\n",
                percentile(clickDone, 0.5), percentile(floorDone, 0.5),
                percentile(qtFloorDone, 0.5));
    drawHistogram(clickUs, floorUs, qtFloorUs, QString::fromLocal8Bit(argv[3]));

    // Rapid switching: a reader drains the master as fast as the bytes come.
    QByteArray received;
    std::mutex receivedLock;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[4096];
        while (!stop) {
            pollfd pfd{device.master, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(device.master, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(receivedLock);
                received.append(buffer, n);
            }
        }
    });
    auto *on = form.findChild<ImageBox *>(QStringLiteral("ON"));
    auto *off = form.findChild<ImageBox *>(QStringLiteral("OFF"));
    std::mt19937 random(7);
    QByteArray expected;
    long residentAfter100 = 0;
    const auto rapidStart = Clock::now();
    for (int i = 0; i < actions; ++i) {
        const unsigned pick = random() % 10;
        if (pick < 8) {
            const int index = int(random() % 8);
            const bool wasOn = form.Tag(index) == QLatin1String("1");
            expected += QByteArray("\xff", 1) + char(index + 1) + char(wasOn ? 0 : 1);
            QTest::mouseClick(form.Releu[index], Qt::LeftButton);
        } else {
            expected += QByteArray("\xff\x00", 2) + char(pick == 8 ? 1 : 0);
            QTest::mouseClick(pick == 8 ? on : off, Qt::LeftButton);
        }
        QCoreApplication::processEvents();
        if (i + 1 == 100)
            residentAfter100 = residentKb();
    }
    const double rapidMs =
        std::chrono::duration<double, std::milli>(Clock::now() - rapidStart).count();
    for (int waited = 0; waited < 5000; waited += 10) {
        {
            std::lock_guard lock(receivedLock);
            if (received.size() >= expected.size())
                break;
        }
        QThread::msleep(10);
    }
    stop = true;
    reader.join();
    const long residentEnd = residentKb();
    std::printf("rapid_actions %d\nrapid_ms %.0f\nrapid_bytes_expected %lld\n"
                "rapid_bytes_received %lld\nrapid_in_order %s\nrapid_rss_after_100_kb %ld\n"
                "rapid_rss_end_kb %ld\n",
                actions, rapidMs, qlonglong(expected.size()), qlonglong(received.size()),
                received == expected ? "yes" : "no", residentAfter100, residentEnd);
    return received == expected ? 0 : 1;
}
