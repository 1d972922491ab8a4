// SPDX-License-Identifier: MIT
// The window as designed: every control's place, size, texts, colours and fonts, the tab order,
// the menu bar and the pictures.
#include "form_rig.h"

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QtTest>

#include "pictures.h"

// Pins the built window to literal values from the design, so a moved, renamed or restyled control
// fails a named check. Each test body builds its own FormRig, so no check sees a click, resize or
// focus change left by another. Qt Test calls a slot ending in _data before the slot it is named
// after and runs that one once per table row. The tables and most lookups find widgets by object
// name, so those names are part of what is fixed here.
class TestFormLayout : public QObject
{
    Q_OBJECT
private slots:
    // Runs once, ahead of all other slots, so the shared set-up is in place before the first
    // FormRig is built.
    void initTestCase() { initFormTests(); }
    void geometry_data();
    void geometry();
    void clientArea();
    void backgrounds_data();
    void backgrounds();
    void fonts_data();
    void fonts();
    void texts();
    void portFieldBeforeLoad();
    void tabOrder();
    void initialFocusInFirstField();
    void pictures();
    void menuBar();
};

// Positions are relative to the parent in the second column. Frame2, for example, is 1200, 4440,
// 3495, 1455 in the design and becomes QRect(80, 296, 233, 97).
void TestFormLayout::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("rect");
    // Twips of the design divided by 15.
    auto row = [](const QString &name, const QString &parent, int l, int t, int w, int h) {
        // Integer division drops a remainder. The figures below are all multiples of 15, so
        // nothing is lost; a new one has to be a multiple too, or the expected rectangle is
        // silently cut short.
        QTest::newRow(qPrintable(name)) << name << parent << QRect(l / 15, t / 15, w / 15, h / 15);
    };
    row("Frame5", "centralwidget", 120, 0, 5415, 1095);
    row("Frame4", "centralwidget", 120, 1080, 4455, 3015);
    row("Picture1_8", "centralwidget", 4440, 1080, 1095, 1455);
    row("Picture1_9", "centralwidget", 4440, 2520, 1095, 1455);
    // Frame2, Image2 and Image1 begin 296, 312 and 408 pixels down, below the client area's 268,
    // so they are out of sight until the window is enlarged.
    row("Frame2", "centralwidget", 1200, 4440, 3495, 1455);
    row("Image2", "centralwidget", 5160, 4680, 1740, 1740);
    row("Image1", "centralwidget", 2880, 6120, 1740, 1740);
    row("Label1_1", "Frame5", 120, 360, 1095, 375);
    row("Text2", "Frame5", 1080, 360, 1215, 375);
    row("Label1_0", "Frame5", 2760, 360, 735, 375);
    row("Text1", "Frame5", 3480, 360, 735, 360);
    for (int i = 0; i < 8; ++i) {
        const QString box = QStringLiteral("Picture1_%1").arg(i);
        // Four boxes to a row: box 5 is column 1, row 1, at (72, 96). Boxes are 73 by 97 pixels
        // but stand 72 and 96 apart, so neighbours overlap by one pixel.
        row(box, "Frame4", 1080 * (i % 4), 1440 * (i / 4), 1095, 1455);
        row(QStringLiteral("Releu_%1").arg(i), box, 0, 0, 1020, 1020);
        row(QStringLiteral("Label3_%1").arg(i), box, 120, 1080, 855, 375);
    }
    row("ON", "Picture1_8", 0, 0, 1020, 1020);
    row("Label3_8", "Picture1_8", 120, 1080, 855, 375);
    row("OFF", "Picture1_9", 0, 0, 1020, 1020);
    row("Label3_9", "Picture1_9", 120, 1080, 855, 375);
    // In pixels 16, 40 and 64: steps of 24, the height of a Text4 field, so those fields touch
    // without overlapping.
    const int tops[] = {240, 600, 960};
    for (int i = 0; i < 3; ++i) {
        row(QStringLiteral("Text4_%1").arg(i), "Frame2", 240, tops[i], 735, 360);
        row(QStringLiteral("Label2_%1").arg(i), "Frame2", 1200, tops[i], 855, 255);
        row(QStringLiteral("Text5_%1").arg(i), "Frame2", 2400, tops[i], 735, i == 0 ? 285 : 360);
    }
}

void TestFormLayout::geometry()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, rect);
    FormRig rig;
    auto *widget = rig.form->findChild<QWidget *>(name);
    // Ends this row with the missing name in the report, before the pointer is used.
    QVERIFY2(widget, qPrintable(name));
    // The rectangle alone would not do: the same numbers under another parent are another place in
    // the window.
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), rect);
    // Asks whether the widget would show along with the form, so it holds for controls beyond the
    // window's edge and fails for one that was hidden.
    QVERIFY(widget->isVisibleTo(rig.form.get()));
}

