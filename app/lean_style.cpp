// SPDX-License-Identifier: MIT
#include "lean_style.h"

#include "window_pictures.h"

#include <QApplication>
#include <QGroupBox>
#include <QStyleOption>
#include <qdrawutil.h>

namespace tervalo {

namespace {

const QString kStyleImages = QStringLiteral(":/qt-project.org/styles/commonstyle/images/");

QIcon styleIcon(const QString &name, std::initializer_list<int> sizes)
{
    QStringList paths;
    for (const int size : sizes)
        paths << kStyleImages + name + QLatin1Char('-') + QString::number(size) +
                     QStringLiteral(".png");
    return pngIcon(paths);
}

// Fusion's own margin between a group box's title and its frame.
constexpr int kGroupBoxTopMargin = 3;

} // namespace

LeanStyle::LeanStyle(QStyle *base) : QProxyStyle(base)
{
    m_fusion = baseStyle()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

QIcon LeanStyle::standardIcon(StandardPixmap icon, const QStyleOption *option,
                              const QWidget *widget) const
{
    // The menu bar makes its extension button's icon when it is created; the common style would
    // read these files with every image plugin asked first.
    const bool rtl =
        (option ? option->direction : QGuiApplication::layoutDirection()) == Qt::RightToLeft;
    switch (icon) {
    case SP_ToolBarHorizontalExtensionButton:
        return rtl ? styleIcon(QStringLiteral("toolbar-ext-h-rtl"), {8, 16, 32})
                   : styleIcon(QStringLiteral("toolbar-ext-h"), {8, 16, 32});
    case SP_ToolBarVerticalExtensionButton:
        return styleIcon(QStringLiteral("toolbar-ext-v"), {5, 10, 20});
    default:
        return QProxyStyle::standardIcon(icon, option, widget);
    }
}

void LeanStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
                              QPainter *painter, const QWidget *widget) const
{
    if (element != PE_FrameGroupBox || !m_fusion) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // Fusion draws a group box's frame from a picture that it loads by file name at every paint.
    if (m_groupBoxFrame.isNull())
        m_groupBoxFrame = QPixmap::fromImage(readPng(kStyleImages + "fusion_groupbox.png"));
    int topMargin = kGroupBoxTopMargin;
    const auto *box = qobject_cast<const QGroupBox *>(widget);
    if (!box || box->isCheckable() || !box->title().isEmpty())
        topMargin += qMax(pixelMetric(PM_ExclusiveIndicatorHeight), option->fontMetrics.height());
    const QRect frame = option->rect.adjusted(0, topMargin, 0, 0);
    qDrawBorderPixmap(painter, frame, QMargins(6, 6, 6, 6), m_groupBoxFrame);
}

void useLeanStyle()
{
    if (!qobject_cast<LeanStyle *>(QApplication::style()))
        QApplication::setStyle(new LeanStyle(QApplication::style()));
}

} // namespace tervalo
