// SPDX-License-Identifier: MIT
#pragma once
// The relay board simulator (tervalo-relay-sim) as a port of a test's port map, and what the board
// was told: the simulator's log stamps every line it took with the time of the line's last byte,
// so the tests of programs that keep time read a timed line's two halves, in order, and how far
// apart. A test that includes this defines RELAY_SIM when the simulator is built; without it the
// board never starts.
//
//   SimBoard board(folder + "/board.log");
//   QVERIFY(board.start(config.portMapDir(), 5));
//   ... the program under test switches port 5 ...
//   QCOMPARE(board.settledLines(), (QStringList{"relay 3 on", "relay 3 off"}));
//   QVERIFY(board.lasted("relay 3 on", "relay 3 off", 500));

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

// What the board was told, with the simulator's time of the line's last byte.
struct Told
{
    qint64 ms = 0;
    QString line; // "relay 3 on", "all relays off"
};

class SimBoard
{
public:
    static constexpr int kWaitMs = 20000;
    // The simulator stamps a line when it has read it, to the millisecond: on a busy machine it
    // may read a first half late, and a pulse then reads that much shorter than it was made.
    static constexpr qint64 kReadLagMs = 100;

    explicit SimBoard(QString logPath) : m_log(std::move(logPath)) {}
    ~SimBoard()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    // Starts the simulator as `port` of the port map in `portMapDir` (a board of kind `board`
    // when given, else its own default) and learns its device.
    bool start([[maybe_unused]] const QString &portMapDir, [[maybe_unused]] int port,
               [[maybe_unused]] const QString &board = {})
    {
#ifdef RELAY_SIM
        QStringList args{"--port-map", portMapDir, "--port", QString::number(port)};
        if (!board.isEmpty())
            args << "--board" << board;
        m_process.start(QStringLiteral(RELAY_SIM),
                        args + QStringList{"--plain", "--print-device", "--log", m_log});
        if (!m_process.waitForStarted(kWaitMs))
            return false;
        QByteArray shown;
        while (!shown.contains('\n') && m_process.waitForReadyRead(kWaitMs))
            shown += m_process.readAllStandardOutput();
        m_device = QString::fromLocal8Bit(shown.mid(7, shown.indexOf('\n') - 7));
        return shown.startsWith("device ");
#else
        return false;
#endif
    }
    // The simulated board's device.
    QString device() const
    {
        return m_device;
    }
    QString logPath() const
    {
        return m_log;
    }

    // The lines the board has taken so far, the test's markers (see settledLines) among them.
    QList<Told> rawTold() const
    {
        QFile file(m_log);
        QList<Told> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        static const QRegularExpression line(QStringLiteral(
            "^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) [0-9a-f]{2}  ((relay \\d|all relays) o\\w+)$"));
        qint64 last = 0;
        qint64 days = 0;
        for (const QByteArray &raw : file.readAll().split('\n')) {
            const auto match = line.match(QString::fromLatin1(raw));
            if (!match.hasMatch())
                continue;
            const qint64 ms =
                ((match.captured(1).toLongLong() * 60 + match.captured(2).toLongLong()) * 60 +
                 match.captured(3).toLongLong()) *
                    1000 +
                match.captured(4).toLongLong();
            if (ms + days < last) // past midnight
                days += 24LL * 60 * 60 * 1000;
            last = ms + days;
            lines.append({last, match.captured(5)});
        }
        return lines;
    }
    // The same without the markers.
    QList<Told> told() const
    {
        QList<Told> lines = rawTold();
        for (auto it = m_markers.rbegin(); it != m_markers.rend(); ++it) {
            if (*it < lines.size())
                lines.removeAt(*it);
        }
        return lines;
    }
    QStringList toldLines() const
    {
        QStringList lines;
        for (const Told &told : told())
            lines << told.line;
        return lines;
    }
    // What the board has taken once every byte written so far has reached it: a last line of the
    // test's own (relay 8 off, written to the simulated board's device) comes after all of them,
    // and is left out, as are the markers before.
    QStringList settledLines()
    {
        const qsizetype before = rawTold().size();
        const int fd = ::open(QFile::encodeName(m_device).constData(), O_WRONLY | O_NOCTTY);
        const char marker[] = {char(0xff), 8, 0};
        const bool written = fd >= 0 && ::write(fd, marker, sizeof marker) == sizeof marker;
        if (fd >= 0)
            ::close(fd);
        if (!written)
            return {QStringLiteral("(no marker written to %1)").arg(m_device)};
        const QDeadlineTimer deadline(kWaitMs);
        do {
            const QList<Told> lines = rawTold();
            if (lines.size() > before && lines.back().line == QLatin1String("relay 8 off")) {
                m_markers.push_back(lines.size() - 1);
                return toldLines();
            }
            QThread::msleep(5);
        } while (!deadline.hasExpired());
        return QStringList{QStringLiteral("(no relay 8 off at the end)")} + toldLines();
    }
    // Whether `second` came at least `ms` after `first` (their `nth` times), as far as the
    // simulator's stamps tell.
    bool lasted(const QString &first, const QString &second, qint64 ms, int nthFirst = 1,
                int nthSecond = 1) const
    {
        const qint64 from = at(first, nthFirst);
        const qint64 to = at(second, nthSecond);
        if (from < 0 || to < 0 || to - from < ms - kReadLagMs) {
            qWarning("%s to %s: %lld ms, asked %lld", qPrintable(first), qPrintable(second),
                     (long long)(to - from), (long long)ms);
            return false;
        }
        return true;
    }
    // When the board took `line` (its `nth` time), -1 when not.
    qint64 at(const QString &line, int nth = 1) const
    {
        for (const Told &told : told()) {
            if (told.line == line && --nth == 0)
                return told.ms;
        }
        return -1;
    }

private:
    QString m_log;
    QProcess m_process;
    QString m_device;                 // the simulated board's device
    std::vector<qsizetype> m_markers; // where the markers are among the lines the board took
};
