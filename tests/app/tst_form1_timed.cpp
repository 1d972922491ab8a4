// SPDX-License-Identifier: MIT
// The window keeps time: its timed lines, its peers' (the window as their holder), a longest
// on-time and interlocks for every line it writes, shared or alone, "Inchide port" and the close
// with halves pending, rules that cannot be read, and the relay's context menu (by keyboard, with
// the names it sets as screen readers hear them, and the values it refuses). Real
// pseudo-terminals; the board's bytes are read with the event loop running, since the keeper's
// timers run on it.
#include "form_rig.h"

#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "keeper.h"
#include "picture_box.h"
#include "port_sharing.h"
#include "sharing_front.h"

#include <QAccessible>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLocalSocket>
#include <QMenu>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 8000;

QByteArray line(int relay, bool on)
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
bool waitUntil(const std::function<bool()> &done, int timeoutMs = kWaitMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

PictureBox *box(Form1 &form, int index)
{
    return qobject_cast<PictureBox *>(form.Picture1[index]);
}

QString accessibleName(QWidget *widget)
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

} // namespace

class TestFormTimed : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initFormTests(); }
    void pulseThroughTheWindow_data();
    void pulseThroughTheWindow();
    void peerTimedLineServed();
    void timedLineToAnotherHolder();
    void longestOnTimeOfAClick_data();
    void longestOnTimeOfAClick();
    void interlockDeadTimeKeepsTheWindowAlive();
    void allOnLeavesTheGroups();
    void endingWritesOffsNeverOns_data();
    void endingWritesOffsNeverOns();
    void unreadableRulesSwitchNothingOn();
    void contextMenuByKeyboard_data();
    void contextMenuByKeyboard();
    void rightClickOpensTheMenu();
    void screenReaderHearsTheName();
    void badValuesRefused_data();
    void badValuesRefused();
    void rulesSetFromTheMenu();
};

void TestFormTimed::pulseThroughTheWindow_data()
{
    QTest::addColumn<bool>("shared");
    QTest::newRow("alone") << false;
    QTest::newRow("shared") << true;
}

