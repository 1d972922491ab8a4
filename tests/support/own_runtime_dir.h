// SPDX-License-Identifier: MIT
#pragma once
// A runtime folder of the test's own: XDG_RUNTIME_DIR names it from its making on, so that every
// endpoint and state file the test's holders make or look for is there, never in the machine's.
// Made anew for each test function (in init()), it leaves nothing to the next one.

#include <QFile>
#include <QString>
#include <QTemporaryDir>

class OwnRuntimeDir
{
public:
    OwnRuntimeDir()
    {
        if (m_dir.isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
    }
    OwnRuntimeDir(const OwnRuntimeDir &) = delete;
    OwnRuntimeDir &operator=(const OwnRuntimeDir &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};
