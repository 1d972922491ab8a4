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
}
