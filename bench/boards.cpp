// SPDX-License-Identifier: MIT
// Two timings of the board kinds, in process against pseudo-terminals:
//
//  - an a0 board's "all": from the call to the last of its eight frames readable at the board's
//    end, at the default frame gap and at gap 0 (the floor), beside what the waits come to
//    (each frame waits for the one before to leave at 9600 baud, then the gap: seven waits),
//    and what seven such sleeps take on this machine (the scheduler's share);
//  - a Modbus board played by libmodbus (tervalo-test-modbus-board): from the first click on a
//    closed port to its answer (opening, the read at opening, the write), beside a click on the
//    open port; for an eight-coil board and a four-coil board chosen as eight, whose read at
//    opening asks for fewer until it answers.
//
//   bench_boards [runs]      (default 50)
// Prints "name value" lines, medians in milliseconds.
#include "bench_pty.h"
#include "config_dir.h"
#include "modbus_board_rig.h"
#include "port_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tervalo;

namespace {

class QuietPanel : public PortSession::Panel
{
public:
    QString port = QStringLiteral("5");
    int faults = 0;
    QString portNumberText() const override { return port; }
    QString settingsText() const override { return QStringLiteral("9600,N,8,1"); }
    void showFault(const RuntimeError &) override { ++faults; }
    void resetIndicators() override {}
};

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reads at `fd` until `count` bytes have come (two seconds at most); true when they did.
bool drainCount(int fd, int count)
{
    char buffer[256];
    int got = 0;
    while (got < count) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 2000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got += int(n);
    }
    return true;
}

double a0All(int runs, std::uint16_t gapMs)
{
    ConfigDir config;
    Device device = openDevice();
    config.mapPort(5, device.path);
    PortMap map(config.path().toStdString(), "/nonexistent-tervalo-dev");
    MSComm comm(map);
    QuietPanel panel;
    PortSession session(comm, panel);
    board::Board board{board::Kind::A0};
    board.frameGapMs = gapMs;
    session.setBoard(board);
    session.OpenPort();
    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        const bool on = run % 2 == 0;
        // Idle before it, as a click comes: the first frame waits for no gap.
        ::usleep(useconds_t(gapMs) * 1000 + 5000);
        QElapsedTimer clock;
        clock.start();
        const auto switched = session.switchRelays(0, on, {255, 0, std::uint8_t(on)}, 0, true);
        if (!switched.whole || !drainCount(device.master, 32))
            return -1;
        samples.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return median(samples);
}

// A frame's four bytes at 9600 baud, ten bits each, in nanoseconds.
constexpr long long kFrameBytesNs = 4 * 10 * 1'000'000'000LL / 9600;

// The floor of the waits on this machine: seven sleeps of the gap and a frame's bytes, as the
// scheduler keeps them.
double sleepsAlone(int runs, std::uint16_t gapMs)
{
    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        for (int gap = 1; gap < board::kRelays; ++gap)
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs) +
                                        std::chrono::nanoseconds(kFrameBytesNs));
        samples.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return median(samples);
}

struct ModbusTimes
{
    double firstMs = -1; // a click on a closed port: open, read at opening, write
    double openMs = -1;  // a click on the open port
};

ModbusTimes modbusFirstLine(int runs, const QStringList &played)
{
    ModbusTimes times;
    ModbusBoardRig modbus(played);
    ConfigDir config;
    if (!modbus.isValid() || !config.mapPort(5, modbus.devicePath()))
        return times;
    PortMap map(config.path().toStdString(), "/nonexistent-tervalo-dev");
    MSComm comm(map);
    QuietPanel panel;
    PortSession session(comm, panel);
    std::vector<double> first;
    std::vector<double> open;
    for (int run = 0; run < runs; ++run) {
        session.setBoard({board::Kind::Modbus}); // as chosen: eight relays
        QElapsedTimer clock;
        clock.start();
        session.OpenPort();
        if (!session.readRelays())
            return times;
        if (!session.switchRelays(1, run % 2 == 0, {255, 1, std::uint8_t(run % 2 == 0)}, 0, true)
                 .whole)
            return times;
        first.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        if (!session.switchRelays(2, run % 2 == 0, {255, 2, std::uint8_t(run % 2 == 0)}, 0, true)
                 .whole)
            return times;
        open.push_back(double(clock.nsecsElapsed()) / 1e6);
        session.cmdClose_Click();
    }
    times.firstMs = median(first);
    times.openMs = median(open);
    return times;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int gap = board::kDefaultFrameGapMs;
    std::printf("a0_all_default_gap_ms %.2f\n", a0All(runs, gap));
    std::printf("a0_all_gap_0_ms %.2f\n", a0All(runs, 0));
    // Each frame waits for the one before to leave at 9600 baud and then the gap: seven waits.
    std::printf("a0_all_gaps_and_bytes_ms %.2f\n",
                (board::kRelays - 1) * (gap + double(kFrameBytesNs) / 1e6));
    std::printf("a0_all_seven_sleeps_here_ms %.2f\n", sleepsAlone(runs, gap));
    const ModbusTimes eight = modbusFirstLine(runs, {});
    std::printf("modbus_8_coils_first_line_ms %.2f\n", eight.firstMs);
    std::printf("modbus_8_coils_open_line_ms %.2f\n", eight.openMs);
    const ModbusTimes four =
        modbusFirstLine(runs, {QStringLiteral("--coils"), QStringLiteral("4")});
    std::printf("modbus_4_coils_chosen_8_first_line_ms %.2f\n", four.firstMs);
    std::printf("modbus_4_coils_chosen_8_open_line_ms %.2f\n", four.openMs);
    return 0;
}
