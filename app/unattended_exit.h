// SPDX-License-Identifier: MIT
#pragma once
// Ends the program when nobody may be at the window: on SIGTERM, SIGINT or SIGHUP (logout, system
// shut-down, Ctrl-C, kill) and when the desktop session ends (the session manager's "die", which
// reaches the program as a quit of the application). The signal handler only wakes the event
// loop; the shut-down runs there. A second signal while it runs ends the program at once.

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

class UnattendedExit : public QObject
{
public:
    // `shutDown` runs the window's shut-down without message boxes and tells whether it ran
    // (false: the window had already finished its own).
    explicit UnattendedExit(std::function<bool()> shutDown, QObject *parent = nullptr);
    ~UnattendedExit() override;

    // Whether the signals are caught (the end of the session is watched in any case).
    bool watchesSignals() const { return m_notifier != nullptr; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void signalled();
    bool shutDown();
    // After the shut-down: a routine that waits in a message box must not go on (it could open
    // and send again), so from inside such a box the program ends right here.
    static void leave();

    std::function<bool()> m_shutDown;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
