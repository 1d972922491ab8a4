// SPDX-License-Identifier: MIT
#pragma once
// A throwaway configuration directory for one test: the port map and the settings store live
// there, never in the real user's home.

#include <QString>
#include <QTemporaryDir>

class ConfigDir
{
public:
    ConfigDir();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString portMapDir() const { return m_dir.path() + QStringLiteral("/Tervalo/ports"); }

    // Makes port `port` name `device` through the per-user port map.
    bool mapPort(int port, const QString &device) const;
    // Points XDG_CONFIG_HOME here (and XDG_CONFIG_DIRS at an empty folder), and
    // XDG_RUNTIME_DIR at a private folder in here.
    void exportAsUserConfig() const;

private:
    QTemporaryDir m_dir;
    QTemporaryDir m_emptySystemDir;
};
