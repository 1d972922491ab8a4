// SPDX-License-Identifier: MIT
#include "image_box.h"

#include <QMouseEvent>

ImageBox::ImageBox(QWidget *parent) : QLabel(parent)
{
    setScaledContents(true);
}

void ImageBox::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ImageBox::mouseReleaseEvent(QMouseEvent *event)
{
    // A click is a press and a release on the image, as on a button.
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click)
        emit clicked();
}
