// SPDX-License-Identifier: MIT
// The floors: for start-up, the least a Qt 6 program with one window can do (the program
// bench_floor); for click to wire, the least a Qt window does on a click (ClickFloorWindow,
// clicked in process by bench_click beside Tervalo's window).
#include "floor.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include <unistd.h>

ClickFloorWindow::ClickFloorWindow(int fd) : m_fd(fd)
{
    resize(120, 60);
}

void ClickFloorWindow::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
}

void ClickFloorWindow::mouseReleaseEvent(QMouseEvent *event)
{
    // A press and a release inside, as Tervalo's relay pictures take a click.
    if (!m_pressed || event->button() != Qt::LeftButton ||
        !rect().contains(event->position().toPoint()))
        return;
    m_pressed = false;
    static const char line[3] = {'\xff', '\x01', '\x01'};
    bool whole = true;
    for (const char byte : line)
        whole = ::write(m_fd, &byte, 1) == 1 && whole;
    m_lines += whole ? 1 : 0;
}

#ifdef BENCH_FLOOR_PROGRAM
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Floor"));
    label.show();
    return app.exec();
}
#endif
