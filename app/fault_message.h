// SPDX-License-Identifier: MIT
#pragma once
// The one place where a failure becomes what the operator sees: the number, one blank, the
// description, in a modal box with an OK button only, no icon and the title "Tervalo".

#include "runtime_error.h"

#include <QString>

class QWidget;

namespace tervalo {

QString faultText(const RuntimeError &error);
void showFaultMessage(QWidget *parent, const RuntimeError &error);
// The same as one line on standard error, for when nobody may be there to dismiss a box. A
// standard error that is gone or does not take the line soon is no reason to stop: the line is
// dropped.
void printFaultLine(const RuntimeError &error);

} // namespace tervalo
