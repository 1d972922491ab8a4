// SPDX-License-Identifier: MIT
// The pictures as the window gets them: from the resources linked into the program.

#include "pictures.h"

#include <QImage>
#include <QImageReader>
#include <QtTest>

#include <cmath>

namespace {

// The last palette index. verifyPalette() requires this entry alone to have alpha 0, so the tests
// can find clear pixels by comparing indexes.
constexpr int kTransparent = 255;
// Coordinates run from 0 to 299, so the middle is (0 + 299) / 2 = 149.5, between two pixels. The
// corner (0, 0) is then about 211.4 away.
constexpr double kCentre = 149.5; // pixel centres of a 300 px picture

bool strongRed(QRgb c)
{
    return qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) < 90;
}

// The weights add up to 1000, so the result stays in 0 to 255 and a grey keeps its value: (100,
// 100, 100) gives 100.
int luma(QRgb c)
{
    return (299 * qRed(c) + 587 * qGreen(c) + 114 * qBlue(c)) / 1000;
}

// Mean colour of the pixels whose distance from the centre lies in [from, to).
QColor ringMean(const QImage &img, double from, double to)
{
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const double d = std::hypot(x - kCentre, y - kCentre);
            // The upper bound is left out, so two rings that meet at one radius share no pixel.
            if (d < from || d >= to)
                continue;
            const QRgb c = img.pixel(x, y);
            r += qRed(c);
            g += qGreen(c);
            b += qBlue(c);
            ++n;
        }
    // A ring that holds no pixel gives an invalid colour instead of a division by zero. Otherwise
    // the means are cut down to whole numbers.
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

void verifyPalette(const QImage &img)
{
    // Format and table size come first: the lookups below need an indexed picture with entries up
    // to 255.
    QCOMPARE(img.format(), QImage::Format_Indexed8);
    QCOMPARE(img.colorCount(), 256);
    QCOMPARE(qAlpha(img.color(kTransparent)), 0);
    for (int i = 0; i < kTransparent; ++i)
        QVERIFY2(qAlpha(img.color(i)) == 255, qPrintable(QString("entry %1 not opaque").arg(i)));
}

} // namespace

class TestPictures : public QObject
{
    Q_OBJECT

private slots:
    void buttons_data();
    void buttons();
    void icon();
    void iconAtEverySize_data();
    void iconAtEverySize();
    void iconFileMatchesIcon();
};

void TestPictures::buttons_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("lit");
    QTest::newRow("off") << QString(tervalo::pictures::offPath) << false;
    QTest::newRow("on") << QString(tervalo::pictures::onPath) << true;
}

