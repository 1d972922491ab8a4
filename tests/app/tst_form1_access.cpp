// SPDX-License-Identifier: MIT
// The window without a mouse: keys on the focused picture boxes, the focus frame, what assistive
// technology reads of every control, and text fields of any length.
#include "form_rig.h"

#include "picture_box.h"

#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

namespace {

// Builds the three bytes a test expects to read from the port: 0xff, then a relay number, then 1
// for on or 0 for off. Relays count from 1 here, and 0 addresses all of them at once, so line(3,
// 1) is FF 03 01 and line(0, 0) is FF 00 00.
QByteArray line(int relay, int state)
{
    // The casts append raw bytes rather than digits, and a zero is kept as a byte, so the result
    // is three bytes long even for line(0, 0).
    return QByteArray("\xff", 1) + char(relay) + char(state);
}

QString accessibleText(QWidget *widget, QAccessible::Text text)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(text) : QStringLiteral("<none>");
}

} // namespace

class TestFormAccess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initFormTests(); }
    void keyClicksTheBox_data();
    void keyClicksTheBox();
    void otherKeysSwitchNothing();
    void focusFrameFromTheKeyboardOnly();
    void accessibleNames_data();
    void accessibleNames();
    void relayStateKeptCurrent();
    void pressActionClicks();
    void textOfAnyLength_data();
    void textOfAnyLength();
    void longCommandFieldIsSent();
};

// Each row holds the messages expected from two presses of the same key, because a relay box
// toggles while the two "All" boxes repeat themselves.
void TestFormAccess::keyClicksTheBox_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("key");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    // Qt gives the main Return key and the keypad Enter key separate codes, so both need a row.
    const std::pair<const char *, int> keys[] = {
        {"Space", Qt::Key_Space}, {"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter}};
    for (const auto &[keyName, key] : keys) {
        // The step of 7 picks only the first and last relay, i = 0 and i = 7. Box names count from
        // 0 and the wire from 1: Picture1_7 must send line(8, 1), then line(8, 0).
        for (int i = 0; i < 8; i += 7)
            QTest::addRow("relay %d, %s", i + 1, keyName)
                << QStringLiteral("Picture1_%1").arg(i) << key << line(i + 1, 1) << line(i + 1, 0);
        QTest::addRow("All ON, %s", keyName) << "Picture1_8" << key << line(0, 1) << line(0, 1);
        QTest::addRow("All OFF, %s", keyName) << "Picture1_9" << key << line(0, 0) << line(0, 0);
    }
}

void TestFormAccess::keyClicksTheBox()
{
    QFETCH(QString, box);
    QFETCH(int, key);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    FormRig rig;
    QApplication::setActiveWindow(rig.form.get());
    // Focus is only reported by QApplication::focusWidget() once the window is active, so the wait
    // has to come before the focus is set and checked.
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    auto *target = rig.form->findChild<PictureBox *>(box);
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);
    QTest::keyClick(target, Qt::Key(key));
    QCOMPARE(rig.pty.read(3), first);
    QTest::keyClick(target, Qt::Key(key));
    QCOMPARE(rig.pty.read(3), second);
    // Both messages have been taken out by now; one more byte would mean that a key press had
    // clicked twice.
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
    QVERIFY(rig.messages.seen.isEmpty());
}

void TestFormAccess::otherKeysSwitchNothing()
{
    FormRig rig;
    QApplication::setActiveWindow(rig.form.get());
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    auto *box = rig.form->findChild<PictureBox *>("Picture1_2");
    box->setFocus(Qt::TabFocusReason);
    for (const Qt::Key key : {Qt::Key_A, Qt::Key_1, Qt::Key_Escape, Qt::Key_Down})
        QTest::keyClick(box, key);
    // Space with Ctrl held is not a click either, although plain Space is.
    QTest::keyClick(box, Qt::Key_Space, Qt::ControlModifier);
    // A held key repeats: only its first press clicks.
    QTest::keyClick(box, Qt::Key_Space);
    for (int i = 0; i < 3; ++i) {
        // The event is built by hand because QTest::keyClick sends a fresh press and release,
        // never one flagged as auto-repeat.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                         /*autorep=*/true);
        QApplication::sendEvent(box, &repeat);
    }
    // One message must be all that the whole sequence produced. Had an earlier key clicked, the
    // bytes would differ or more would follow; had a repeat clicked, the relay would have toggled
    // back and Tag(2) would not be "1".
    QCOMPARE(rig.pty.read(3), line(3, 1));
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
    QCOMPARE(rig.form->Tag(2), QStringLiteral("1"));
}