void TestFormLayout::clientArea()
{
    FormRig rig;
    QCOMPARE(rig.form->centralWidget()->size(), QSize(373, 268));
    QCOMPARE(rig.form->windowTitle(), QStringLiteral("Setari conexiune releu by Pelmar"));
    QVERIFY(!rig.form->windowIcon().isNull());
    // The operator may enlarge the window to bring the command frame into view; the layout
    // stays as it is.
    rig.form->resize(600, 600);
    // Lets the events of the resize run first; otherwise a layout that moved the frame might not
    // have acted yet.
    QTest::qWait(10);
    QCOMPARE(rig.form->findChild<QWidget *>("Frame2")->geometry(), QRect(80, 296, 233, 97));
}

void TestFormLayout::backgrounds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QPoint>("sample"); // a point no child covers; null: the style shades it
    // The frames begin 8 pixels from the left, so x = 2 falls on the bare window.
    QTest::newRow("window") << "centralwidget" << QColor(192, 192, 255) << QPoint(2, 150);
    QTest::newRow("settings frame") << "Frame5" << QColor(192, 192, 255) << QPoint();
    QTest::newRow("relay frame") << "Frame4" << QColor(192, 192, 255) << QPoint();
    // The picture covers 0 to 67 in both directions and the label starts at y = 72, so (70, 70) is
    // right of the one and above the other.
    for (int i = 0; i < 8; ++i)
        QTest::addRow("relay box %d", i)
            << QStringLiteral("Picture1_%1").arg(i) << QColor(Qt::black) << QPoint(70, 70);
    QTest::newRow("all-on box") << "Picture1_8" << QColor(64, 64, 64) << QPoint(70, 70);
    QTest::newRow("all-off box") << "Picture1_9" << QColor(64, 64, 64) << QPoint(70, 70);
}

void TestFormLayout::backgrounds()
{
    QFETCH(QString, name);
    QFETCH(QColor, colour);
    QFETCH(QPoint, sample);
    FormRig rig;
    auto *widget = rig.form->findChild<QWidget *>(name);
    // Without this flag a child widget does not fill itself with its palette's Window colour, and
    // the palette check below would say nothing about the screen.
    QVERIFY(widget->autoFillBackground());
    QCOMPARE(widget->palette().color(QPalette::Window), colour);
    if (!sample.isNull()) // and it is what is drawn
        QCOMPARE(QColor(widget->grab().toImage().pixel(sample)), colour);
}

void TestFormLayout::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qreal>("points");
    QTest::addColumn<bool>("bold");
    // The Qt::Alignment flags as a number, or -1 for the input fields, whose alignment is not
    // checked.
    QTest::addColumn<int>("alignment");
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    QTest::newRow("Setari:") << "Label1_1" << 12.0 << true << left;
    QTest::newRow("Port:") << "Label1_0" << 12.0 << true << left;
    QTest::newRow("settings field") << "Text2" << 9.75 << false << -1;
    QTest::newRow("port field") << "Text1" << 9.75 << false << -1;
    // Covers the eight relay captions and those of the two all-relays boxes. The cast to int is
    // needed because a value's type must match its column's.
    for (int i = 0; i < 10; ++i)
        QTest::addRow("Label3_%d", i)
            << QStringLiteral("Label3_%1").arg(i) << 9.75 << true << int(Qt::AlignCenter);
    for (int i = 0; i < 3; ++i) {
        QTest::addRow("Label2_%d", i)
            << QStringLiteral("Label2_%1").arg(i) << 9.75 << true << int(Qt::AlignCenter);
        QTest::addRow("Text4_%d", i) << QStringLiteral("Text4_%1").arg(i) << 9.75 << false << -1;
        QTest::addRow("Text5_%d", i) << QStringLiteral("Text5_%1").arg(i) << 9.75 << false << -1;
    }
}

void TestFormLayout::fonts()
{
    QFETCH(QString, name);
    QFETCH(qreal, points);
    QFETCH(bool, bold);
    QFETCH(int, alignment);
    FormRig rig;
    auto *widget = rig.form->findChild<QWidget *>(name);
    QCOMPARE(widget->font().family(), QStringLiteral("Arial"));
    // pointSizeF() gives -1 for a font sized in pixels, so this also requires a size set in
    // points.
    QCOMPARE(widget->font().pointSizeF(), points);
    QCOMPARE(widget->font().bold(), bold);
    // Rows with an alignment name QLabels; for the fields the cast would give null.
    if (alignment >= 0)
        QCOMPARE(int(qobject_cast<QLabel *>(widget)->alignment()), alignment);
}

