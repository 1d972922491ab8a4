// SPDX-License-Identifier: MIT
// The floor for start-up: the least a Qt 6 program with one window can do.
#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Floor"));
    label.show();
    return app.exec();
}
