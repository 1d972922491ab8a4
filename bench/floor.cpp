// SPDX-License-Identifier: MIT
// The floors: for start-up, the least a Qt 6 program with one window can do (the program
// bench_floor); for click to wire, the least a Qt window does on a click (ClickFloorWindow,
// clicked in process by bench_click beside Tervalo's window).
#include "floor.h"

#include <QApplication>
#include <QLabel>

#include <unistd.h>

ClickFloorWindow::ClickFloorWindow(int fd) : QPushButton(QStringLiteral("Floor")), m_fd(fd)
{
    connect(this, &QPushButton::clicked, this, [this] {
        static const char line[3] = {'\xff', '\x01', '\x01'};
        m_whole = true;
        for (const char byte : line)
            m_whole = ::write(m_fd, &byte, 1) == 1 && m_whole;
    });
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