void TestFormLayout::texts()
{
    FormRig rig;
    Form1 &f = *rig.form;
    QCOMPARE(f.Text2->text(), QStringLiteral("9600,N,8,1"));
    QCOMPARE(f.Text2->toolTip(), QStringLiteral("Frecventa, Paritate, Biti, Stop"));
    QVERIFY(f.Text1->isEditable());
    QCOMPARE(f.Text1->count(), 15);
    for (int i = 0; i < 15; ++i)
        QCOMPARE(f.Text1->itemText(i), QString::number(i + 1));
    // As bytes these are ff 01 00 and ff 01 01, which switch relay 1 of an ff board off and on.
    const QStringList off{"255", "1", "0"}, on{"255", "1", "1"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(f.Text4[i]->text(), off[i]);
        QCOMPARE(f.Text5[i]->text(), on[i]);
        QCOMPARE(f.findChild<QLabel *>(QStringLiteral("Label2_%1").arg(i))->text(),
                 QStringLiteral("Linia %1:").arg(i + 1));
    }
    for (int i = 0; i < 8; ++i)
        QCOMPARE(f.findChild<QLabel *>(QStringLiteral("Label3_%1").arg(i))->text(),
                 QString::number(i + 1));
    QCOMPARE(f.findChild<QLabel *>("Label3_8")->text(), QStringLiteral("All ON"));
    QCOMPARE(f.findChild<QLabel *>("Label3_9")->text(), QStringLiteral("All OFF"));
    QCOMPARE(f.findChild<QGroupBox *>("Frame4")->title(), QStringLiteral("Relee:"));
    QCOMPARE(f.findChild<QGroupBox *>("Frame2")->title(), QStringLiteral("Comenzi:"));
    // A null and an empty QString compare equal, so either passes as "no title".
    QCOMPARE(f.findChild<QGroupBox *>("Frame5")->title(), QString());
    QCOMPARE(f.findChild<QLabel *>("Label1_1")->text(), QStringLiteral("Setari:"));
    QCOMPARE(f.findChild<QLabel *>("Label1_0")->text(), QStringLiteral("Port:"));
}

// Without the load step the field still holds its design text, although a port number is stored.
void TestFormLayout::portFieldBeforeLoad()
{
    FormRig rig(QStringLiteral("5"), 0, /*load=*/false);
    QCOMPARE(rig.form->Text1->currentText(), QStringLiteral("Combo1"));
    QCOMPARE(rig.form->Text1->currentIndex(), -1);             // no list item selected
    QCOMPARE(stored("PortS").toString(), QStringLiteral("5")); // nothing written before the load
}

