// SPDX-License-Identifier: MIT
#pragma once
// Windows only: the far end of the COM port pair the window's tests run against. The window
// writes to COM5, the board reads at port TERVALO_TEST_PEER (6 when not set); under Wine
// tools/windows-tests.sh links the two to the ends of a pseudo-terminal pair.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QString>
#include <QtGlobal>

class ComPeer
{
public:
    static int peerPort() { return fromEnvironment("TERVALO_TEST_PEER", 6); }

    // One for the whole test program, opened at first use and never closed: the pair's far end
    // stays held between the windows, and no port object outlives the application's event loop.
    static ComPeer &shared()
    {
        static ComPeer *peer = new ComPeer;
        return *peer;
    }

    bool isValid() const { return m_port.isOpen(); }
    QString errorString() const { return m_port.errorString(); }

    // Everything that arrives within the wait, at least `count` bytes if they come in time.
    QByteArray read(int count, int timeoutMs = 2000)
    {
        QByteArray data;
        if (!m_port.isOpen())
            return data;
        const QDeadlineTimer deadline(timeoutMs);
        data += m_port.readAll();
        while (data.size() < count && !deadline.hasExpired()) {
            m_port.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            data += m_port.readAll();
        }
        return data;
    }
    // Throws away what an earlier window sent (its closing lines): what arrives until the line
    // has been quiet for a moment.
    void drain()
    {
        const QDeadlineTimer deadline(1000);
        qsizetype thrown = 0;
        QByteArray got;
        while (!(got = read(1, 50)).isEmpty() && !deadline.hasExpired())
            thrown += got.size();
        if (deadline.hasExpired())
            qWarning("COM%d: still receiving after %lld bytes", peerPort(), qlonglong(thrown));
    }

private:
    ComPeer() : m_port(QStringLiteral("COM%1").arg(peerPort()))
    {
        m_port.open(QIODevice::ReadWrite);
    }
    static int fromEnvironment(const char *name, int fallback)
    {
        bool ok = false;
        const int port = qEnvironmentVariableIntValue(name, &ok);
        return ok && port > 0 ? port : fallback;
    }

    QSerialPort m_port;
};
