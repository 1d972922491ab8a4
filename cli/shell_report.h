// SPDX-License-Identifier: MIT
#pragma once
// How tervalo-switch says a failure on standard error: "tervalo-switch: NUMBER DESCRIPTION" and,
// for a port that names no device, what to do about it.

#include "runtime_error.h"

#include <QString>

namespace tervalo::cli {

// What to do about a port that names no device (8002): another command, since the window's list
// of ports is not here.
QString noDeviceHint();

// Writes `error` with `hint` after it; without a hint, an 8002 that does not say how to list the
// ports gets noDeviceHint().
void report(const RuntimeError &error, const QString &hint = {});

// The same as a warning: "tervalo-switch: warning: WHAT: NUMBER DESCRIPTION", with the hint an
// 8002 gets.
void warnFault(const QString &what, const RuntimeError &error);

} // namespace tervalo::cli
