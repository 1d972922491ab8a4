// SPDX-License-Identifier: MIT
#include "shell_report.h"

#include "command_line.h"
#include "port_list.h"

namespace tervalo::cli {

namespace {

// Puts a failure into one line on standard error: the program's name, the error number, its
// description and a hint. report() and warnFault() both turn to hintFor(), which adds the advice
// of noDeviceHint() for an unusable port. The text goes out through cmdline::print, so standard
// output stays free for results.
constexpr const char *kProgram = "tervalo-switch";

QString hintFor(const RuntimeError &error, const QString &description)
{
    // A description that already mentions --list gets no hint, or the advice would be given twice.
    return error.number == errc::PortUnusable && !description.contains(QLatin1String("--list"))
               ? noDeviceHint()
               : QString();
}

} // namespace

QString noDeviceHint()
{
#ifdef _WIN32
    return QStringLiteral(" (tervalo-switch --list shows the ports that name a device)");
#else
    const auto ports = SystemRoots::fromEnvironment().configDir / "Tervalo" / "ports";
    return QStringLiteral(" (tervalo-switch --list shows the ports that name a device; a link "
                          "COMn in the port map %1 gives a device the port number n)")
        .arg(QString::fromStdString(ports.string()));
#endif
}

void report(const RuntimeError &error, const QString &hint)
{
    const QString description = QString::fromStdString(error.description);
    const QString next = hint.isEmpty() ? hintFor(error, description) : hint;
    // The description and the hint go in by one arg() call, so a "%4" inside the description is
    // left as it is.
    cmdline::print(stderr, QStringLiteral("%1: %2 %3%4\n")
                               .arg(QLatin1String(kProgram))
                               .arg(error.number)
                               .arg(description, next));
}

void warnFault(const QString &what, const RuntimeError &error)
{
    const QString description = QString::fromStdString(error.description);
    cmdline::print(stderr, QStringLiteral("%1: warning: %2: %3 %4%5\n")
                               .arg(QLatin1String(kProgram), what)
                               .arg(error.number)
                               .arg(description, hintFor(error, description)));
}

} // namespace tervalo::cli
