// SPDX-License-Identifier: MIT
#include "window_pictures.h"

#include "pictures.h"

#include <QCoreApplication>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tervalo {

QImage readPng(const QString &path)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

namespace {

// Keeps only the file names; a pixmap is read when it is asked for and not kept, so an icon that
// is handed to the window system once costs no memory afterwards.
class PngIconEngine : public QIconEngine
{
public:
    explicit PngIconEngine(QStringList paths) : m_paths(std::move(paths))
    {
        for (const QString &path : m_paths) {
            QImageReader reader(path, "png");
            reader.setAutoDetectImageFormat(false);
            m_sizes.append(reader.size());
        }
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const qsizetype pick = choose(size);
        if (pick < 0)
            return {};
        QImage image = readPng(m_paths[pick]);
        if (image.width() > size.width() || image.height() > size.height())
            image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return QPixmap::fromImage(std::move(image));
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap picture = pixmap(rect.size() * ratio, mode, state);
        painter->drawPixmap(rect, picture);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const qsizetype pick = choose(size);
        return pick < 0 ? QSize()
                        : m_sizes[pick].scaled(size.boundedTo(m_sizes[pick]), Qt::KeepAspectRatio);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return m_sizes; }

    QString key() const override { return QStringLiteral("TervaloPng"); }
    QIconEngine *clone() const override { return new PngIconEngine(*this); }
    bool isNull() override { return m_paths.isEmpty(); }

private:
    // The smallest picture that covers `size`, or else the largest.
    qsizetype choose(const QSize &size) const
    {
        qsizetype best = -1;
        for (qsizetype i = 0; i < m_sizes.size(); ++i) {
            const QSize candidate = m_sizes[i];
            if (!candidate.isValid())
                continue;
            if (best < 0) {
                best = i;
                continue;
            }
            const bool covers =
                candidate.width() >= size.width() && candidate.height() >= size.height();
            const bool bestCovers =
                m_sizes[best].width() >= size.width() && m_sizes[best].height() >= size.height();
            const qint64 area = qint64(candidate.width()) * candidate.height();
            const qint64 bestArea = qint64(m_sizes[best].width()) * m_sizes[best].height();
            if ((covers && (!bestCovers || area < bestArea)) ||
                (!covers && !bestCovers && area > bestArea))
                best = i;
        }
        return best;
    }

    QStringList m_paths;
    QList<QSize> m_sizes;
};

struct SharedPicture
{
    bool on;
    QSize pixels;
    friend bool operator==(const SharedPicture &a, const SharedPicture &b)
    {
        return a.on == b.on && a.pixels == b.pixels;
    }
};

size_t qHash(const SharedPicture &key, size_t seed = 0)
{
    return qHashMulti(seed, key.on, key.pixels.width(), key.pixels.height());
}

QHash<SharedPicture, QPixmap> &sharedPictures()
{
    static QHash<SharedPicture, QPixmap> pictures;
    return pictures;
}

// The full on and off pictures, as a pixmap made from them holds them. Read once while the window
// is built and dropped when the event loop starts: a later size (another screen) reads again.
QImage &fullPicture(bool on)
{
    static QImage full[2];
    static const bool cleared = [] {
        // Pixmaps go before the application that made them.
        qAddPostRoutine([] {
            sharedPictures().clear();
            full[0] = full[1] = QImage();
        });
        return true;
    }();
    Q_UNUSED(cleared);
    QImage &picture = full[on ? 1 : 0];
    if (picture.isNull()) {
        picture =
            QPixmap::fromImage(readPng(QLatin1String(on ? pictures::onPath : pictures::offPath)))
                .toImage();
        QTimer::singleShot(0, [] { full[0] = full[1] = QImage(); });
    }
    return picture;
}

} // namespace

QIcon pngIcon(const QStringList &paths)
{
    return QIcon(new PngIconEngine(paths));
}

QIcon programIcon(int largest)
{
    QStringList paths;
    for (const int size : pictures::iconSizes) {
        if (size <= largest)
            paths << pictures::iconPathAt(size);
    }
    return pngIcon(paths);
}

QPixmap buttonPicture(bool on, const QWidget *shownIn)
{
    const qreal ratio = shownIn->devicePixelRatioF();
    const QSize pixels(qRound(shownIn->width() * ratio), qRound(shownIn->height() * ratio));
    QHash<SharedPicture, QPixmap> &pictures = sharedPictures();
    const SharedPicture key{on, pixels};
    if (const auto found = pictures.constFind(key); found != pictures.cend())
        return found.value();

    // The same conversion and scaling a label applies when it draws a picture scaled to its size,
    // done once here instead of once per label; the full picture is kept only where the screen
    // needs every pixel of it.
    QImage shown = fullPicture(on);
    if (pixels.width() < shown.width() || pixels.height() < shown.height())
        shown = shown.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPixmap picture = QPixmap::fromImage(std::move(shown));
    pictures.insert(key, picture);
    return picture;
}

QPixmap unknownPicture(const QWidget *shownIn)
{
    const QPixmap off = buttonPicture(false, shownIn);
    QStyleOption option;
    option.initFrom(shownIn);
    return shownIn->style()->generatedIconPixmap(QIcon::Disabled, off, &option);
}

} // namespace tervalo
