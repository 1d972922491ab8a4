// SPDX-License-Identifier: MIT
// Tervalo: switches the eight relays of a relay board on a serial port.
#include "app_options.h"
#include "form1.h"
#include "unattended_exit.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Read before the application object: help, version and usage errors need no display and
    // leave the store and the port alone.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const tervalo::AppCommandLine line = tervalo::parseAppCommandLine(args);
    switch (line.action) {
    case tervalo::AppCommandLine::Action::Help:
    case tervalo::AppCommandLine::Action::Version:
        std::fputs(line.text.toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case tervalo::AppCommandLine::Action::UsageError:
        std::fprintf(stderr, "tervalo: %s\nTry 'tervalo --help' for more information.\n",
                     line.text.toLocal8Bit().constData());
        return 2;
    case tervalo::AppCommandLine::Action::Run:
        break;
    }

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
