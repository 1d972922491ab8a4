// SPDX-License-Identifier: MIT
// The window keeps time: its timed lines, its peers' (the window as their holder), a timed line
// handed to another holder, a longest on-time and interlocks for every line it writes, shared or
// alone, "Inchide port" and the close with halves pending, and rules that cannot be read. Real
// pseudo-terminals.
#include "timed_rig.h"

#include "endpoint_holder.h"
#include "keeper.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace timed_rig;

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
    void allOnLeftToTheWindowLeavesTheGroups();
    void endingWritesOffsNeverOns_data();
    void endingWritesOffsNeverOns();
    void unreadableRulesSwitchNothingOn();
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

// An "All ON" handed to another holder that stops before it takes the line is the window's to
// write after all: its keeper writes it relay by relay outside the group, and the pictures and
// the watchers are told those lines, not the "all on" that was asked for.
void TestFormTimed::allOnLeftToTheWindowLeavesTheGroups()
{
    SharingFront::setBuiltIn(&tervaloMakeSharedPort);
    FormRig rig(QStringLiteral("5"), 0, false);
    (void)tervalo::SettingsStore().write("Relee5", QStringLiteral("group 1,2"));
    Form1 &f = *rig.form;
    f.Form_Load();
    f.show();
    Board board(rig.pty);
    const QString device = rig.pty.slavePath();
    tervalo::endpoint::Holder holder(device, [](const tervalo::endpoint::SwitchLine &) {
        return tervalo::Fault{tervalo::RuntimeError{tervalo::errc::WriteFailed, "never written"}};
    });
    QVERIFY(holder.serve());
    QVERIFY(waitUntil([&] { return f.sharing().isWatching(); }));
    holder.setSuspended(true); // lines wait: the holder takes none of them
    QTest::mouseClick(f.findChild<ImageBox *>("ON"), Qt::LeftButton);
    QVERIFY(waitUntil([&] { return holder.linesWaiting() == 1; }));
    holder.stop(); // the line not taken is answered so, and the window writes it itself
    QVERIFY(board.waitLines(6));
    QCOMPARE(board.text(), (QStringList{"3 on", "4 on", "5 on", "6 on", "7 on", "8 on"}));
    QVERIFY(waitUntil([&] { return !box(f, 0)->isPending() && !box(f, 1)->isPending(); }));
    QVERIFY2(f.Tag(0) != QLatin1String("1") && f.Tag(1) != QLatin1String("1"),
             qPrintable(f.Tag(0) + QLatin1Char(' ') + f.Tag(1)));
    QVERIFY(!f.RLOp[0]->isChecked() && !f.RLOp[1]->isChecked());
    for (int i = 2; i < 8; ++i)
        QCOMPARE(f.Tag(i), QStringLiteral("1"));
    QVERIFY(board.quietFor(100));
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

QTEST_MAIN(TestFormTimed)
#include "tst_form1_timed.moc"