void TestPictures::buttons()
{
    QFETCH(QString, path);
    QFETCH(bool, lit);

    const QImage img(path);
    QVERIFY2(!img.isNull(), qPrintable(path));
    QCOMPARE(img.size(), QSize(300, 300));
    verifyPalette(img);

    // Round button, transparent exactly outside it (one pixel of slack for the edge).
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x) {
            // Distances from 147.5 to 150.5 are left unjudged, as the edge may fall either way
            // there. On row 149, x = 0 lies at about 149.5 and may be clear or not, while x = 3
            // lies at about 146.5 and must be opaque.
            const double d = std::hypot(x - kCentre, y - kCentre);
            const bool clear = img.pixelIndex(x, y) == kTransparent;
            if (d < 147.5 && clear)
                QFAIL(qPrintable(QString("hole inside the button at %1,%2").arg(x).arg(y)));
            if (d > 150.5 && !clear)
                QFAIL(qPrintable(QString("opaque corner pixel at %1,%2").arg(x).arg(y)));
        }
    // The loop above compared indexes; these lookups go through the colour table and so check the
    // alpha a viewer gets.
    for (const QPoint corner : {QPoint(0, 0), QPoint(299, 0), QPoint(0, 299), QPoint(299, 299)})
        QCOMPARE(qAlpha(img.pixel(corner)), 0);
    QCOMPARE(qAlpha(img.pixel(150, 150)), 255);

    // The thin dark ring between rim and face, all the way round.
    for (int deg = 0; deg < 360; deg += 10) {
        const double a = deg * M_PI / 180;
        // Adding 0.5 before the cut to int rounds to the nearest pixel, as the sums stay positive.
        // At 0 degrees this reads (270, 150), at 180 degrees x is 30.
        const QRgb c = img.pixel(int(kCentre + 120 * std::cos(a) + 0.5),
                                 int(kCentre + 120 * std::sin(a) + 0.5));
        QVERIFY2(luma(c) < 70, qPrintable(QString("ring too light at %1 degrees").arg(deg)));
    }

    // Rim and the outer face, away from the symbol and its glow.
    for (const QColor metal : {ringMean(img, 104, 116), ringMean(img, 131, 146)}) {
        // Lit metal must be near grey, unlit metal clearly warm. A mean of (200, 190, 180) passes
        // only as unlit: red is 20 above blue, over the 4 allowed when lit and past the 15 needed
        // when not. No colour can meet both, so swapped pictures fail.
        if (lit) {
            QVERIFY2(std::abs(metal.red() - metal.blue()) <= 4, qPrintable(metal.name()));
            QVERIFY2(std::abs(metal.red() - metal.green()) <= 4, qPrintable(metal.name()));
        } else {
            QVERIFY2(metal.red() - metal.blue() >= 15, qPrintable(metal.name()));
            QVERIFY2(metal.red() >= metal.green() && metal.green() >= metal.blue(),
                     qPrintable(metal.name()));
        }
    }

    int red = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x)
            red += strongRed(img.pixel(x, y)) ? 1 : 0;
    // The symbol's bar and the bottom of its ring.
    const QRgb bar = img.pixel(145, 110);
    // Rows grow downward, so this point lies below the centre, about 56 pixels from it and well
    // inside the face ring measured from 104.
    const QRgb ringBottom = img.pixel(145, 205);
    if (lit) {
        // Of 90000 pixels, more than one in thirty must be strongly red; the unlit picture may not
        // have a single one.
        QVERIFY2(red > 3000, qPrintable(QString::number(red)));
        QVERIFY(strongRed(bar));
        QVERIFY(strongRed(ringBottom));
    } else {
        QCOMPARE(red, 0);
        // Unlit: the face's own beige, only darker.
        const QColor face = ringMean(img, 104, 116);
        // The symbol is measured against the face of the same picture, not a fixed brightness:
        // with a face luma of 150 it must stay below 110. The red-blue margin is the one the unlit
        // metal has to meet.
        for (const QRgb c : {bar, ringBottom}) {
            QVERIFY2(luma(c) < luma(face.rgb()) - 40, qPrintable(QColor(c).name()));
            QVERIFY2(qRed(c) - qBlue(c) >= 15, qPrintable(QColor(c).name()));
        }
        // The open top of the ring shows the face.
        QVERIFY(luma(img.pixel(170, 100)) > luma(bar) + 40);
    }
}

