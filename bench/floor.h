// SPDX-License-Identifier: MIT
#pragma once
// The floors the benchmarks measure Tervalo against (bench/floor.cpp).

#include <QWidget>

// The floor for click to wire: the least a Qt window can do on a click. A plain widget that, on
// a left press and release inside it, writes a relay line's three bytes, one write() each, to a
// file descriptor. Nothing is painted on the way (a QPushButton repaints itself synchronously
// on the press, which is a cost of its own, not of the click). Both it and Tervalo's window pay
// Qt's delivery of the click; what Tervalo's window takes above it is what its click does more
// than a bare widget's before the third byte.
class ClickFloorWindow : public QWidget
{
public:
    explicit ClickFloorWindow(int fd);
    int lines() const { return m_lines; } // written whole so far

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    int m_fd;
    bool m_pressed = false;
    int m_lines = 0;
};
