// SPDX-License-Identifier: MIT
// A relay's context menu: by keyboard, by a right click and by assistive technology's action,
// the names it sets as screen readers hear them (the layout unchanged), the values it stores for
// the port at once, and those it refuses with a message.
#include "timed_rig.h"

#include "keeper.h"

#include <QMenu>
#include <QtTest>

#include <map>

using namespace timed_rig;

class TestFormRelayMenu : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initFormTests(); }
    void contextMenuByKeyboard_data();
    void contextMenuByKeyboard();
    void rightClickOpensTheMenu();
    void screenReaderHearsTheName();
    void badValuesRefused_data();
    void badValuesRefused();
    void rulesSetFromTheMenu();
};

void TestFormRelayMenu::contextMenuByKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Menu") << int(Qt::Key_Menu) << int(Qt::NoModifier);
    QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

// The menu of a focused relay picture from the keyboard: its entries in the window's words,
// arrow keys to "Nume...", Return, a name typed: the name is stored for the port at once and the
// relay is called by it.
void TestFormRelayMenu::contextMenuByKeyboard()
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
void TestFormRelayMenu::rightClickOpensTheMenu()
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
void TestFormRelayMenu::screenReaderHearsTheName()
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

void TestFormRelayMenu::badValuesRefused_data()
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
void TestFormRelayMenu::badValuesRefused()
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
void TestFormRelayMenu::rulesSetFromTheMenu()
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

QTEST_MAIN(TestFormRelayMenu)
#include "tst_form1_relay_menu.moc"
