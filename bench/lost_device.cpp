// SPDX-License-Identifier: MIT
// How long a lost device stays locked: from the moment the device hangs up (an adapter pulled
// out) to the port closed and another program able to open the device. Nothing is written in
// between, so what is measured is the watch on the open port, not a failed write.
//
//   bench_lost_device [trials]      (default 50; the same-name case needs root)
#include "config_dir.h"
#include "mscomm.h"
#include "pseudo_terminal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tervalo;

namespace {

struct Sample
{
    double closedMs = -1; // the port closed by itself
    double freeMs = -1;   // another program opened the device (same name only)
};

// Runs the event loop until the port is closed, at most `limitMs`.
bool waitClosed(MSComm &comm, int limitMs)
{
    QElapsedTimer limit;
    limit.start();
    QTimer wake; // wakes the loop now and then, so that a missed close cannot hang the run
    wake.start(100);
    while (comm.PortOpen() && limit.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !comm.PortOpen();
}

Sample measure(bool sameName)
{
    Sample sample;
    ConfigDir config;
    Pty pty;
    if (!config.isValid() || !pty.isValid() || !config.mapPort(5, pty.slavePath()))
        return sample;
    MSComm comm(PortMap(config.path().toStdString(), "/nonexistent-tervalo-dev"));
    if (comm.setCommPort(5) || comm.setPortOpen(true) || comm.setOutput(0xFF))
        return sample;
    QCoreApplication::processEvents(); // everything settled before the clock starts

    QElapsedTimer clock;
    clock.start();
    if (sameName) {
        if (!pty.hangUp())
            return sample;
    } else {
        pty.closeMaster();
    }
    if (!waitClosed(comm, 5000))
        return sample;
    sample.closedMs = double(clock.nsecsElapsed()) / 1e6;
    if (!sameName)
        return sample;
    QSerialPort other(pty.slavePath());
    while (!other.open(QIODevice::ReadWrite) && clock.elapsed() < 5000) {
    }
    if (other.isOpen())
        sample.freeMs = double(clock.nsecsElapsed()) / 1e6;
    return sample;
}

void summary(const char *what, std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty()) {
        std::printf("%-52s no sample\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-52s median %8.3f ms   max %8.3f ms   (%zu samples)\n", what,
                values[values.size() / 2], values.back(), values.size());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::vector<double> goneClosed, sameClosed, sameFree;
    for (int i = 0; i < trials; ++i) {
        goneClosed.push_back(measure(false).closedMs);
        const Sample same = measure(true);
        sameClosed.push_back(same.closedMs);
        sameFree.push_back(same.freeMs);
    }
    summary("device gone -> port closed", goneClosed);
    summary("hung up, same name -> port closed", sameClosed);
    summary("hung up, same name -> another program opens it", sameFree);
    return 0;
}
