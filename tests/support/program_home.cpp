// SPDX-License-Identifier: MIT
#include "program_home.h"

#include <QDir>
#include <QFile>

ProgramHome::ProgramHome()
{
    for (const char *folder : {"/run", "/home", "/tmp", "/xdg", "/sys", "/dev", "/proc", "/rules"})
        QDir().mkpath(m_roots.path() + QLatin1String(folder));
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment ProgramHome::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing here may need a display, and a restore file is only where a test puts it.
    for (const char *name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "STATE_DIRECTORY", "XDG_STATE_HOME"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_roots.path() + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("HOME"), m_roots.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), m_roots.path() + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("TERVALO_SHARED_DIR"), QString());
    // Not the system's lock folder, also when the test is run by hand, outside ctest.
    env.insert(QStringLiteral("TERVALO_LOCK_DIR"), m_roots.path() + QStringLiteral("/none"));
    return env;
}

QProcessEnvironment ProgramHome::environmentWithDeviceRoots() const
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("TERVALO_SYSFS_ROOT"), m_roots.path() + QStringLiteral("/sys"));
    env.insert(QStringLiteral("TERVALO_DEV_ROOT"), m_roots.path() + QStringLiteral("/dev"));
    env.insert(QStringLiteral("TERVALO_PROC_ROOT"), m_roots.path() + QStringLiteral("/proc"));
    env.insert(QStringLiteral("TERVALO_UDEV_RULES_DIR"), m_roots.path() + QStringLiteral("/rules"));
    return env;
}
