// SPDX-License-Identifier: MIT
#pragma once
// The window on port 5 with relay rules stored for it, for the tests of its keeping time and of
// its relays' context menu: the board's lines with when they came (read with the event loop
// running, since the keeper's timers run on it), a peer of the window's endpoint, and an
// operator who answers the window's input dialogs.
#include "form_rig.h"

#include "endpoint_location.h"
#include "picture_box.h"
#include "port_sharing.h"
#include "sharing_front.h"

#include <QAccessible>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLocalSocket>
#include <QTimer>

#include <functional>

namespace timed_rig {

inline constexpr int kWaitMs = 8000;

inline QByteArray line(int relay, bool on)
{
    return QByteArray("\xff", 1) + char(relay) + char(on ? 1 : 0);
}

// The board's side: every line that arrives, with when it arrived (ms on the test's clock).
struct Board
{
    explicit Board(Pty &pty) : pty(pty) { clock.start(); }

    // Runs the event loop until `count` lines in all have arrived; false when they do not come.
    bool waitLines(int count, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (lines.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            partial += pty.read(1, 5);
            while (partial.size() >= 3) {
                lines << partial.left(3);
                times << clock.elapsed();
                partial.remove(0, 3);
            }
        }
        return lines.size() >= count;
    }
    // The lines from `from` on, as text ("3 on", "all off").
    QStringList text(int from = 0) const
    {
        QStringList out;
        for (int i = from; i < lines.size(); ++i) {
            const QByteArray &l = lines[i];
            out << (l[1] == 0 ? QStringLiteral("all") : QString::number(int(l[1]))) +
                       (l[2] == 1 ? QStringLiteral(" on") : QStringLiteral(" off"));
        }
        return out;
    }
    // Nothing more arrives while the event loop runs for `ms`.
    bool quietFor(int ms)
    {
        const int before = int(lines.size());
        waitLines(before + 1, ms);
        return lines.size() == before && partial.isEmpty();
    }

    Pty &pty;
    QElapsedTimer clock;
    QList<QByteArray> lines;
    QList<qint64> times;
    QByteArray partial;
};

// A peer of the window's endpoint, as a script makes one.
struct Peer
{
    explicit Peer(const QString &device)
    {
        socket.connectToServer(tervalo::endpoint::endpointAddress(device));
        socket.waitForConnected(2000);
    }
    QList<QByteArray> lines(int count, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (received.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            while (socket.canReadLine())
                received << socket.readLine().trimmed();
        }
        QList<QByteArray> taken = received.mid(0, count);
        received.remove(0, taken.size());
        return taken;
    }
    void send(const QByteArray &text)
    {
        socket.write(text + '\n');
        socket.flush();
    }
    QLocalSocket socket;
    QList<QByteArray> received;
};

// Answers every QInputDialog that opens with the next text given (and cancels once none is
// left), noting each dialog's label.
class DialogAnswerer : public QObject
{
public:
    explicit DialogAnswerer(QStringList answers) : m_answers(std::move(answers))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            labels << dialog->labelText();
            if (m_answers.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setTextValue(m_answers.takeFirst());
            dialog->accept();
        });
        m_timer.start(1);
    }
    QStringList labels;

private:
    QStringList m_answers;
    QTimer m_timer;
};

// Runs the event loop until `done` holds.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = kWaitMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

inline PictureBox *box(Form1 &form, int index)
{
    return qobject_cast<PictureBox *>(form.Picture1[index]);
}

inline QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// The window on port 5 with `rules` stored for it, loaded and shown; shared when `shared` (the
// sharing linked in), alone otherwise.
struct RulesRig
{
    explicit RulesRig(const QString &rules, bool shared = true)
    {
        SharingFront::setBuiltIn(shared ? &tervaloMakeSharedPort : nullptr);
        if (!rules.isNull())
            (void)tervalo::SettingsStore().write("Relee5", rules);
        rig.form->Form_Load();
        rig.form->show();
    }
    Form1 &form() { return *rig.form; }

    FormRig rig{QStringLiteral("5"), 0, false};
    Board board{rig.pty};
};

} // namespace timed_rig
