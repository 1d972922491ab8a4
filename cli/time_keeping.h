// SPDX-License-Identifier: MIT
#pragma once
// A tervalo-switch that holds the device alone keeps the time of its timed lines and of the
// longest on-times itself: it stays, serving the others meanwhile, until its keeper has nothing
// left to do. SIGTERM, SIGINT and SIGHUP then end it at once, writing the offs it owes first.

#include "keeper.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tervalo::cli {

class TimeKeeping
{
public:
    // `said` prints a line of the keeper's own that went out (unless quiet); `failed` reports one
    // that did not.
    TimeKeeping(keeper::Keeper &keeper, std::function<void(const QString &text)> said,
                std::function<void(const RuntimeError &error, const QString &hint)> failed);
    ~TimeKeeping();
    TimeKeeping(const TimeKeeping &) = delete;
    TimeKeeping &operator=(const TimeKeeping &) = delete;

    // How a line of the keeper's own is said: "relay 3 off (ff 03 00): the second half of a
    // timed line".
    void setDescribe(std::function<QString(const endpoint::SwitchLine &line)> describe)
    {
        m_describe = std::move(describe);
    }
    // Runs the event loop while the keeper keeps time, until a stop signal.
    void waitWhileKeeping();
    // The signal that stopped the program (the keeper has ended), or 0.
    int stoppedBy() const { return m_stoppedBy; }
    // Whether a second half, a longest on-time's off or an ending's off failed.
    bool keptBadly() const { return m_keptBadly; }

private:
    keeper::Keeper &m_keeper;
    QObject m_context; // its connections go with it
    std::function<void(const QString &)> m_said;
    std::function<void(const RuntimeError &, const QString &)> m_failed;
    std::function<QString(const endpoint::SwitchLine &)> m_describe;
    struct Signals;
    std::unique_ptr<Signals> m_signals;
    int m_stoppedBy = 0;
    bool m_keptBadly = false;
};

} // namespace tervalo::cli