void TestPictures::icon()
{
    const QImage img(tervalo::pictures::iconPath);
    QVERIFY(!img.isNull());
    QCOMPARE(img.size(), QSize(32, 32));
    verifyPalette(img);
    for (const QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)})
        QCOMPARE(img.pixelIndex(corner), kTransparent);

    int red = 0;
    int white = 0;
    // These starting values lie outside the picture. Without an opaque pixel the width comes to -1
    // - 32 + 1 = -32, which fails the width check.
    int left = 32;
    int right = -1;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // A transparent entry still has red, green and blue values, which could otherwise be
            // counted as lips or teeth.
            if (img.pixelIndex(x, y) == kTransparent)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            const QRgb c = img.pixel(x, y);
            red += qRed(c) > 150 && qGreen(c) < 80 && qBlue(c) < 90 ? 1 : 0;
            white += qRed(c) > 220 && qGreen(c) > 220 && qBlue(c) > 220 ? 1 : 0;
        }
    QVERIFY2(red >= 150, qPrintable(QString::number(red)));       // the lips
    QVERIFY2(white >= 20, qPrintable(QString::number(white)));    // the teeth
    QVERIFY2(right - left + 1 >= 26, "mouth too narrow to read"); // uses the width
    // Teeth sit inside the mouth, with lip above and below.
    QVERIFY(qRed(img.pixel(16, 16)) > 220 && qBlue(img.pixel(16, 16)) > 220);
    // Green alone tells lip from tooth here, since white has it high and the lip red has it low.
    QVERIFY(qGreen(img.pixel(16, 11)) < 80);
    QVERIFY(qGreen(img.pixel(16, 24)) < 80);
}

void TestPictures::iconAtEverySize_data()
{
    QTest::addColumn<int>("size");
    // The rows follow the program's own list, so a size added there is tested without a change
    // here.
    for (const int size : tervalo::pictures::iconSizes)
        QTest::addRow("%d px", size) << size;
}

// Every size is the same drawing: red lips with white teeth, transparent around them.
void TestPictures::iconAtEverySize()
{
    QFETCH(int, size);
    QImageReader reader(tervalo::pictures::iconPathAt(size), "png");
    // With detection off, the data must decode as the PNG format named above; the reader does not
    // look for another format that fits.
    reader.setAutoDetectImageFormat(false);
    const QImage img = reader.read();
    QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(img.size(), QSize(size, size));
    verifyPalette(img);
    const int last = size - 1;
    for (const QPoint corner : {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)})
        QCOMPARE(img.pixelIndex(corner), kTransparent);
    int red = 0;
    int white = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            if (img.pixelIndex(x, y) == kTransparent)
                continue;
            const QRgb c = img.pixel(x, y);
            red += qRed(c) > 150 && qGreen(c) < 80 && qBlue(c) < 90 ? 1 : 0;
            white += qRed(c) > 220 && qGreen(c) > 220 && qBlue(c) > 220 ? 1 : 0;
        }
    // Both limits grow with the area, and multiplying avoids rounding in a division. Red needs a
    // tenth and white a two-hundredth: at 32 px that is 103 red and 6 white pixels, at 16 px 26
    // and 2.
    QVERIFY2(red * 10 >= size * size, qPrintable(QString::number(red)));
    QVERIFY2(white * 200 >= size * size, qPrintable(QString::number(white)));
}

void TestPictures::iconFileMatchesIcon()
{
    // ICO support depends on the image plugins installed with Qt, so its absence skips the test
    // rather than failing it.
    if (!QImageReader::supportedImageFormats().contains("ico"))
        QSKIP("this Qt cannot read ICO files");
    QImageReader reader(QStringLiteral(TERVALO_ICON_ICO), "ico");
    const QImage ico = reader.read();
    QVERIFY2(!ico.isNull(), qPrintable(reader.errorString()));
    // Both pictures are brought to one format, so that colours are compared and not palette
    // indexes or storage layouts.
    const QImage png = QImage(tervalo::pictures::iconPath).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(ico.size(), png.size());
    const QImage got = ico.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < png.height(); ++y)
        for (int x = 0; x < png.width(); ++x) {
            const QRgb want = png.pixel(x, y);
            const QRgb have = got.pixel(x, y);
            // Alpha must agree at every pixel, but colour only where the pixel is opaque: under
            // full transparency the two files may hold different values that nobody sees.
            QCOMPARE(qAlpha(have), qAlpha(want));
            if (qAlpha(want) == 255)
                QCOMPARE(have, want);
        }
}

QTEST_GUILESS_MAIN(TestPictures)
#include "tst_pictures.moc"
