// SPDX-License-Identifier: MIT
#pragma once
// Ends the program when nobody may be at the window: on SIGTERM, SIGINT or SIGHUP (logout, system
// shut-down, Ctrl-C, kill) and when the desktop session ends (the session manager's "die", which
// reaches the program as a quit of the application). The signal handler only wakes the event
// loop; the shut-down runs there. Signals that arrive before it has begun only ask for it once
// more (a logout sends SIGTERM and SIGHUP back to back). Once it runs, a second SIGINT or SIGTERM
// (the second of these two kinds, whatever hang-ups came between) ends the program at once, for
// a person pressing Ctrl-C twice at a stalled board; SIGHUP never does.
// SIGPIPE is ignored: a standard error whose reader went away must not end the shut-down.

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

class UnattendedExit : public QObject
{
public:
    // `shutDown` runs the window's shut-down without message boxes and tells whether it ran
    // (false: the window had already finished its own). `end` ends the program after it; by
    // default at once, with exit status 0.
    explicit UnattendedExit(std::function<bool()> shutDown, std::function<void()> end = {},
                            QObject *parent = nullptr);
    ~UnattendedExit() override;

    // Whether the signals are caught (the end of the session is watched in any case).
    bool watchesSignals() const { return m_notifier != nullptr; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void signalled();
    bool shutDown();
    // After the shut-down nothing else may run: a routine that waits in a message box (or the
    // start-up, which has no event loop of its own yet) could open the port and send again. So
    // the program ends right here, wherever the event loop was.
    void leave();

    std::function<bool()> m_shutDown;
    std::function<void()> m_end;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
