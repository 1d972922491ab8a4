// SPDX-License-Identifier: MIT
#pragma once
// Runs the window in a separate process as an ordinary user. Root passes every permission
// check, so the cases about permissions drop to user nobody when the tests run as root.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

inline constexpr uid_t kNobody = 65534;

bool runningAsRoot();

struct ProbeOutcome
{
    bool finished = false; // ran to its end and said so
    QStringList messages;  // every message box, in order
    QString log;           // everything it printed, for a failing test's output
};

// The window loads with port map `mapDir` and store folder `configHome`, and its first
// `clicks` relay pictures are clicked once each. `homeDir` must be writable by the user it
// runs as. A probe still running after `timeoutMs` is killed.
ProbeOutcome runProbe(const QString &probe, const QString &mapDir, const QString &configHome,
                      const QString &homeDir, int clicks, int timeoutMs = 120'000);

// The folders a probe run needs, each owned and opened up so that the probe's user can use it:
// the port map, the configuration folder (the settings store) and a home.
class ProbeFolders
{
public:
    ProbeFolders();
    bool isValid() const { return m_valid; }

    QString mapDir() const { return m_base.path() + QStringLiteral("/map"); }
    QString configHome() const { return m_base.path() + QStringLiteral("/config"); }
    QString home() const { return m_base.path() + QStringLiteral("/home"); }

    bool mapPort(int port, const QString &device) const;
    // Whether the probe's user may write the configuration folder.
    bool setConfigWritable(bool writable) const;
    // Whether the probe's user may write `device`.
    static bool setDeviceWritable(const QString &device, bool writable);

private:
    QTemporaryDir m_base;
    bool m_valid = false;
};
