// SPDX-License-Identifier: MIT
// Reading a settings text ("9600,N,8,1") into its four parts.
#include "mscomm.h"

#include <QStringList>

namespace tervalo {

// Checks the four fields from left to right and stops at the first bad one, so `why` names a
// single fault even when several fields are wrong. Settings come back only once every field has
// passed; on success `why` keeps whatever it held.
std::optional<PortSettings> PortSettings::parse(const QString &text, QString *why)
{
    auto refuse = [why](const QString &reason) -> std::optional<PortSettings> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Empty parts are kept: "9600,N,8," still makes four and fails at the stop bits, while
    // "9600,N,8" makes three and fails here.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return refuse(QStringLiteral("it needs four parts: speed, parity, data bits, stop bits"));

    PortSettings s;
    bool ok = false;
    const QString speed = parts[0].trimmed();
    // The parse itself would take "+9600", hence the separate test for a plus sign; the upper
    // bound also keeps the cast to qint32 lossless.
    const qlonglong baud = speed.toLongLong(&ok);
    if (!ok || speed.startsWith(QLatin1Char('+')) || baud < 50 || baud > 4'000'000)
        return refuse(QStringLiteral("the speed must be a whole number from 50 to 4000000"));
    s.baudRate = static_cast<qint32>(baud);

    const QString parity = parts[1].trimmed().toUpper();
    if (parity == QLatin1String("N"))
        s.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("E"))
        s.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("O"))
        s.parity = QSerialPort::OddParity;
    else if (parity == QLatin1String("M"))
        s.parity = QSerialPort::MarkParity;
    else if (parity == QLatin1String("S"))
        s.parity = QSerialPort::SpaceParity;
    else
        return refuse(QStringLiteral("the parity must be one of N, E, O, M, S"));

    const QString bits = parts[2].trimmed();
    // The length is tested first, so an empty field never reaches bits[0].
    if (bits.size() != 1 || bits[0] < QLatin1Char('5') || bits[0] > QLatin1Char('8'))
        return refuse(QStringLiteral("the data bits must be 5, 6, 7 or 8"));
    // The enumerators equal their bit counts, so '7' - '0' = 7 is Data7.
    s.dataBits = static_cast<QSerialPort::DataBits>(bits[0].unicode() - '0');

    // Compared as text, so "1.0" or "2.0" is refused.
    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        s.stopBits = QSerialPort::OneStop;
    else if (stop == QLatin1String("2"))
        s.stopBits = QSerialPort::TwoStop;
    else if (stop == QLatin1String("1.5")) {
#ifdef _WIN32
        s.stopBits = QSerialPort::OneAndHalfStop;
#else
        return refuse(QStringLiteral("1.5 stop bits are not available on this system"));
#endif
    } else
        return refuse(QStringLiteral("the stop bits must be 1, 1.5 or 2"));
    return s;
}

} // namespace tervalo
