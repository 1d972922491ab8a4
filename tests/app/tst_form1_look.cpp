// SPDX-License-Identifier: MIT
// The window under light and dark desktop themes: every text stays readable on what it is drawn
// on, the panels keep the design's colours and the command frame takes the theme's. And the
// style's pictures, read without image plugins, draw exactly what the style itself draws.
#include "form_rig.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>

#include <cmath>

namespace {

// Relative luminance as WCAG defines it: the channels are made linear, then weighted by how bright
// the eye sees them. The weights add up to 1, so black gives 0 and white 1. Alpha is ignored.
double luminance(QRgb colour)
{
    auto channel = [](int value) {
        const double c = value / 255.0;
        // Dark values take the straight part of the sRGB curve and the rest the power part: 10 /
        // 255 = 0.0392 is divided by 12.92, while 11 / 255 = 0.0431 goes through pow.
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
           0.0722 * channel(qBlue(colour));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking the larger value on top makes the order of the arguments irrelevant and keeps the
    // result at 1 or more. Black and white give 1.05 / 0.05 = 21; equal colours give 1. The 0.05
    // also prevents a division by zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Allows a difference of 6 in each channel by itself: 192 matches 198 but not 199. Alpha is not
// compared.
bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= 6 && std::abs(qGreen(a) - qGreen(b)) <= 6 &&
           std::abs(qBlue(a) - qBlue(b)) <= 6;
}

// The two colours inkIn() finds in an area of the screenshot. Both carry full alpha, and they are
// equal when the area has a single colour.
struct Ink
{
    QRgb background;
    QRgb text;
};

// The commonest colour of the area is its background; the colour that stands out most from it
// is the text's.
Ink inkIn(const QImage &image, const QRect &area)
{
    // Alpha is forced to opaque before counting, so pixels that differ in alpha alone count as one
    // colour.
    QHash<QRgb, int> counts;
    // QRect's bottom() and right() are the last row and column inside the area, hence <= in both
    // loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    // Starting below zero lets the first entry win, so the background is a colour that occurs
    // whenever the area has pixels.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    // Starts from a contrast of 1, so an area with no visible text returns its background twice,
    // and the caller's check reports it as unreadable.
    QRgb text = background;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (contrast(it.key(), background) > contrast(text, background))
            text = it.key();
    return {background, text};
}

QPalette darkPalette()
{
    QPalette dark;
    // The lightness of this colour is about 46. readableInEveryTheme() tells a dark theme from a
    // light one by this role, so it must stay at 128 or below.
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    dark.setColor(QPalette::Light, QColor(90, 90, 95));
    dark.setColor(QPalette::Midlight, QColor(75, 75, 80));
    dark.setColor(QPalette::Mid, QColor(40, 40, 42));
    dark.setColor(QPalette::Dark, QColor(25, 25, 27));
    dark.setColor(QPalette::Shadow, Qt::black);
    return dark;
}

} // namespace

// Renders the real window and judges the pixels: one test measures text contrast and backgrounds
// under four theme cases, the other compares group boxes drawn with and without the application's
// proxy style. Themes are set on the whole application, so initTestCase() keeps the starting
// palette in m_themePalette and cleanup(), which QtTest calls after each data row, puts it back.
// Without that, one row's theme would leak into the next.
class TestFormLook : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { QApplication::setPalette(m_themePalette); }
    void readableInEveryTheme_data();
    void readableInEveryTheme();
    void groupBoxFramesAsTheStyleDrawsThem();

private:
    QPalette m_themePalette;
};

void TestFormLook::initTestCase()
{
    initFormTests();
    // Taken after initFormTests(), so that the saved copy includes whatever that setup did to the
    // palette.
    m_themePalette = QApplication::palette();
}

void TestFormLook::readableInEveryTheme_data()
{
    QTest::addColumn<QPalette>("theme");
    QTest::addColumn<bool>("changedWhileOpen");
    QTest::newRow("light") << QApplication::style()->standardPalette() << false;
    QTest::newRow("dark") << darkPalette() << false;
    QTest::newRow("dark, switched to while open") << darkPalette() << true;
    QTest::newRow("light, switched to while open")
        << QApplication::style()->standardPalette() << true;
}