void TestFormAccess::focusFrameFromTheKeyboardOnly()
{
    FormRig rig;
    QApplication::setActiveWindow(rig.form.get());
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    auto *box = rig.form->findChild<PictureBox *>("Picture1_0");
    // The bottom-left corner of the box, below its image and left of its caption.
    const QPoint edge(1, box->height() - 2);
    const QColor background = box->grab().toImage().pixelColor(edge);
    // The later checks compare against this pixel, so it must first be known to be plain
    // background.
    QCOMPARE(background, QColor(Qt::black));

    // The focus starts on the last command field so that a real Tab key press brings it to the
    // first box, which also pins the tab order between the two.
    rig.form->Text5[2]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(rig.form->Text5[2], Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), box);
    QColor framed = box->grab().toImage().pixelColor(edge);
    QVERIFY2(framed != background, qPrintable(framed.name()));
    // The frame has to be a strong yellow: 255, 255, 0 passes, while white fails on its blue part.
    QVERIFY2(framed.red() > 200 && framed.green() > 200 && framed.blue() < 60,
             qPrintable(framed.name()));

    // Leaving it takes the frame away; a click with the mouse gives the focus without one.
    QTest::keyClick(box, Qt::Key_Tab);
    QCOMPARE(box->grab().toImage().pixelColor(edge), background);
    // The click lands on the picture inside the box, yet the focus must go to the box itself.
    QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), box);
    QCOMPARE(box->grab().toImage().pixelColor(edge), background);
}

void TestFormAccess::accessibleNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("accessible");
    // A box and its picture share one name per relay, counted from 1: both Releu_0 and Picture1_0
    // read "Relay 1".
    for (int i = 0; i < 8; ++i) {
        const QString relay = QStringLiteral("Relay %1").arg(i + 1);
        QTest::addRow("Releu_%d", i) << QStringLiteral("Releu_%1").arg(i) << relay;
        QTest::addRow("Picture1_%d", i) << QStringLiteral("Picture1_%1").arg(i) << relay;
    }
    QTest::newRow("ON") << "ON"
                        << "All relays on";
    QTest::newRow("Picture1_8") << "Picture1_8"
                                << "All relays on";
    QTest::newRow("OFF") << "OFF"
                         << "All relays off";
    QTest::newRow("Picture1_9") << "Picture1_9"
                                << "All relays off";
    QTest::newRow("Text2") << "Text2"
                           << "Settings: speed, parity, data bits, stop bits";
    QTest::newRow("Text1") << "Text1"
                           << "Port";
    for (int b = 0; b < 3; ++b) {
        QTest::addRow("Text4_%d", b)
            << QStringLiteral("Text4_%1").arg(b) << QStringLiteral("Off line, byte %1").arg(b + 1);
        QTest::addRow("Text5_%d", b)
            << QStringLiteral("Text5_%1").arg(b) << QStringLiteral("On line, byte %1").arg(b + 1);
    }
}

void TestFormAccess::accessibleNames()
{
    QFETCH(QString, name);
    QFETCH(QString, accessible);
    FormRig rig;
    auto *widget = rig.form->findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        // What is read while the port field has the focus is its text part; on Linux the box
        // itself is named by its text and labelled by its caption.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(combo);
        QVERIFY(face->focusChild());
        QCOMPARE(face->focusChild()->text(QAccessible::Name), accessible);
        const auto labels = face->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->text(QAccessible::Name), QStringLiteral("Port:"));
        return;
    }
    QCOMPARE(accessibleText(widget, QAccessible::Name), accessible);
    // The window's controls are told apart: no other one carries the same name, but a box and
    // its own picture.
    QStringList same;
    for (QWidget *other : rig.form->findChildren<QWidget *>()) {
        // Only a direct parent or child may share the name, which lets Releu_0 and Picture1_0 pass
        // as a pair.
        if (other == widget || other->parentWidget() == widget || widget->parentWidget() == other)
            continue;
        if (other->isVisibleTo(rig.form.get()) &&
            accessibleText(other, QAccessible::Name) == accessible)
            same << other->objectName();
    }
    QVERIFY2(same.isEmpty(), qPrintable(same.join(", ")));
}

