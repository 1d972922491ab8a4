// SPDX-License-Identifier: MIT
#pragma once
// SIGTERM, SIGINT and SIGHUP (a service stop, Ctrl-C, a closed terminal) as a Qt signal: the
// handler only wakes the event loop through a pipe, and the shut-down runs there. A second
// signal while it runs ends the program at once.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace tervalo::cmdline {

class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // Whether the signals are caught.
    bool isWatching() const { return m_notifier != nullptr; }

signals:
    void stopRequested(int signalNumber);

private:
    void woken();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace tervalo::cmdline