void TestFormLook::readableInEveryTheme()
{
    QFETCH(QPalette, theme);
    QFETCH(bool, changedWhileOpen);
    // The opposite of the theme under test. The rows that switch start from it, so a colour fixed
    // at construction would still be there after the change and fail.
    const QPalette other = theme.color(QPalette::Window).lightness() > 128
                               ? darkPalette()
                               : QApplication::style()->standardPalette();
    QApplication::setPalette(changedWhileOpen ? other : theme);
    FormRig rig;
    Form1 &f = *rig.form;
    // Frame2 spans y = 296 to 392 and is outside the initial client area; the screenshot has to
    // contain it to be measured.
    f.resize(500, 450); // the command frame in view
    if (changedWhileOpen)
        QApplication::setPalette(theme);
    // Lets the palette change and the resize be handled before the picture is taken.
    QTest::qWait(10);
    const QImage shot = f.grab().toImage();

    auto areaOf = [&f](QWidget *widget, int inset) {
        // Positions are mapped to the form because the areas are cut from one screenshot of the
        // whole window. The inset shrinks the area on all four sides.
        return QRect(widget->mapTo(&f, QPoint(0, 0)), widget->size())
            .adjusted(inset, inset, -inset, -inset);
    };
    QStringList labels{"Label1_0", "Label1_1"};
    for (int i = 0; i < 10; ++i)
        labels << QStringLiteral("Label3_%1").arg(i);
    for (int i = 0; i < 3; ++i)
        labels << QStringLiteral("Label2_%1").arg(i);
    QStringList fields{"Text2", "Text1"};
    for (int i = 0; i < 3; ++i)
        fields << QStringLiteral("Text4_%1").arg(i) << QStringLiteral("Text5_%1").arg(i);

    QStringList unreadable;
    auto check = [&](const QString &name, int inset) {
        const Ink ink = inkIn(shot, areaOf(f.findChild<QWidget *>(name), inset));
        const double ratio = contrast(ink.text, ink.background);
        // 4.5:1 is the WCAG AA minimum for normal text. Failures are collected, not asserted at
        // once, so that one run names every label and field that falls short.
        if (ratio < 4.5)
            unreadable << QStringLiteral("%1: %2 on %3 (%4:1)")
                              .arg(name, QColor(ink.text).name(), QColor(ink.background).name())
                              .arg(ratio, 0, 'f', 2);
        return ink;
    };
    for (const QString &name : labels) {
        const Ink ink = check(name, 0);
        // The design's backgrounds hold under any theme; the command frame's labels take the
        // theme's.
        QColor expected = QColor(192, 192, 255);
        // Label3_8 and Label3_9 sit in the dark grey boxes and the other Label3 labels in black
        // ones; Label1 names fall through to the lavender set above.
        if (name.startsWith(QLatin1String("Label3")))
            expected = name == QLatin1String("Label3_8") || name == QLatin1String("Label3_9")
                           ? QColor(64, 64, 64)
                           : QColor(Qt::black);
        else if (name.startsWith(QLatin1String("Label2")))
            expected = theme.color(QPalette::Window);
        // Fusion tints a group box's inside by a few levels.
        QVERIFY2(near(ink.background, expected.rgb()),
                 qPrintable(name + ": " + QColor(ink.background).name()));
    }
    for (const QString &name : fields) {
        // Four pixels on each side drop the border, whose colour could otherwise stand out more
        // than the text and be taken for it.
        const Ink ink = check(name, 4); // inside the field's frame
        QVERIFY2(near(ink.background, theme.color(QPalette::Base).rgb()),
                 qPrintable(name + ": " + QColor(ink.background).name()));
    }
    QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QLatin1String("; "))));

    auto *commandFrame = f.findChild<QGroupBox *>("Frame2");
    // Compares the roles themselves, since the pixels show just a few of them and a stale one
    // could go unnoticed.
    for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                            QPalette::Button, QPalette::ButtonText})
        QCOMPARE(commandFrame->palette().color(role), theme.color(role));
    // Its background is the theme's window colour, not the panels' lavender.
    const QPoint inside = areaOf(commandFrame, 0).bottomRight() - QPoint(8, 8);
    // The point is 8 pixels in from the lower right corner, at (224, 88) in a frame of 233 by 97.
    // That is inside the border and clear of the last field, which ends at x = 208.
    QVERIFY2(near(shot.pixel(inside), theme.color(QPalette::Window).rgb()),
             qPrintable(QColor(shot.pixel(inside)).name()));
}

void TestFormLook::groupBoxFramesAsTheStyleDrawsThem()
{
    FormRig rig;
    Form1 &f = *rig.form;
    f.resize(500, 450);
    // The same style as the application's, without the lean style in front of it.
    auto *lean = qobject_cast<QProxyStyle *>(QApplication::style());
    // The cast is null if the application does not run under a proxy style; then there would be
    // nothing to compare.
    QVERIFY(lean);
    // Created by name as a separate object, because the base style itself belongs to the proxy.
    QStyle *plain = QStyleFactory::create(lean->baseStyle()->name());
    QVERIFY(plain);
    for (QGroupBox *frame : f.findChildren<QGroupBox *>()) {
        const QImage lean = frame->grab().toImage();
        frame->setStyle(plain);
        const QImage own = frame->grab().toImage();
        // Null returns the frame to the application's style. It comes before the check, so a
        // mismatch does not leave a frame on the temporary style.
        frame->setStyle(nullptr);
        QVERIFY2(lean == own, qPrintable(frame->objectName()));
    }
    // setStyle() does not take ownership, so the style is deleted here, after the last frame has
    // let go of it.
    delete plain;
}

QTEST_MAIN(TestFormLook)
#include "tst_form1_look.moc"