void TestFormAccess::relayStateKeptCurrent()
{
    FormRig rig;
    Form1 &f = *rig.form;
    // Gives "on" or "off" only if the box, its picture and the checked flag agree and the box is
    // checkable. Otherwise it returns both texts, such as "box on image off", which matches no
    // expected value and shows the mismatch in the failure.
    auto stateOf = [&f](int i) {
        QAccessibleInterface *box = QAccessible::queryAccessibleInterface(f.Picture1[i]);
        const QString boxText = box->text(QAccessible::Description);
        const QString imageText = accessibleText(f.Releu[i], QAccessible::Description);
        if (boxText != imageText || box->state().checked != (boxText == QLatin1String("on")) ||
            !box->state().checkable)
            return QStringLiteral("box %1 image %2").arg(boxText, imageText);
        return boxText;
    };
    // Joins all eight states into one string, so a single comparison also catches a change to a
    // relay that was not touched.
    auto states = [&] {
        QStringList all;
        for (int i = 0; i < 8; ++i)
            all << stateOf(i);
        return all.join(QLatin1Char(' '));
    };
    QCOMPARE(states(), QStringLiteral("off off off off off off off off"));
    QCOMPARE(QAccessible::queryAccessibleInterface(f.Picture1[0])->role(), QAccessible::CheckBox);
    QCOMPARE(QAccessible::queryAccessibleInterface(f.findChild<QWidget *>("Picture1_8"))->role(),
             QAccessible::Button);

    QTest::mouseClick(f.Releu[2], Qt::LeftButton);
    QCOMPARE(states(), QStringLiteral("off off on off off off off off"));

    QTest::mouseClick(f.findChild<ImageBox *>("ON"), Qt::LeftButton);
    QCOMPARE(states(), QStringLiteral("on on on on on on on on"));
    // With every relay on, triggering entry 4 turns just the fifth one off.
    f.RLOp[4]->trigger();
    QCOMPARE(states(), QStringLiteral("on on on on off on on on"));
    QTest::mouseClick(f.findChild<ImageBox *>("OFF"), Qt::LeftButton);
    QCOMPARE(states(), QStringLiteral("off off off off off off off off"));

    // A port that cannot be opened puts every indicator to off, and the state follows.
    QTest::mouseClick(f.Releu[5], Qt::LeftButton);
    // One relay must be on before the port goes away, or the fall back to all off would prove
    // nothing.
    QCOMPARE(stateOf(5), QStringLiteral("on"));
#ifdef Q_OS_WIN
    // QSKIP leaves the function at once, so it has to stand after the checks that work on every
    // platform.
    QSKIP("a COM port cannot be taken away from under the window here (Wine links it to a "
          "pseudo-terminal for the whole run); the rest of this case ran");
#else
    rig.unplug();
    QTest::mouseClick(f.findChild<ImageBox *>("ON"), Qt::LeftButton);
    QTest::mouseClick(f.Releu[1], Qt::LeftButton);
    QVERIFY(rig.messages.numbers().contains(8002));
    QCOMPARE(states(), QStringLiteral("off off off off off off off off"));
#endif
}

void TestFormAccess::pressActionClicks()
{
    FormRig rig;
    // The relay comes first, while it is still off, so its press must send "on": line(4, 1).
    for (const auto &[box, wire] :
         {std::pair{"Picture1_3", line(4, 1)}, std::pair{"Picture1_9", line(0, 0)},
          std::pair{"Picture1_8", line(0, 1)}}) {
        QAccessibleInterface *face =
            QAccessible::queryAccessibleInterface(rig.form->findChild<QWidget *>(box));
        // The interface pointer is checked before use, since an accessible object without actions
        // returns null here.
        QVERIFY(face->actionInterface());
        QVERIFY(face->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
        face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(rig.pty.read(3), wire);
    }
}

void TestFormAccess::textOfAnyLength_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name :
         {"Text4_0", "Text4_1", "Text4_2", "Text5_0", "Text5_1", "Text5_2", "Text2", "Text1"})
        QTest::newRow(name) << name;
}

void TestFormAccess::textOfAnyLength()
{
    QFETCH(QString, name);
    FormRig rig;
    QWidget *widget = rig.form->findChild<QWidget *>(name);
    auto *combo = qobject_cast<QComboBox *>(widget);
    // A combo box is tested through its inner line edit, which is null if the box is not editable;
    // the check below then fails the row.
    QLineEdit *field = combo ? combo->lineEdit() : qobject_cast<QLineEdit *>(widget);
    QVERIFY(field);
    // The length must exceed 32767, the default maximum of QLineEdit, or a field left at that
    // limit would pass too.
    const QString text(100000, QLatin1Char('7'));
    field->setText(text);
    QCOMPARE(field->text().size(), text.size());
    // Moves the cursor to the end without selecting, so the typed digits are appended.
    field->end(false);
    QTest::keyClicks(field, "89");
    QCOMPARE(field->text().size(), text.size() + 2);
    QVERIFY(field->text().endsWith(QLatin1String("789")));
    // Pasted text is kept whole as well.
    field->selectAll();
    // Inserting replaces the selection, so the result is 200000 characters, not that plus the
    // earlier 100002.
    field->insert(text + text);
    QCOMPARE(field->text().size(), 2 * text.size());
    if (combo)
        QCOMPARE(combo->currentText().size(), 2 * text.size());
}

void TestFormAccess::longCommandFieldIsSent()
{
    FormRig rig;
    Form1 &f = *rig.form;
    // Blanks are passed over wherever they stand, so this is still 255.
    f.Text5[0]->setText(QStringLiteral("2") + QString(40000, QLatin1Char(' ')) +
                        QStringLiteral("55"));
    // Here the blanks lead, and the digit stands past position 32767, so a field cut at the
    // default limit would lose it.
    f.Text5[2]->setText(QString(40000, QLatin1Char(' ')) + QStringLiteral("1"));
    QTest::mouseClick(f.Releu[6], Qt::LeftButton);
    // The values 255 and 1 must arrive as the first and third byte, around relay number 7: FF 07
    // 01.
    QCOMPARE(rig.pty.read(3), line(7, 1));
    QVERIFY(rig.messages.seen.isEmpty());
}

// Creates the QApplication that widgets need and runs the private slots as tests. The moc include
// after it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestFormAccess)
#include "tst_form1_access.moc"
