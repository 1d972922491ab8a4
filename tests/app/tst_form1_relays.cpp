// SPDX-License-Identifier: MIT
// Clicking the real window: relay pictures, "All ON"/"All OFF", the menu items, what the pictures
// and menu checks show afterwards, and what reaches the port.
#include "form_rig.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#ifndef _WIN32
#include <termios.h>
#endif

#include "pictures.h"

namespace {

#ifdef _WIN32
// COM9 leads to no device (tools/windows-tests.sh); COM6 is the far end the test reads.
const QString kMissingPort = QStringLiteral("9");
#else
// Kept as text because it is handed to the rig and then looked for in the error message, which
// must start with "8002 Port 6".
const QString kMissingPort = QStringLiteral("6");
#endif

// Converted to the same format that picture() returns, so that comparing the two comes down to
// their pixels.
QImage shown(const ImageBox *image)
{
    return image->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The picture as `image` shows it: the full picture scaled smoothly to the image's size.
QImage picture(const char *path, const QWidget *image)
{
    // Repeats the scaling expected of the form: premultiplied while scaling, so transparent pixels
    // do not tint the edges, and sized in device pixels, so it also matches on a scaled display.
    return QImage(path)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .scaled(image->size() * image->devicePixelRatioF(), Qt::IgnoreAspectRatio,
                Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Drives the form through clicks and menu actions, then compares four things that must agree: the
// bytes at the far end of the port, the marker from Tag(), the picture and the menu check. A
// command is three bytes: 0xff, the relay number from 1 or 0 for all relays, and 1 or 0 for on or
// off. Reads consume what has arrived, so their order in a test follows the order of the actions.
// Messages are recorded by the rig and compared by number.
class TestFormRelays : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initFormTests(); }
    void relayClickToggles_data();
    void relayClickToggles();
    void allOnAllOff_data();
    void allOnAllOff();
    void slotsAfterEachAction();
    void missingPortResetsAndSendsNothing();
    void onlyThePictureSwitches_data();
    void onlyThePictureSwitches();
    void menuItemActsLikePicture();
    void allOnAllOffMenuItems();
    void closePortCommand();
    void closePortCommandWithMissingPort();
    void enteringSettingsFieldClosesPort();
    void settingsShownAsPlainText();
};

void TestFormRelays::relayClickToggles_data()
{
    // The index counts from 0, while the row name and the wire count from 1.
    QTest::addColumn<int>("index");
    for (int i = 0; i < 8; ++i)
        QTest::addRow("relay %d", i + 1) << i;
}

void TestFormRelays::relayClickToggles()
{
    QFETCH(int, index);
    FormRig rig;
    Form1 &f = *rig.form;
    QTest::mouseClick(f.Releu[index], Qt::LeftButton);
    // For index 4 the bytes are ff 05 01.
    QCOMPARE(rig.pty.read(3), QByteArray("\xff", 1) + char(index + 1) + '\x01');
    QCOMPARE(f.Tag(index), QStringLiteral("1"));
    QCOMPARE(shown(f.Releu[index]), picture(tervalo::pictures::onPath, f.Releu[index]));
    QVERIFY(f.RLOp[index]->isChecked());

    QTest::mouseClick(f.Releu[index], Qt::LeftButton);
    // The zero is appended as a single char; as a string literal it would end at once and add
    // nothing.
    QCOMPARE(rig.pty.read(3), QByteArray("\xff", 1) + char(index + 1) + '\x00');
    QCOMPARE(f.Tag(index), QStringLiteral("0"));
    QCOMPARE(shown(f.Releu[index]), picture(tervalo::pictures::offPath, f.Releu[index]));
    QVERIFY(!f.RLOp[index]->isChecked());
    QVERIFY(rig.messages.seen.isEmpty());
}

void TestFormRelays::allOnAllOff_data()
{
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("on");
    // Relay number 0 addresses the whole board, so one command of three bytes is enough.
    QTest::newRow("All ON") << "ON" << QByteArray::fromHex("ff0001") << true;
    QTest::newRow("All OFF") << "OFF" << QByteArray::fromHex("ff0000") << false;
}

void TestFormRelays::allOnAllOff()
{
    QFETCH(QString, picture);
    QFETCH(QByteArray, wire);
    QFETCH(bool, on);
    FormRig rig;
    Form1 &f = *rig.form;
    // Starts from a mixed state, so that the test would notice if the command toggled the relays
    // instead of setting them.
    QTest::mouseClick(f.Releu[1], Qt::LeftButton); // one relay already on
    // Takes the click's own three bytes off the line; otherwise the next read would return them in
    // place of the command under test.
    rig.pty.read(3);
    QTest::mouseClick(f.findChild<ImageBox *>(picture), Qt::LeftButton);
    QCOMPARE(rig.pty.read(3), wire);
    // Nothing may follow: eight single commands would reach the same end state but fail here.
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
    for (int i = 0; i < 8; ++i) {
        QCOMPARE(f.Tag(i), on ? QStringLiteral("1") : QStringLiteral("0"));
        QCOMPARE(f.RLOp[i]->isChecked(), on);
        // The leading :: below is needed because the local string named picture hides the
        // function.
        QCOMPARE(
            shown(f.Releu[i]),
            ::picture(on ? tervalo::pictures::onPath : tervalo::pictures::offPath, f.Releu[i]));
    }
    // The all-relays pictures themselves never change.
    QCOMPARE(shown(f.findChild<ImageBox *>("ON")),
             ::picture(tervalo::pictures::onPath, f.findChild<ImageBox *>("ON")));
    QCOMPARE(shown(f.findChild<ImageBox *>("OFF")),
             ::picture(tervalo::pictures::offPath, f.findChild<ImageBox *>("OFF")));
}

void TestFormRelays::slotsAfterEachAction()
{
    FormRig rig;
    Form1 &f = *rig.form;
    // Joins the relay number fields of the on and off commands, so that one comparison shows both
    // were rewritten.
    auto numberSlots = [&f] { return f.Text5[1]->text() + "/" + f.Text4[1]->text(); };
    QTest::mouseClick(f.Releu[6], Qt::LeftButton);
    QCOMPARE(numberSlots(), QStringLiteral("7/7"));
    QTest::mouseClick(f.findChild<ImageBox *>("ON"), Qt::LeftButton);
    QCOMPARE(numberSlots(), QStringLiteral("0/0"));
    QTest::mouseClick(f.Releu[2], Qt::LeftButton);
    QCOMPARE(numberSlots(), QStringLiteral("3/3"));
    QTest::mouseClick(f.findChild<ImageBox *>("OFF"), Qt::LeftButton);
    QCOMPARE(numberSlots(), QStringLiteral("0/0"));
    // An edit of the slot never reaches the port: the next action overwrites it.
    f.Text5[1]->setText("99");
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    // The five clicks in order: relay 7 on, all on, relay 3 off because "All ON" had marked it on,
    // all off, relay 1 on. The typed 99, which would be hex 63, does not occur.
    QCOMPARE(rig.pty.read(15), QByteArray::fromHex("ff0701ff0001ff0300ff0000ff0101"));
}

void TestFormRelays::missingPortResetsAndSendsNothing()
{
    FormRig rig(kMissingPort); // no device behind the port
    Form1 &f = *rig.form;
    QTest::mouseClick(f.findChild<ImageBox *>("ON"), Qt::LeftButton);
    // One click gives one message, even though eight relays are concerned.
    QCOMPARE(rig.messages.numbers(), QList<int>{8002});
    const SeenMessage &message = rig.messages.seen.first();
    QCOMPARE(message.title, QStringLiteral("Tervalo"));
    QCOMPARE(message.icon, QMessageBox::NoIcon);
    QCOMPARE(message.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(message.text.startsWith("8002 Port " + kMissingPort));
    // A failed "All ON" leaves the markers at "0" and the pictures off: the form must not show
    // relays as on when no command went out.
    for (int i = 0; i < 8; ++i) {
        QCOMPARE(f.Tag(i), QStringLiteral("0"));
        QVERIFY(!f.RLOp[i]->isChecked());
        QCOMPARE(shown(f.Releu[i]), picture(tervalo::pictures::offPath, f.Releu[i]));
    }
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
    QVERIFY(!f.portOpen());
}

void TestFormRelays::onlyThePictureSwitches_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPoint>("where"); // null: the middle
    // Children are avoided by position: in this box the picture ends at x = 67 and the label at x
    // = 64, so x = 70 hits the bare background.
    QTest::newRow("black area of a relay box") << "Picture1_2" << QPoint(70, 80);
    QTest::newRow("relay number label") << "Label3_2" << QPoint();
    QTest::newRow("All ON label") << "Label3_8" << QPoint();
    QTest::newRow("All OFF label") << "Label3_9" << QPoint();
    QTest::newRow("dark area of the all-on box") << "Picture1_8" << QPoint(70, 75);
    QTest::newRow("template image") << "Image1" << QPoint();
    // The lower row of boxes ends at y = 192 and the frame is 201 high, so y = 195 falls on the
    // frame itself.
    QTest::newRow("relay frame") << "Frame4" << QPoint(200, 195);
}

void TestFormRelays::onlyThePictureSwitches()
{
    QFETCH(QString, name);
    QFETCH(QPoint, where);
    FormRig rig;
    auto *widget = rig.form->findChild<QWidget *>(name);
    QVERIFY(widget);
    // A null point stands for the middle, so (0, 0) cannot be used as a place to click.
    QTest::mouseClick(widget, Qt::LeftButton, {}, where.isNull() ? widget->rect().center() : where);
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
    // The markers are empty until the first action and "0" after a reset, so an empty one proves
    // that no relay action ran at all.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(rig.form->Tag(i), QString());
}

void TestFormRelays::menuItemActsLikePicture()
{
    FormRig rig;
    Form1 &f = *rig.form;
    // trigger() runs the action without opening the menu, whose top entry is disabled.
    f.RLOp[4]->trigger();
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0501"));
    QCOMPARE(f.Tag(4), QStringLiteral("1"));
    QVERIFY(f.RLOp[4]->isChecked());
    QCOMPARE(shown(f.Releu[4]), picture(tervalo::pictures::onPath, f.Releu[4]));
    f.RLOp[4]->trigger(); // toggles by the marker, like the picture
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0500"));
    QVERIFY(!f.RLOp[4]->isChecked());
    // The picture carries on from the state the menu left: off after two triggers, so this click
    // sends "on".
    QTest::mouseClick(f.Releu[4], Qt::LeftButton);
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0501"));
}

void TestFormRelays::allOnAllOffMenuItems()
{
    FormRig rig;
    Form1 &f = *rig.form;
    // Triggered back to back with no read between them, so the six bytes below also prove the
    // order.
    f.findChild<QAction *>("AllOn")->trigger();
    f.findChild<QAction *>("AllOff")->trigger();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0001ff0000"));
    for (QAction *item : f.RLOp)
        QVERIFY(!item->isChecked());
}

void TestFormRelays::closePortCommand()
{
    FormRig rig;
    Form1 &f = *rig.form;
    QTest::mouseClick(f.Releu[2], Qt::LeftButton);
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0301"));
    f.findChild<QAction *>("InchidePort")->trigger();
    // Closing sends two commands, relay 1 off and then all off, whichever relay was on; here it
    // was relay 3.
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
    QVERIFY(!f.portOpen());
    for (int i = 0; i < 8; ++i)
        QCOMPARE(f.Tag(i), QStringLiteral("0"));
    // From closed: opened for the two lines and closed again.
    f.findChild<QAction *>("InchidePort")->trigger();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
    QVERIFY(!f.portOpen());
    // The command closes the port and leaves the window open.
    QVERIFY(f.isVisible());
}

void TestFormRelays::closePortCommandWithMissingPort()
{
    FormRig rig(kMissingPort);
    rig.form->findChild<QAction *>("InchidePort")->trigger();
    // Two messages, matching the two commands of the close action: the first failure does not stop
    // the second attempt.
    QCOMPARE(rig.messages.numbers(), (QList<int>{8002, 8002}));
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
    QVERIFY(!rig.form->portOpen());
}

void TestFormRelays::enteringSettingsFieldClosesPort()
{
    FormRig rig;
    Form1 &f = *rig.form;
    // The port closes when the field gains focus, and focus moves only in an active window.
    QApplication::setActiveWindow(&f);
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    QVERIFY(f.portOpen());
    f.Text2->setFocus(Qt::MouseFocusReason);
    QVERIFY(!f.portOpen());
    QVERIFY(rig.messages.seen.isEmpty());
    // Entering the field closes the port but keeps the marker, unlike "Inchide port", which resets
    // it. The click further down therefore sends relay 1 off.
    QCOMPARE(f.Tag(0), QStringLiteral("1"));
    // New settings take effect at the next opening.
    QTest::keyClick(f.Text2, Qt::Key_A, Qt::ControlModifier);
    // Typed over the selected text as an operator would do it, with the focus still in the field.
    QTest::keyClicks(f.Text2, "19200,N,8,2");
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    // Holds both clicks: relay 1 on before the settings changed and relay 1 off after the port was
    // opened again.
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0101ff0100"));
#ifdef _WIN32
    QSKIP("the speed the port was given cannot be read at the far end of the pair Wine links "
          "it to; the rest of this case ran");
#else
    termios t{};
    // Both ends of a pseudo terminal share their line settings, so the speed the form set can be
    // read from the master side.
    QCOMPARE(tcgetattr(rig.pty.masterHandle(), &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B19200));
#endif
}

void TestFormRelays::settingsShownAsPlainText()
{
    // An operator's text inside a message is never taken for markup.
    FormRig rig;
    // Serves two purposes: it is no valid settings text, so opening is refused, and it contains
    // tags that a message box guessing the format would show as bold.
    rig.form->Text2->setText("<b>fast</b>");
    QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
    QCOMPARE(rig.messages.numbers(), QList<int>{tervalo::errc::SettingsRefused});
    // Checks the declared format as well as the text, because the string alone would be the same
    // if it were rendered as markup.
    QCOMPARE(rig.messages.seen.first().format, Qt::PlainText);
    QVERIFY(rig.messages.seen.first().text.contains("<b>fast</b>"));
}

QTEST_MAIN(TestFormRelays)
#include "tst_form1_relays.moc"
