// SPDX-License-Identifier: MIT
#include "fault_message.h"

#include <QMessageBox>

namespace tervalo {

QString faultText(const RuntimeError &error)
{
    return QString::number(error.number) + QLatin1Char(' ') +
           QString::fromStdString(error.description);
}

void showFaultMessage(QWidget *parent, const RuntimeError &error)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Tervalo"), faultText(error),
                    QMessageBox::Ok, parent);
    // Descriptions quote the operator's own texts and paths: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace tervalo
