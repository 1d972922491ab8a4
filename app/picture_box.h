// SPDX-License-Identifier: MIT
#pragma once
// A picture box that holds one image and its caption: it takes the keyboard focus, shows a
// frame while it has the focus from the keyboard, and Space or Return on it acts as a click on
// its image.

#include <QFrame>

class ImageBox;

class PictureBox : public QFrame
{
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);

    // The image a key press clicks: the box's own image child.
    ImageBox *image() const;

    // Makes the box a switch that is on or off, for assistive technology: the state is told as
    // "on" or "off" by the box and by its image.
    void showSwitchedOn(bool on);
    bool isSwitch() const { return m_switch; }
    bool isSwitchedOn() const { return m_on; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_switch = false;
    bool m_on = false;
    bool m_focusFrame = false;
};