// "Puls" with the relay's pulse time: on, and that long after it went out, off; the picture
// follows both.
void TestFormTimed::pulseThroughTheWindow()
{
    QFETCH(bool, shared);
    RulesRig rig(QStringLiteral("3 pulse=300ms"), shared);
    Form1 &f = rig.form();
    const qint64 asked = rig.board.clock.elapsed();
    f.Puls_Click(2);
    QVERIFY(rig.board.waitLines(1));
    QCOMPARE(rig.board.text(), QStringList{"3 on"});
    QCOMPARE(f.Tag(2), QStringLiteral("1"));
    QVERIFY(f.RLOp[2]->isChecked());
    QVERIFY(f.keeper()->keeping(3).offInMs);
    QVERIFY(rig.board.waitLines(2));
    QCOMPARE(rig.board.text(), (QStringList{"3 on", "3 off"}));
    QVERIFY2(rig.board.times[1] - asked >= 300, qPrintable(QString::number(rig.board.times[1])));
    QVERIFY(waitUntil([&] { return f.Tag(2) == QLatin1String("0"); }));
    QVERIFY(!f.RLOp[2]->isChecked());
    QCOMPARE(box(f, 2)->accessibleDescription(), QStringLiteral("off"));
    QVERIFY(rig.board.quietFor(200));
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// A peer's timed line while the window holds the device: the window keeps its second half,
// shows both, and tells its watchers.
void TestFormTimed::peerTimedLineServed()
{
    RulesRig rig(QString(), true);
    Form1 &f = rig.form();
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    QVERIFY(rig.board.waitLines(1));
    QVERIFY(waitUntil([&] { return f.sharing().isServing(); }));
    Peer watcher(rig.rig.pty.slavePath());
    watcher.send("watch");
    QCOMPARE(watcher.lines(2).size(), 2);
    Peer peer(rig.rig.pty.slavePath());
    const qint64 asked = rig.board.clock.elapsed();
    peer.send("relay 3 on for 0.4");
    QCOMPARE(peer.lines(1), QList<QByteArray>{"ok"});
    QVERIFY(rig.board.waitLines(2));
    QCOMPARE(rig.board.text(1), QStringList{"3 on"});
    QVERIFY(waitUntil([&] { return f.Tag(2) == QLatin1String("1"); }));
    QCOMPARE(watcher.lines(1), QList<QByteArray>{"switched relay 3 on 255 3 1"});
    // The peer goes; the second half does not go with it.
    peer.socket.abort();
    QVERIFY(rig.board.waitLines(3));
    QCOMPARE(rig.board.text(2), QStringList{"3 off"});
    QVERIFY(rig.board.times[2] - asked >= 400);
    QCOMPARE(watcher.lines(1), QList<QByteArray>{"switched relay 3 off 255 3 0"});
    QVERIFY(waitUntil([&] { return f.Tag(2) == QLatin1String("0"); }));
    QVERIFY(!f.RLOp[2]->isChecked());
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// Another program holds the device: the window's pulse goes there with its time ("for"), and
// the holder keeps its second half; the window shows both halves.
void TestFormTimed::timedLineToAnotherHolder()
{
    SharingFront::setBuiltIn(&tervaloMakeSharedPort);
    FormRig rig(QStringLiteral("5"), 0, false);
    (void)tervalo::SettingsStore().write("Relee5", QStringLiteral("3 pulse=400ms"));
    Form1 &f = *rig.form;
    f.Form_Load();
    f.show();
    Board board(rig.pty);
    const QString device = rig.pty.slavePath();
    const int fd = ::open(QFile::encodeName(device).constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto writeBytes = [fd](const tervalo::endpoint::SwitchLine &line) -> tervalo::Fault {
        if (::write(fd, line.bytes.data(), line.bytes.size()) != 3)
            return tervalo::RuntimeError{tervalo::errc::WriteFailed, "not written"};
        return std::nullopt;
    };
    tervalo::keeper::Keeper keeper(writeBytes);
    tervalo::endpoint::Holder holder(device, writeBytes);
    holder.setKeeper(&keeper);
    QVERIFY(holder.serve());
    QVERIFY(waitUntil([&] { return f.sharing().isWatching(); }));

    const qint64 asked = board.clock.elapsed();
    f.Puls_Click(2);
    QVERIFY(!f.portOpen());
    QVERIFY(board.waitLines(1));
    QCOMPARE(board.text(), QStringList{"3 on"});
    QVERIFY(waitUntil([&] { return f.Tag(2) == QLatin1String("1") && !box(f, 2)->isPending(); }));
    QVERIFY(!f.keeper()->isKeeping()); // the holder keeps it, not the window
    QVERIFY(board.waitLines(2));
    QCOMPARE(board.text(), (QStringList{"3 on", "3 off"}));
    QVERIFY(board.times[1] - asked >= 400);
    QVERIFY(waitUntil([&] { return f.Tag(2) == QLatin1String("0"); }));
    QVERIFY(!f.RLOp[2]->isChecked());
    QVERIFY(!f.portOpen());
    QVERIFY(rig.messages.seen.isEmpty());
    holder.stop();
    ::close(fd);
}

void TestFormTimed::longestOnTimeOfAClick_data()
{
    pulseThroughTheWindow_data();
}

// A click on a relay with a longest on-time: it goes off by itself, the picture with it, and a
// watcher hears of it. Alone, nobody else could keep the limit.
void TestFormTimed::longestOnTimeOfAClick()
{
    QFETCH(bool, shared);
    RulesRig rig(QStringLiteral("2 longest=600ms"), shared);
    Form1 &f = rig.form();
    const qint64 clicked = rig.board.clock.elapsed();
    QTest::mouseClick(f.Releu[1], Qt::LeftButton);
    QVERIFY(rig.board.waitLines(1));
    QCOMPARE(f.Tag(1), QStringLiteral("1"));
    QVERIFY(f.keeper()->keeping(2).limitInMs);
    std::unique_ptr<Peer> watcher;
    if (shared) {
        QVERIFY(waitUntil([&] { return f.sharing().isServing(); }));
        watcher = std::make_unique<Peer>(rig.rig.pty.slavePath());
        watcher->send("watch");
        const QList<QByteArray> begun = watcher->lines(2);
        QCOMPARE(begun.size(), 2);
        QVERIFY2(begun[0].startsWith("state unknown on "), begun[0].constData());
    }
    QVERIFY(rig.board.waitLines(2));
    QCOMPARE(rig.board.text(), (QStringList{"2 on", "2 off"}));
    QVERIFY2(rig.board.times[1] - clicked >= 600, qPrintable(QString::number(rig.board.times[1])));
    QVERIFY(waitUntil([&] { return f.Tag(1) == QLatin1String("0"); }));
    QVERIFY(!f.RLOp[1]->isChecked());
    QCOMPARE(accessibleName(f.Picture1[1]), QStringLiteral("Relay 2"));
    QCOMPARE(QAccessible::queryAccessibleInterface(f.Picture1[1])->text(QAccessible::Description),
             QStringLiteral("off"));
    if (watcher)
        QCOMPARE(watcher->lines(1), QList<QByteArray>{"switched relay 2 off 255 2 0"});
    // The next click switches it on again, as the picture says.
    QTest::mouseClick(f.Releu[1], Qt::LeftButton);
    QVERIFY(rig.board.waitLines(3));
    QCOMPARE(rig.board.text(2), QStringList{"2 on"});
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// Relay 2 of the group 1,2 clicked while relay 1 is on: relay 1 goes off at once, and relay 2
// goes on only after the dead time. Meanwhile the window repaints and takes clicks, relay 2
// shows as on its way, and a click in between takes its turn after it.
void TestFormTimed::interlockDeadTimeKeepsTheWindowAlive()
{
    RulesRig rig(QStringLiteral("group 1,2 dead=800ms"), true);
    Form1 &f = rig.form();
    // Relay 2 is unknown at first: it is switched off before relay 1 goes on, a dead time later.
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    QVERIFY(rig.board.waitLines(2));
    QCOMPARE(rig.board.text(), (QStringList{"2 off", "1 on"}));
    QVERIFY(waitUntil([&] { return !box(f, 0)->isPending(); }));
    const qint64 clicked = rig.board.clock.elapsed();
    QTest::mouseClick(f.Releu[1], Qt::LeftButton);
    // The click has returned with relay 1 off and relay 2 not yet on.
    QCOMPARE(rig.rig.pty.read(3, 50), line(1, false));
    rig.board.lines << line(1, false);
    rig.board.times << rig.board.clock.elapsed();
    QCOMPARE(rig.rig.pty.read(1, 50), QByteArray());
    QVERIFY(box(f, 1)->isPending());
    QCOMPARE(box(f, 1)->accessibleDescription(), QStringLiteral("on, switching"));
    QCOMPARE(f.Tag(0), QStringLiteral("0"));
    QVERIFY(!f.RLOp[0]->isChecked());

    // The window lives on: a repaint is done and a click is taken, which waits its turn.
    int paints = 0;
    struct PaintCounter : QObject
    {
        int *count;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } counter;
    counter.count = &paints;
    f.Picture1[4]->installEventFilter(&counter);
    f.Picture1[4]->update();
    QVERIFY(waitUntil([&] { return paints > 0; }, 600));
    QTest::mouseClick(f.Releu[4], Qt::LeftButton);
    QCOMPARE(f.Tag(4), QStringLiteral("1"));
    QVERIFY(box(f, 4)->isPending());
    QCOMPARE(rig.board.lines.size(), 3); // nothing more yet: it waits behind relay 2

    QVERIFY(rig.board.waitLines(5));
    QCOMPARE(rig.board.text(2), (QStringList{"1 off", "2 on", "5 on"}));
    QVERIFY2(rig.board.times[3] - clicked >= 800, qPrintable(QString::number(rig.board.times[3])));
    QVERIFY(waitUntil([&] { return !box(f, 1)->isPending() && !box(f, 4)->isPending(); }));
    QCOMPARE(f.Tag(1), QStringLiteral("1"));
    QCOMPARE(f.Tag(4), QStringLiteral("1"));
    QCOMPARE(box(f, 1)->accessibleDescription(), QStringLiteral("on"));
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// "All ON" beside the group 1,2 switches the others on, one line each, and leaves the group's
// relays as they were: relay 1 on, relay 2 off.
void TestFormTimed::allOnLeavesTheGroups()
{
    RulesRig rig(QStringLiteral("group 1,2"), false);
    Form1 &f = rig.form();
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    QVERIFY(rig.board.waitLines(2));
    QCOMPARE(rig.board.text(), (QStringList{"2 off", "1 on"})); // relay 2 was not known off
    QTest::mouseClick(f.findChild<ImageBox *>("ON"), Qt::LeftButton);
    QVERIFY(rig.board.waitLines(8));
    QCOMPARE(rig.board.text(2), (QStringList{"3 on", "4 on", "5 on", "6 on", "7 on", "8 on"}));
    QCOMPARE(f.Tag(0), QStringLiteral("1"));
    QCOMPARE(f.Tag(1), QStringLiteral("0"));
    QVERIFY(!f.RLOp[1]->isChecked());
    for (int i = 2; i < 8; ++i)
        QCOMPARE(f.Tag(i), QStringLiteral("1"));
    QVERIFY(rig.board.quietFor(100));
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

void TestFormTimed::endingWritesOffsNeverOns_data()
{
    QTest::addColumn<bool>("closeWindow");
    QTest::newRow("Inchide port") << false;
    QTest::newRow("the window closed") << true;
}

// With relay 3 on for a while and relay 4 off for a while (peers' lines), "Inchide port" and the
// window's close write relay 3's off half at once, beside relay 1 off and all off, and never
// relay 4's on half.
void TestFormTimed::endingWritesOffsNeverOns()
{
    QFETCH(bool, closeWindow);
    RulesRig rig(QString(), true);
    Form1 &f = rig.form();
    QTest::mouseClick(f.Releu[5], Qt::LeftButton);
    QVERIFY(rig.board.waitLines(1));
    QVERIFY(waitUntil([&] { return f.sharing().isServing(); }));
    Peer peer(rig.rig.pty.slavePath());
    peer.send("relay 3 on for 30");
    peer.send("relay 4 off for 1");
    QCOMPARE(peer.lines(2), (QList<QByteArray>{"ok", "ok"}));
    QVERIFY(rig.board.waitLines(3));
    QCOMPARE(rig.board.text(1), (QStringList{"3 on", "4 off"}));
    QVERIFY(f.keeper()->keeping(4).onInMs);
    const qint64 onHalfDue = rig.board.clock.elapsed() + 1000;
    if (closeWindow)
        f.close();
    else
        f.InchidePort_Click();
    QVERIFY(rig.board.waitLines(6));
    QCOMPARE(rig.board.text(3), (QStringList{"3 off", "1 off", "all off"}));
    // Relay 4's on half was due within the second: it never comes.
    QVERIFY(rig.board.quietFor(int(onHalfDue - rig.board.clock.elapsed()) + 300));
    QVERIFY(!f.portOpen());
    if (!closeWindow) {
        // A new keeper for the next lines, with nothing left of the old one's.
        QVERIFY(f.keeper() && !f.keeper()->hasEnded());
        QVERIFY(!f.keeper()->isKeeping());
    }
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// Rules the store holds that cannot be read are said once, and keep every relay from going on
// (a longest on-time nobody keeps must not exist); offs still go out.
void TestFormTimed::unreadableRulesSwitchNothingOn()
{
    RulesRig rig(QStringLiteral("1 longest=banana"), true);
    Form1 &f = rig.form();
    QCOMPARE(rig.rig.messages.numbers(), QList<int>{8072});
    QVERIFY2(rig.rig.messages.texts[0].contains(QLatin1String("\"Relee5\"")),
             qPrintable(rig.rig.messages.texts[0]));
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    QVERIFY(waitUntil([&] { return rig.rig.messages.seen.size() == 2; }));
    QCOMPARE(rig.rig.messages.numbers(), (QList<int>{8072, 8072}));
    QCOMPARE(f.Tag(0), QString());
    QVERIFY(!f.RLOp[0]->isChecked());
    QTest::mouseClick(f.findChild<ImageBox *>("OFF"), Qt::LeftButton);
    QVERIFY(rig.board.waitLines(1));
    QCOMPARE(rig.board.text(), QStringList{"all off"});
    QVERIFY(rig.board.quietFor(100));
    // A peer is refused the same way.
    QVERIFY(waitUntil([&] { return f.sharing().isServing(); }));
    Peer peer(rig.rig.pty.slavePath());
    peer.send("relay 2 on");
    const QList<QByteArray> answer = peer.lines(1);
    QCOMPARE(answer.size(), 1);
    QVERIFY2(answer[0].startsWith("error 8072 "), answer[0].constData());
    QVERIFY(rig.board.quietFor(100));
}

void TestFormTimed::contextMenuByKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Menu") << int(Qt::Key_Menu) << int(Qt::NoModifier);
    QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

// The menu of a focused relay picture from the keyboard: its entries in the window's words,
// arrow keys to "Nume...", Return, a name typed: the name is stored for the port at once and the
// relay is called by it.
void TestFormTimed::contextMenuByKeyboard()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    RulesRig rig(QStringLiteral("1 pulse=2s"), false);
    Form1 &f = rig.form();
    QApplication::setActiveWindow(&f);
    QVERIFY(QTest::qWaitForWindowActive(&f));
    f.Picture1[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(f.Picture1[0], Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QCOMPARE(menu->objectName(), QStringLiteral("RelayMenu"));
    QCOMPARE(accessibleName(menu), QStringLiteral("Relay 1"));
    QStringList entries;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            entries << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (x)"));
    }
    QCOMPARE(entries,
             (QStringList{"Puls (2s)", "Nume...", "Durata puls: 2s...", "Timp maxim pornit...",
                          "Grup de interblocare...", "Timp mort... (x)"}));
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QCOMPARE(menu->activeAction()->text(), QStringLiteral("Nume..."));
    DialogAnswerer answers({QStringLiteral("pump")});
    QTest::keyClick(menu, Qt::Key_Return);
    QVERIFY(
        waitUntil([&] { return accessibleName(f.Picture1[0]) == QLatin1String("Relay 1, pump"); }));
    QCOMPARE(answers.labels, QStringList{"Numele releului 1 (gol: fara nume):"});
    QCOMPARE(stored("Relee5").toString(), QStringLiteral("1 name=pump pulse=2s"));
    QCOMPARE(f.rules().relay(1).name, QStringLiteral("pump"));
    QVERIFY(!QApplication::activePopupWidget());
    // Nothing was switched on the way.
    QVERIFY(rig.board.quietFor(100));
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// A right click on a relay's picture opens its menu and switches nothing; "Puls..." asks for a
// time first when the relay has none, and pulses with it.
void TestFormTimed::rightClickOpensTheMenu()
{
    RulesRig rig(QString(), false);
    Form1 &f = rig.form();
    QApplication::setActiveWindow(&f);
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(10, 10),
                            f.Releu[3]->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(f.Releu[3], &right);
    QVERIFY(waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QCOMPARE(accessibleName(menu), QStringLiteral("Relay 4"));
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Puls..."));
    QVERIFY(rig.board.quietFor(100));
    DialogAnswerer answers({QStringLiteral("300ms")});
    const qint64 asked = rig.board.clock.elapsed();
    menu->actions().first()->trigger();
    QVERIFY(rig.board.waitLines(2));
    QCOMPARE(answers.labels, QStringList{"Cat timp sta pornit releul 4 (500ms, 2s, 1.5s, 10m):"});
    QCOMPARE(rig.board.text(), (QStringList{"4 on", "4 off"}));
    QVERIFY(rig.board.times[1] - asked >= 300);
    QCOMPARE(stored("Relee5"), QVariant()); // a time asked for once is not stored
    QVERIFY(rig.rig.messages.seen.isEmpty());
}

// A relay's name as assistive technology reads it, on the box and its picture, and in their
// tooltips; the others keep theirs, and the layout stays as it is without names.
void TestFormTimed::screenReaderHearsTheName()
{
    RulesRig plain(QString(), false);
    QList<QRect> unnamed;
    for (QFrame *each : plain.form().Picture1)
        unnamed << each->geometry();
    plain.rig.form->close();

    RulesRig rig(QStringLiteral("1 name=pump; 8 name=Ușa"), false);
    Form1 &f = rig.form();
    QCOMPARE(accessibleName(f.Picture1[0]), QStringLiteral("Relay 1, pump"));
    QCOMPARE(accessibleName(f.Releu[0]), QStringLiteral("Relay 1, pump"));
    QCOMPARE(f.Picture1[0]->toolTip(), QStringLiteral("Relay 1, pump"));
    QCOMPARE(f.Releu[0]->toolTip(), QStringLiteral("Relay 1, pump"));
    QCOMPARE(accessibleName(f.Picture1[7]), QStringLiteral("Relay 8, Ușa"));
    QCOMPARE(accessibleName(f.Picture1[1]), QStringLiteral("Relay 2"));
    QCOMPARE(f.Picture1[1]->toolTip(), QString());
    // The state is still the description, and the menu is an action.
    QCOMPARE(QAccessible::queryAccessibleInterface(f.Picture1[0])->text(QAccessible::Description),
             QStringLiteral("off"));
    QAccessibleActionInterface *actions =
        QAccessible::queryAccessibleInterface(f.Picture1[0])->actionInterface();
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    QVERIFY(waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }));
    QCOMPARE(accessibleName(QApplication::activePopupWidget()), QStringLiteral("Relay 1, pump"));
    QApplication::activePopupWidget()->close();
    for (int i = 0; i < 8; ++i)
        QCOMPARE(f.Picture1[i]->geometry(), unnamed[i]);
}

void TestFormTimed::badValuesRefused_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("why");
    QTest::newRow("a word of the command line") << "Nume"
                                                << "all"
                                                << "'all' is a word of the command line";
    QTest::newRow("a name beginning with a digit") << "Nume"
                                                   << "3way"
                                                   << "does not begin with a letter";
    QTest::newRow("a name relay 2 has") << "Nume"
                                        << "PUMP"
                                        << "the name 'PUMP' is relay 2's already";
    QTest::newRow("no unit") << "TimpMaxim"
                             << "10"
                             << "'10' is not a duration";
    QTest::newRow("too long") << "DurataPuls"
                              << "25h"
                              << "outside 50ms to 24h";
    QTest::newRow("not a relay") << "Grup"
                                 << "2,9"
                                 << "'9' is not a relay";
    QTest::newRow("another group's relay") << "Grup"
                                           << "4"
                                           << "Relay 4 is in the interlock group 4,5 already";
}

// A value the keeper would not read is refused with a message saying why, and nothing is
// stored.
void TestFormTimed::badValuesRefused()
{
    QFETCH(QString, entry);
    QFETCH(QString, typed);
    QFETCH(QString, why);
    const QString rules = QStringLiteral("2 name=pump; group 4,5");
    RulesRig rig(rules, false);
    Form1 &f = rig.form();
    DialogAnswerer answers({typed});
    const std::map<QString, std::function<void()>> entries{
        {QStringLiteral("Nume"), [&] { f.Nume_Click(0); }},
        {QStringLiteral("TimpMaxim"), [&] { f.TimpMaxim_Click(0); }},
        {QStringLiteral("DurataPuls"), [&] { f.DurataPuls_Click(0); }},
        {QStringLiteral("Grup"), [&] { f.Grup_Click(0); }}};
    entries.at(entry)();
    QCOMPARE(answers.labels.size(), 1);
    QCOMPARE(rig.rig.messages.numbers(), QList<int>{5});
    QVERIFY2(rig.rig.messages.texts[0].contains(why), qPrintable(rig.rig.messages.texts[0]));
    QCOMPARE(stored("Relee5").toString(), rules);
    QCOMPARE(accessibleName(f.Picture1[0]), QStringLiteral("Relay 1"));
    QVERIFY(f.rules() == std::get<tervalo::keeper::RelayRules>(tervalo::keeper::parseRules(rules)));
}

// Every entry of the menu stores its value for the port at once, in the text every program
// reads, and the keeper keeps it from then on.
void TestFormTimed::rulesSetFromTheMenu()
{
    RulesRig rig(QStringLiteral("6 name=fan"), false);
    Form1 &f = rig.form();
    {
        DialogAnswerer answers({QStringLiteral("1.5s"), QStringLiteral("10m"),
                                QStringLiteral("2, 3"), QStringLiteral("250ms")});
        f.DurataPuls_Click(0);
        f.TimpMaxim_Click(0);
        f.Grup_Click(0);
        f.TimpMort_Click(2);
        QCOMPARE(answers.labels.size(), 4);
    }
    QCOMPARE(stored("Relee5").toString(),
             QStringLiteral("1 longest=10m pulse=1.5s; 6 name=fan; group 1,2,3 dead=250ms"));
    QCOMPARE(f.keeper()->rules(), f.rules());
    QVERIFY(f.keeper()->rules().groupOf(3));
    // Taken out again: empty answers.
    {
        DialogAnswerer answers({QString(), QString(), QString()});
        f.TimpMaxim_Click(0);
        f.Grup_Click(1);
        f.Nume_Click(5);
    }
    QCOMPARE(stored("Relee5").toString(), QStringLiteral("1 pulse=1.5s"));
    QCOMPARE(accessibleName(f.Picture1[5]), QStringLiteral("Relay 6"));
    QVERIFY(rig.rig.messages.seen.isEmpty());
    QVERIFY(rig.board.quietFor(50));
}

QTEST_MAIN(TestFormTimed)
#include "tst_form1_timed.moc"
