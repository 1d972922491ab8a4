// SPDX-License-Identifier: MIT
#pragma once
// An image that shows its picture scaled to its own size and reports clicks.

#include <QLabel>

class ImageBox : public QLabel
{
    Q_OBJECT
public:
    explicit ImageBox(QWidget *parent = nullptr);

    // Acts as a click with the mouse on the image.
    void click() { emit clicked(); }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};
