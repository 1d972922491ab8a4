// SPDX-License-Identifier: MIT
#pragma once
// A Modbus RTU relay board played by libmodbus (tests/support/modbus_board.cpp, the program
// tervalo-test-modbus-board): a board nobody here wrote, on a pseudo-terminal of its own. The
// test maps a port to devicePath() and asserts what the board really has with waitForState().
//
//   ModbusBoardRig board({"--coils", "4"});      // a four-coil board
//   ModbusBoardRig board({"--registers"});       // a register board (relay N = register N)
//   board.command("drop 1");                     // the next answer is lost, the write done
//   QVERIFY(board.waitForState("coils 0000"));

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <initializer_list>

// A state line as the board reports it: `prefix` ("coils ", "registers ") and a digit a relay,
// relay 1 first, with the relays `on` on and the board's others off ("coils 0110").
inline QString boardState(const QString &prefix, int relays, std::initializer_list<int> on)
{
    QString digits(relays, QLatin1Char('0'));
    for (const int relay : on)
        digits[relay - 1] = QLatin1Char('1');
    return prefix + digits;
}

class ModbusBoardRig
{
public:
    static constexpr int kWaitMs = 10000;

    explicit ModbusBoardRig(const QStringList &arguments = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(TERVALO_TEST_MODBUS_BOARD), arguments);
        if (!m_process.waitForStarted(kWaitMs))
            return;
        QDeadlineTimer deadline(kWaitMs);
        while (!m_output.contains('\n') && !deadline.hasExpired() &&
               m_process.waitForReadyRead(int(deadline.remainingTime())))
            m_output += m_process.readAllStandardOutput();
        if (m_output.startsWith("ready "))
            m_device = QString::fromLatin1(m_output.mid(6, m_output.indexOf('\n') - 6));
    }
    ~ModbusBoardRig()
    {
        m_process.closeWriteChannel(); // end of input ends it
        if (!m_process.waitForFinished(kWaitMs))
            m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }
    ModbusBoardRig(const ModbusBoardRig &) = delete;
    ModbusBoardRig &operator=(const ModbusBoardRig &) = delete;

    bool isValid() const { return !m_device.isEmpty(); }
    // The slave side of the board's pseudo-terminal: what the program under test opens.
    QString devicePath() const { return m_device; }

    // delay MS, drop N, silent, speak, set N 0|1 (see modbus_board.cpp).
    void command(const QString &line)
    {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(kWaitMs);
    }
    // The board's last state line ("coils 0110", relay 1 first), as it has reported it so far.
    QString state()
    {
        m_output += m_process.readAllStandardOutput();
        const auto lines = QString::fromLatin1(m_output).split('\n', Qt::SkipEmptyParts);
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->startsWith(QLatin1String("coils ")) ||
                line->startsWith(QLatin1String("registers ")))
                return *line;
        }
        return {};
    }
    // Waits until the board's state is `expected` ("coils 0000").
    bool waitForState(const QString &expected, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (state() != expected) {
            if (deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(int(qMin<qint64>(50, deadline.remainingTime())));
        }
        return true;
    }
    // Everything the board has written on its output so far.
    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    QString m_device;
};
