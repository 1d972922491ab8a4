// SPDX-License-Identifier: MIT
#include "fault_message.h"

#include <QMessageBox>

#ifndef Q_OS_WIN
#include <cerrno>

#include <poll.h>
#include <unistd.h>
#else
#include <cstdio>
#endif

namespace tervalo {

// Number and description are joined here into the text both outlets share: a modal box that holds
// its caller until dismissed, and a standard error line whose unwritten rest is given up on
// failure or timeout.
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

void printFaultLine(const RuntimeError &error)
{
    QString text = faultText(error);
    // Each break character becomes its own blank, so "a\r\nb" prints with two blanks and the
    // newline appended below stays the only one.
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray line = text.toLocal8Bit() + '\n';
#ifdef Q_OS_WIN
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
#else
    // Straight to the descriptor, past the C library's buffer, each wait bounded.
    constexpr int kWaitMs = 200;
    qsizetype done = 0;
    while (done < line.size()) {
        pollfd room{STDERR_FILENO, POLLOUT, 0};
        // Zero is a timeout and negative an error, an interrupted poll included; an error or
        // hang-up without POLLOUT also ends the attempt.
        if (::poll(&room, 1, kWaitMs) <= 0 || !(room.revents & POLLOUT))
            return;
        const ssize_t written =
            ::write(STDERR_FILENO, line.constData() + done, std::size_t(line.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        // A write may take only part: after 20 of 50 bytes, the next round offers the remaining
        // 30.
        done += written;
    }
#endif
}

} // namespace tervalo
