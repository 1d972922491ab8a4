// SPDX-License-Identifier: MIT
#pragma once
// The application's style, unchanged in every pixel, minus the image-format plugins it would
// load: the few pictures the style itself draws from files are read as PNG directly.

#include <QProxyStyle>

namespace tervalo {

class LeanStyle : public QProxyStyle
{
    Q_OBJECT
public:
    explicit LeanStyle(QStyle *base);

    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;

private:
    bool m_fusion = false;
    mutable QPixmap m_groupBoxFrame;
};

// Puts the lean style in front of the application's style, once.
void useLeanStyle();

} // namespace tervalo
