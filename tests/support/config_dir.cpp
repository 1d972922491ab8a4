// SPDX-License-Identifier: MIT
#include "config_dir.h"

#include <QDir>
#include <QFile>

ConfigDir::ConfigDir() = default;

bool ConfigDir::mapPort(int port, const QString &device) const
{
    if (!QDir().mkpath(portMapDir()))
        return false;
    const QString entry = portMapDir() + QStringLiteral("/COM%1").arg(port);
    QFile::remove(entry);
    return QFile::link(device, entry);
}

void ConfigDir::exportAsUserConfig() const
{
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_DIRS", m_emptySystemDir.path().toLocal8Bit());
    // A window that holds a port serves it there: never in the machine's own runtime folder,
    // where another test's window on a reused pseudo-terminal path could take its lines.
    const QString runtime = m_dir.path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}
