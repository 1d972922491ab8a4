// SPDX-License-Identifier: MIT
// Build-time tool: renders one SVG drawing into a 256-colour PNG whose palette entry 255 is the
// only transparent colour, and optionally into an ICO as well (8 bits per pixel with an AND mask,
// the classic 256-colour icon; Qt's own ICO writer always writes 32 bits per pixel).
//
//   tervalo_render_pictures SIZE IN.svg OUT.png [OUT.ico]
//
// The output depends only on the input, so the pictures rebuild byte for byte.

#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QTextStream>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace {

constexpr int kTransparentIndex = 255;
constexpr int kOpaqueColours = 255; // entries 0..254
// A pixel at least half covered counts as inside the drawing; the edges get their smoothness
// back when the picture is shown scaled down.
constexpr int kAlphaThreshold = 128;

struct ColourCount
{
    std::array<int, 3> rgb;
    qint64 count;
};

struct Box
{
    std::vector<ColourCount> colours;

    qint64 weight() const
    {
        qint64 sum = 0;
        for (const auto &c : colours)
            sum += c.count;
        return sum;
    }
    // The channel with the widest spread, and that spread.
    std::pair<int, int> widestChannel() const
    {
        int best = 0;
        int bestRange = -1;
        for (int ch = 0; ch < 3; ++ch) {
            int lo = 255;
            int hi = 0;
            for (const auto &c : colours) {
                lo = std::min(lo, c.rgb[ch]);
                hi = std::max(hi, c.rgb[ch]);
            }
            if (hi - lo > bestRange) {
                bestRange = hi - lo;
                best = ch;
            }
        }
        return {best, bestRange};
    }
    QRgb average() const
    {
        std::array<qint64, 3> sum{0, 0, 0};
        const qint64 total = weight();
        for (const auto &c : colours)
            for (int ch = 0; ch < 3; ++ch)
                sum[ch] += c.rgb[ch] * c.count;
        return qRgb(int((sum[0] + total / 2) / total), int((sum[1] + total / 2) / total),
                    int((sum[2] + total / 2) / total));
    }
};

// Median cut over the opaque pixels' colours; exact when they are few enough.
QList<QRgb> buildPalette(const QHash<QRgb, qint64> &histogram)
{
    std::vector<ColourCount> all;
    all.reserve(histogram.size());
    for (auto it = histogram.cbegin(); it != histogram.cend(); ++it)
        all.push_back({{qRed(it.key()), qGreen(it.key()), qBlue(it.key())}, it.value()});
    // QHash order is not stable between runs; sorting keeps the output reproducible.
    std::sort(all.begin(), all.end(),
              [](const ColourCount &a, const ColourCount &b) { return a.rgb < b.rgb; });

    QList<QRgb> palette;
    if (all.size() <= std::size_t(kOpaqueColours)) {
        for (const auto &c : all)
            palette.append(qRgb(c.rgb[0], c.rgb[1], c.rgb[2]));
        return palette;
    }

    std::vector<Box> boxes{Box{std::move(all)}};
    while (boxes.size() < std::size_t(kOpaqueColours)) {
        // Split where it helps most: big spread and many pixels.
        std::size_t pick = boxes.size();
        double bestScore = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].colours.size() < 2)
                continue;
            const double score =
                double(boxes[i].widestChannel().second) * double(boxes[i].weight());
            if (score > bestScore) {
                bestScore = score;
                pick = i;
            }
        }
        if (pick == boxes.size())
            break;

        Box &box = boxes[pick];
        const int ch = box.widestChannel().first;
        std::sort(box.colours.begin(), box.colours.end(),
                  [ch](const ColourCount &a, const ColourCount &b) {
                      return a.rgb[ch] != b.rgb[ch] ? a.rgb[ch] < b.rgb[ch] : a.rgb < b.rgb;
                  });
        const qint64 half = box.weight() / 2;
        qint64 running = 0;
        std::size_t cut = 1;
        for (; cut < box.colours.size() - 1; ++cut) {
            running += box.colours[cut - 1].count;
            if (running >= half)
                break;
        }
        Box upper{std::vector<ColourCount>(box.colours.begin() + cut, box.colours.end())};
        box.colours.resize(cut);
        boxes.push_back(std::move(upper));
    }
    for (const auto &b : boxes)
        palette.append(b.average());
    return palette;
}

