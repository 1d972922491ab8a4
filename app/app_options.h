// SPDX-License-Identifier: MIT
// The window program's command line, read before any application object exists: help and version
// need no display, and a mistyped option opens nothing.
#pragma once

#include <QString>
#include <QStringList>

namespace tervalo {

struct AppCommandLine
{
    enum class Action
    {
        Run,
        Help,
        Version,
        UsageError
    };
    Action action = Action::Run;
    QString text; // the help, the version line or the usage error's message
};

// `args` without the program's name. Qt's own options (-platform, -style, -session, ...) are
// accepted and left to the application object, which reads them from argv itself.
AppCommandLine parseAppCommandLine(const QStringList &args);

} // namespace tervalo
