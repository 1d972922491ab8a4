// SPDX-License-Identifier: MIT
#include "probe_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hands `path` to the probe's user: nobody when running as root, else this user already.
bool giveToProbeUser(const QString &path)
{
    return !runningAsRoot() || ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0;
}

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// Each way out before the output is parsed leaves `finished` false and `messages` empty, with the
// reason in `log`, so callers check `finished` first and print `log`.
ProbeOutcome runProbe(const QString &probe, const QString &mapDir, const QString &configHome,
                      const QString &homeDir, int clicks, int timeoutMs)
{
    ProbeOutcome outcome;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    // Names a folder that ProbeFolders does not create, so settings installed system-wide cannot
    // leak into the run.
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), homeDir + QStringLiteral("/no-system-config"));
    env.insert(QStringLiteral("HOME"), homeDir);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), homeDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);

    QStringList arguments{mapDir, QString::number(clicks)};
    if (runningAsRoot()) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) {
            outcome.log = QStringLiteral("setpriv (util-linux) is missing");
            return outcome;
        }
        // The user and group are changed by number and root's supplementary groups are dropped,
        // since these could still grant access. The "--" ends setpriv's own options; what follows
        // is the probe and its arguments.
        arguments = QStringList{QStringLiteral("--reuid=%1").arg(kNobody),
                                QStringLiteral("--regid=%1").arg(kNobody),
                                QStringLiteral("--clear-groups"), QStringLiteral("--"), probe} +
                    arguments;
        process.start(setpriv, arguments);
    } else {
        process.start(probe, arguments);
    }
    // This also returns false when the process could not be started, so that case gets the same
    // log text as a timeout.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed process before `process` is destroyed.
        process.waitForFinished();
        outcome.log = QStringLiteral("the probe did not finish");
        return outcome;
    }
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.log = out + QString::fromUtf8(process.readAllStandardError());
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        // "message " is 8 characters long, hence mid(8): "message 70 x" gives "70 x". Line feeds
        // inside a text stay escaped as \n, which keeps one box to one line.
        if (line.startsWith(QLatin1String("message ")))
            outcome.messages << line.mid(8);
        else if (line == QLatin1String("done"))
            outcome.finished =
                process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    return outcome;
}

ProbeFolders::ProbeFolders()
{
    QDir dir;
    // QTemporaryDir creates its folder with mode 0700, which would stop nobody from reaching
    // anything below it. The map folder is not handed over: the probe's user only needs to read
    // it.
    m_valid = m_base.isValid() && setMode(m_base.path(), 0755) && dir.mkpath(mapDir()) &&
              dir.mkpath(configHome()) && dir.mkpath(home()) && giveToProbeUser(configHome()) &&
              giveToProbeUser(home()) && setMode(home(), 0700);
}

bool ProbeFolders::mapPort(int port, const QString &device) const
{
    const QString ports = mapDir() + QStringLiteral("/Tervalo/ports");
    // Port 5 becomes the link ports/COM5 to `device`. An existing link is not replaced, so mapping
    // the same number twice returns false.
    return QDir().mkpath(ports) && QFile::link(device, ports + QStringLiteral("/COM%1").arg(port));
}

bool ProbeFolders::setConfigWritable(bool writable) const
{
    if (runningAsRoot()) {
        // Root owns it and the probe's user may only read it; root itself could always write.
        const uid_t owner = writable ? kNobody : 0;
        return ::chown(QFile::encodeName(configHome()).constData(), owner, owner) == 0 &&
               setMode(configHome(), 0755);
    }
    // Without root the probe runs as the folder's owner, so the owner's write bit has to go too.
    return setMode(configHome(), writable ? 0755 : 0555);
}

bool ProbeFolders::setDeviceWritable(const QString &device, bool writable)
{
    if (runningAsRoot()) {
        const uid_t owner = writable ? kNobody : 0;
        // With mode 0600 the owner alone decides: handing the device to root shuts nobody out of
        // reading as well as writing.
        return ::chown(QFile::encodeName(device).constData(), owner, owner) == 0 &&
               setMode(device, 0600);
    }
    return setMode(device, writable ? 0600 : 0000);
}
