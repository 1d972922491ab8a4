// SPDX-License-Identifier: MIT
#pragma once
// A home of one test's own for the programs it runs (tervalo-switch, tervalo-mqtt): a
// configuration folder (the port map, the store), a private runtime folder where their endpoints
// are, a home, a temporary folder and an empty system configuration folder, all in one throw-away
// folder; and the environment that points them there and at nothing of the machine's: no display,
// no shared folder, no lock folder (one that is not there), no state folder.

#include "config_dir.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

class ProgramHome
{
public:
    ProgramHome();

    bool isValid() const { return config.isValid() && m_roots.isValid(); }
    // The folder it is all in; a test's own files may go there too.
    QString path() const { return m_roots.path(); }
    // XDG_RUNTIME_DIR, for this user alone.
    QString runtimeDir() const { return m_roots.path() + QStringLiteral("/run"); }

    QProcessEnvironment environment() const;
    // The same, and device detection's roots of the test's own (sysfs, /dev, /proc, the udev
    // rules): a listing of ports finds nothing of the machine's.
    QProcessEnvironment environmentWithDeviceRoots() const;

    ConfigDir config;

private:
    QTemporaryDir m_roots;
};
