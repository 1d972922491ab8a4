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

} // namespace tervalo