void TestFormLayout::tabOrder()
{
    FormRig rig;
    // Focus is only reported for an active window, so focusWidget() below depends on this and the
    // wait.
    QApplication::setActiveWindow(rig.form.get());
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    rig.form->Text4[0]->setFocus(Qt::TabFocusReason);
    QStringList chain;
    // Six command fields, eight relay boxes, two settings fields and two all-relays boxes make 18
    // stops; the 19th shows that the chain returns to its start.
    for (int step = 0; step < 19; ++step) {
        QWidget *focus = QApplication::focusWidget();
        // The port field's line edit stands for the combo box.
        const bool inCombo = qobject_cast<QComboBox *>(focus->parentWidget()) != nullptr;
        chain << (inCombo ? focus->parentWidget() : focus)->objectName();
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QStringList expected{"Text4_0", "Text5_0", "Text4_1", "Text5_1", "Text4_2", "Text5_2"};
    for (int i = 0; i < 8; ++i)
        expected << QStringLiteral("Picture1_%1").arg(i);
    expected << "Text1"
             << "Text2"
             << "Picture1_8"
             << "Picture1_9"
             << "Text4_0";
    QCOMPARE(chain, expected);
    QCOMPARE(rig.pty.read(1, 100), QByteArray()); // tabbing through the boxes switches nothing
}

void TestFormLayout::initialFocusInFirstField()
{
    FormRig rig;
    QApplication::setActiveWindow(rig.form.get());
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    QCOMPARE(QApplication::focusWidget(), rig.form->Text4[0]);
    QTest::keyClicks(rig.form->Text4[0], "7");
    // The key lands after the "255" already there: the cursor stands at the end, nothing is
    // selected, and the field takes a fourth digit.
    QCOMPARE(rig.form->Text4[0]->text(), QStringLiteral("2557"));
}

void TestFormLayout::pictures()
{
    FormRig rig;
    // Each image shows its picture scaled to its own size, as it would scale the full picture.
    auto asShownBy = [](const char *path, const QWidget *image) {
        // Smooth scaling blends neighbouring pixels, and premultiplied alpha affects the result at
        // transparent edges. Both sides end in Format_ARGB32 so that the images can be compared.
        return QImage(path)
            .convertToFormat(QImage::Format_ARGB32_Premultiplied)
            .scaled(image->size() * image->devicePixelRatioF(), Qt::IgnoreAspectRatio,
                    Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_ARGB32);
    };
    auto shows = [](const ImageBox *image) {
        return image->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const char *on = tervalo::pictures::onPath;
    const char *off = tervalo::pictures::offPath;
    // If the two pictures looked alike, the comparisons below could not tell on from off.
    QVERIFY(asShownBy(on, rig.form->Releu[0]) != asShownBy(off, rig.form->Releu[0]));
    for (ImageBox *relay : rig.form->Releu) {
        QCOMPARE(shows(relay), asShownBy(off, relay));
        QVERIFY(relay->hasScaledContents());
    }
    auto *allOn = rig.form->findChild<ImageBox *>("ON");
    auto *allOff = rig.form->findChild<ImageBox *>("OFF");
    // These two are 116 pixels square and the relay pictures 68, so the same drawings are checked
    // at a second size.
    auto *image1 = rig.form->findChild<ImageBox *>("Image1");
    auto *image2 = rig.form->findChild<ImageBox *>("Image2");
    QCOMPARE(shows(allOn), asShownBy(on, allOn));
    QCOMPARE(shows(allOff), asShownBy(off, allOff));
    QCOMPARE(shows(image1), asShownBy(on, image1));
    QCOMPARE(shows(image2), asShownBy(off, image2));

    // Pictures of one size are held once: the indicators share the all-relays pictures' copies.
    for (ImageBox *relay : rig.form->Releu)
        QCOMPARE(relay->pixmap().cacheKey(), allOff->pixmap().cacheKey());
    // Equal cache keys mean shared pixel data, which equal pixels alone would not prove. Relay 4
    // must therefore take over the all-on picture's copy, not scale its own.
    QTest::mouseClick(rig.form->Releu[3], Qt::LeftButton);
    QCOMPARE(rig.form->Releu[3]->pixmap().cacheKey(), allOn->pixmap().cacheKey());
}

void TestFormLayout::menuBar()
{
    FormRig rig;
    // Listed in display order; the indexes used below rely on it.
    const QList<QAction *> top = rig.form->menuBar()->actions();
    QStringList captions;
    for (QAction *action : top)
        captions << action->text();
    QCOMPARE(captions, (QStringList{"Meniu", "Placa", "Inchide port", "Inchide"}));
    QVERIFY(top[0]->isVisible());
    QVERIFY(!top[0]->isEnabled()); // shown greyed out, cannot be opened
    QVERIFY(top[1]->isEnabled() && top[2]->isEnabled() && top[3]->isEnabled());
    QStringList inPlaca;
    for (QAction *action : top[1]->menu()->actions()) {
        if (!action->isSeparator())
            inPlaca << action->text();
    }
    QCOMPARE(inPlaca, (QStringList{"FF: 255 N S", "A0: CH340", "Modbus RTU",
                                   "Modbus RTU, registre (R4D3B16)", "Adresa Modbus: 1...",
                                   "Relee: 8...", "Timp de raspuns: 500 ms..."}));
    QVERIFY(top[1]->menu()->actions().first()->isChecked()); // an ff board until one is chosen

    // The disabled menu is never opened; its entries are read straight from its actions.
    QMenu *meniu = top[0]->menu();
    QStringList inMeniu;
    for (QAction *action : meniu->actions())
        inMeniu << action->text();
    QCOMPARE(inMeniu, (QStringList{"Relee", "Setari", "Inchide"}));
    QStringList inRelee;
    for (QAction *action : meniu->actions().first()->menu()->actions()) {
        inRelee << action->text();
        QVERIFY(action->shortcut().isEmpty());
        QVERIFY(!action->isChecked());
    }
    QCOMPARE(inRelee, (QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "All On", "All Off"}));
    // Compares pointers, not captions: RLOp[0] has to be the very action shown as "1", up to
    // RLOp[7] for "8".
    for (int i = 0; i < 8; ++i)
        QCOMPARE(rig.form->RLOp[i], meniu->actions().first()->menu()->actions().at(i));
}

// Supplies main() with a QApplication. The moc file is included after it because the Q_OBJECT
// class is declared in a source file, not a header.
QTEST_MAIN(TestFormLayout)
#include "tst_form1_layout.moc"