int nearest(const QList<QRgb> &palette, QRgb colour)
{
    int best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (int i = 0; i < palette.size(); ++i) {
        const int dr = qRed(palette[i]) - qRed(colour);
        const int dg = qGreen(palette[i]) - qGreen(colour);
        const int db = qBlue(palette[i]) - qBlue(colour);
        const int d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

QImage toIndexed(const QImage &argb)
{
    const QImage src = argb.convertToFormat(QImage::Format_ARGB32);
    QHash<QRgb, qint64> histogram;
    for (int y = 0; y < src.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(y));
        for (int x = 0; x < src.width(); ++x)
            if (qAlpha(line[x]) >= kAlphaThreshold)
                ++histogram[line[x] | 0xff000000u];
    }

    QList<QRgb> table = buildPalette(histogram);
    table.resize(256, qRgb(0, 0, 0));
    table[kTransparentIndex] = qRgba(0, 0, 0, 0);

    const QList<QRgb> opaque = table.mid(0, kOpaqueColours);
    QHash<QRgb, uchar> lookup;
    QImage out(src.size(), QImage::Format_Indexed8);
    out.setColorTable(table);
    for (int y = 0; y < src.height(); ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(src.constScanLine(y));
        uchar *dst = out.scanLine(y);
        for (int x = 0; x < src.width(); ++x) {
            if (qAlpha(in[x]) < kAlphaThreshold) {
                dst[x] = kTransparentIndex;
                continue;
            }
            const QRgb colour = in[x] | 0xff000000u;
            auto it = lookup.constFind(colour);
            if (it == lookup.cend())
                it = lookup.insert(colour, uchar(nearest(opaque, colour)));
            dst[x] = it.value();
        }
    }
    return out;
}

void putU16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}

void putU32(QByteArray &out, quint32 v)
{
    putU16(out, quint16(v & 0xffff));
    putU16(out, quint16(v >> 16));
}

// One 8-bit image with its palette, rows bottom-up, then the 1-bit AND mask (1 = transparent).
// Palette entry 255 is black so that masked pixels leave the background as it is.
QByteArray icoBytes(const QImage &indexed)
{
    const int w = indexed.width();
    const int h = indexed.height();
    const int xorStride = (w + 3) / 4 * 4;
    const int andStride = ((w + 7) / 8 + 3) / 4 * 4;
    const quint32 imageBytes = 40 + 256 * 4 + quint32(xorStride * h) + quint32(andStride * h);

    QByteArray out;
    putU16(out, 0); // reserved
    putU16(out, 1); // icon
    putU16(out, 1); // one image
    out.append(char(w >= 256 ? 0 : w));
    out.append(char(h >= 256 ? 0 : h));
    out.append(char(0)); // 0 means 256 colours
    out.append(char(0));
    putU16(out, 1); // planes
    putU16(out, 8); // bits per pixel
    putU32(out, imageBytes);
    putU32(out, 6 + 16); // offset of the image

    putU32(out, 40);
    putU32(out, quint32(w));
    putU32(out, quint32(2 * h)); // colour rows and mask rows together
    putU16(out, 1);
    putU16(out, 8);
    putU32(out, 0); // uncompressed
    putU32(out, quint32(xorStride * h + andStride * h));
    putU32(out, 0);
    putU32(out, 0);
    putU32(out, 0); // all 256 entries used
    putU32(out, 0);

    const QList<QRgb> table = indexed.colorTable();
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < table.size() && qAlpha(table[i]) == 255 ? table[i] : qRgb(0, 0, 0);
        out.append(char(qBlue(c)));
        out.append(char(qGreen(c)));
        out.append(char(qRed(c)));
        out.append(char(0));
    }
    for (int y = h - 1; y >= 0; --y) {
        const uchar *line = indexed.constScanLine(y);
        out.append(reinterpret_cast<const char *>(line), w);
        out.append(QByteArray(xorStride - w, '\0'));
    }
    for (int y = h - 1; y >= 0; --y) {
        const uchar *line = indexed.constScanLine(y);
        QByteArray row(andStride, '\0');
        for (int x = 0; x < w; ++x)
            if (line[x] == kTransparentIndex)
                row[x / 8] = char(uchar(row[x / 8]) | (0x80 >> (x % 8)));
        out.append(row);
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);

    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 5) {
        err << "usage: tervalo_render_pictures SIZE IN.svg OUT.png [OUT.ico]\n";
        return 2;
    }
    bool sizeOk = false;
    const int size = args[1].toInt(&sizeOk);
    if (!sizeOk || size < 1 || size > 4096) {
        err << "bad size: " << args[1] << '\n';
        return 2;
    }

    QSvgRenderer svg(args[2]);
    if (!svg.isValid()) {
        err << "cannot read drawing " << args[2] << '\n';
        return 1;
    }
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&painter, QRectF(0, 0, size, size));
    }

    const QImage indexed = toIndexed(canvas);
    QImageWriter png(args[3], "png");
    if (!png.write(indexed)) {
        err << "cannot write " << args[3] << ": " << png.errorString() << '\n';
        return 1;
    }

    if (args.size() == 5) {
        QSaveFile ico(args[4]);
        if (!ico.open(QIODevice::WriteOnly) || ico.write(icoBytes(indexed)) < 0 || !ico.commit()) {
            err << "cannot write " << args[4] << ": " << ico.errorString() << '\n';
            return 1;
        }
    }
    return 0;
}
