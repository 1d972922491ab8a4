// SPDX-License-Identifier: MIT
// Tervalo: switches the eight relays of a relay board on a serial port.
#include "form1.h"
#include "unattended_exit.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tervalo"));
    QApplication::setApplicationVersion(QStringLiteral(TERVALO_VERSION));
    // Ties the window to its desktop entry (the Wayland app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.tervalo.Tervalo"));

    Form1 form;
    // Logout, a system shut-down or a kill switch the relays off as closing the window does.
    UnattendedExit unattended([&form] { return form.unattendedShutDown(); });
    form.Form_Load();
    form.show();
    return app.exec();
}
