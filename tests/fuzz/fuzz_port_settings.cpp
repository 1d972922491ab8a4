// SPDX-License-Identifier: MIT
// The settings text ("9600,N,8,1"): any text is read without harm, what is accepted is in range,
// and writing an accepted one back in the usual form reads as the same settings. The serial
// port control accepts exactly what the parse accepts.
#include "fuzz_require.h"
#include "mscomm.h"

#include <cstdint>

namespace {

// Gives the letter that names the parity in the rebuilt text. A value outside the five cases
// leaves the switch and reaches require(false), which aborts, so the empty return only satisfies
// the signature.
QChar parityLetter(QSerialPort::Parity parity)
{
    switch (parity) {
    case QSerialPort::NoParity:
        return QLatin1Char('N');
    case QSerialPort::EvenParity:
        return QLatin1Char('E');
    case QSerialPort::OddParity:
        return QLatin1Char('O');
    case QSerialPort::MarkParity:
        return QLatin1Char('M');
    case QSerialPort::SpaceParity:
        return QLatin1Char('S');
    }
    require(false, "a parity the text cannot name");
    return {};
}

// "1.5" is why this gives text and not a number.
QString stopText(QSerialPort::StopBits stop)
{
    switch (stop) {
    case QSerialPort::OneStop:
        return QStringLiteral("1");
    case QSerialPort::OneAndHalfStop:
        return QStringLiteral("1.5");
    case QSerialPort::TwoStop:
        return QStringLiteral("2");
    }
    require(false, "stop bits the text cannot name");
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // One control serves every input of the run, so the settings left by the last accepted text
    // are still there for the next one.
    static tervalo::MSComm comm(tervalo::PortMap("/nonexistent-tervalo", "/nonexistent-tervalo"));
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    QString why;
    const auto settings = tervalo::PortSettings::parse(text, &why);
    // Must be read before setSettings(), as it is what a refused text is compared with further
    // down.
    const QString before = comm.Settings();
    const tervalo::Fault fault = comm.setSettings(text);
    // A Fault that holds a value is a refusal, so exactly one of the two results may hold one.
    require(settings.has_value() == !fault.has_value(), "the control accepts what parses");
    if (!settings) {
        require(!why.isEmpty(), "a refusal says why");
        require(comm.Settings() == before, "a refused text leaves the settings as they were");
        return 0;
    }
    require(comm.Settings() == text, "an accepted text is kept as typed");
    require(settings->baudRate >= 50 && settings->baudRate <= 4'000'000, "speed in range");
    require(settings->dataBits >= QSerialPort::Data5 && settings->dataBits <= QSerialPort::Data8,
            "data bits in range");

    // For example 9600, NoParity, Data8 and OneStop give "9600,N,8,1".
    const QString again = QStringLiteral("%1,%2,%3,%4")
                              .arg(settings->baudRate)
                              .arg(parityLetter(settings->parity))
                              .arg(int(settings->dataBits))
                              .arg(stopText(settings->stopBits));
    const auto reread = tervalo::PortSettings::parse(again);
    require(reread.has_value(), "the usual form of accepted settings is accepted");
    // Compares the parsed values and not the texts, since the input may be spelled differently
    // from the form built here.
    require(reread->baudRate == settings->baudRate && reread->parity == settings->parity &&
                reread->dataBits == settings->dataBits && reread->stopBits == settings->stopBits,
            "the usual form reads as the same settings");
    return 0;
}
