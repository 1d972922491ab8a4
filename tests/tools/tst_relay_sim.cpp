// SPDX-License-Identifier: MIT
// The relay board simulator as a program: it is started on a throwaway port map, bytes go in
// through the COMn entry it links, and its output, log, summary and exit are checked.
#include "port_map.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 10000;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray data;
    for (const int value : values)
        data.append(static_cast<char>(value));
    return data;
}

// "0 0 1 0 0 0 0 0" as the plain display shows it.
QString plainStatus(const QString &digits)
{
    QString text = QStringLiteral("relays 1 2 3 4 5 6 7 8: ");
    for (const auto &digit : digits.split(u' '))
        text += digit == u"1" ? QStringLiteral("[X]") : QStringLiteral("[ ]");
    return text;
}

// The entry itself, a dangling link included.
bool entryExists(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString linkTarget(const QString &path)
{
    std::error_code ec;
    return QString::fromStdString(fs::read_symlink(QFile::encodeName(path).toStdString(), ec));
}

// Two names of one device (std::filesystem::equivalent refuses to compare device files).
bool sameFile(const QString &a, const QString &b)
{
    struct stat first
    {
    };
    struct stat second
    {
    };
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// One run of the simulator, with its own port map unless it shares another run's.
class Simulator
{
public:
    Simulator() { m_process.setProgram(QStringLiteral(RELAY_SIM)); }
    ~Simulator()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    void sharePortMapOf(const Simulator &other) { m_portMapDir = other.portMapDir(); }
    QString configDir() const { return m_dir.path(); }
    QString portMapDir() const
    {
        return m_portMapDir.isEmpty() ? m_dir.path() + QStringLiteral("/Tervalo/ports")
                                      : m_portMapDir;
    }
    QString entry(int port = 1) const { return portMapDir() + QStringLiteral("/COM%1").arg(port); }
    QString logPath() const { return m_dir.path() + QStringLiteral("/relay-sim.log"); }
    QString device() const { return m_device; }
    QProcess &process() { return m_process; }

    // True once the device line has come, which is after the link is in place.
    bool start(const QStringList &extra = {}, int port = 1, bool withLog = true)
    {
        QStringList args{QStringLiteral("--port-map"),     portMapDir(),
                         QStringLiteral("--port"),         QString::number(port),
                         QStringLiteral("--print-device"), QStringLiteral("--plain")};
        if (withLog)
            args << QStringLiteral("--log") << logPath();
        m_process.setArguments(args + extra);
        m_process.start();
        if (!m_process.waitForStarted(kWaitMs) || !waitForOutput(QStringLiteral("\n")))
            return false;
        static const QRegularExpression deviceLine(QStringLiteral("^device (/\\S+)\n"));
        const auto match = deviceLine.match(QString::fromLocal8Bit(m_out));
        m_device = match.captured(1);
        return match.hasMatch();
    }

    // Each byte with a write of its own, through the port map entry, as Tervalo sends them.
    bool send(const QByteArray &data, int port = 1) const
    {
        const int fd = ::open(QFile::encodeName(entry(port)).constData(), O_WRONLY | O_NOCTTY);
        if (fd < 0)
            return false;
        bool written = true;
        for (const char byte : data)
            written = written && ::write(fd, &byte, 1) == 1;
        ::close(fd);
        return written;
    }

    bool waitForOutput(const QString &text)
    {
        QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            collect();
            if (QString::fromLocal8Bit(m_out).contains(text))
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1)));
        }
    }

    bool signal(int number)
    {
        return ::kill(static_cast<pid_t>(m_process.processId()), number) == 0;
    }

    // Waits for the end of the run; true when it ended by itself with exit code 0.
    bool finish()
    {
        const bool ended = m_process.waitForFinished(kWaitMs);
        collect();
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    QString out() const { return QString::fromLocal8Bit(m_out); }
    QString err() const { return QString::fromLocal8Bit(m_err); }
    QStringList outLines() const { return out().split(u'\n', Qt::SkipEmptyParts); }
    QString summary() const
    {
        const auto lines = outLines();
        return lines.isEmpty() ? QString() : lines.last();
    }
    QStringList statusLines() const
    {
        return outLines().filter(QRegularExpression(QStringLiteral("^relays ")));
    }

    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The log without its times, and without the lines about starting and stopping.
    QStringList trace() const
    {
        static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
        static const QRegularExpression runLine(QStringLiteral("^(start|stop|summary|link): "));
        QStringList lines;
        for (auto line : log().split(u'\n', Qt::SkipEmptyParts)) {
            if (!line.contains(time))
                return {QStringLiteral("line without a time: ") + line};
            line.remove(time);
            if (!line.contains(runLine))
                lines << line;
        }
        return lines;
    }
    // The bytes the log shows, in hex, in the order received.
    QByteArray loggedBytes() const
    {
        static const QRegularExpression byteLine(QStringLiteral("^([0-9a-f]{2})(  |$)"));
        QByteArray hex;
        for (const auto &line : trace()) {
            const auto match = byteLine.match(line);
            if (match.hasMatch())
                hex += match.captured(1).toLatin1();
        }
        return QByteArray::fromHex(hex);
    }

private:
    void collect()
    {
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
    }

    QTemporaryDir m_dir;
    QString m_portMapDir;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
    QString m_device;
};

// A terminal for the simulator's standard output.
class Terminal
{
public:
    Terminal()
    {
        termios settings{};
        cfmakeraw(&settings);
        settings.c_oflag |= OPOST | ONLCR; // as a terminal normally has it
        if (::openpty(&m_master, &m_slave, nullptr, &settings, nullptr) != 0)
            m_master = m_slave = -1;
    }
    ~Terminal()
    {
        if (m_master >= 0) {
            ::close(m_slave);
            ::close(m_master);
        }
    }
    bool isValid() const { return m_master >= 0; }
    int slave() const { return m_slave; }

    // What the program has written so far, waiting up to `ms` for more while some comes.
    QByteArray drain(int ms = 200)
    {
        QByteArray data;
        pollfd watched{m_master, POLLIN, 0};
        while (::poll(&watched, 1, ms) > 0 && (watched.revents & POLLIN)) {
            char buffer[1024];
            const auto count = ::read(m_master, buffer, sizeof buffer);
            if (count <= 0)
                break;
            data.append(buffer, static_cast<qsizetype>(count));
        }
        return data;
    }

private:
    int m_master = -1;
    int m_slave = -1;
};

} // namespace

class TestRelaySim : public QObject
{
    Q_OBJECT
private slots:
    void switchesRelays_data();
    void switchesRelays();
    void resynchronises_data();
    void resynchronises();
    void keepsDeviceWhileClientReopens();
    void endsCleanlyOnSignal_data();
    void endsCleanlyOnSignal();
    void linksPortToDevice_data();
    void linksPortToDevice();
    void leavesLinkTakenOverByAnotherRun();
    void refusesEntryThatIsNoLink();
    void rejectsWrongOptions_data();
    void rejectsWrongOptions();
    void helpNamesEveryOption();
    void logGoesWhereAsked_data();
    void logGoesWhereAsked();
    void redrawsOneLineOnTerminal_data();
    void redrawsOneLineOnTerminal();
};

void TestRelaySim::switchesRelays_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("meanings");
    QTest::addColumn<QString>("relays");

    QTest::newRow("one relay on") << bytes({255, 3, 1}) << QStringList{"relay 3 on"}
                                  << "0 0 1 0 0 0 0 0";
    QTest::newRow("first and last relay")
        << bytes({255, 1, 1, 255, 8, 1}) << QStringList{"relay 1 on", "relay 8 on"}
        << "1 0 0 0 0 0 0 1";
    QTest::newRow("on, then off again")
        << bytes({255, 4, 1, 255, 6, 1, 255, 4, 0})
        << QStringList{"relay 4 on", "relay 6 on", "relay 4 off"} << "0 0 0 0 0 1 0 0";
    QTest::newRow("all on") << bytes({255, 0, 1}) << QStringList{"all relays on"}
                            << "1 1 1 1 1 1 1 1";
    QTest::newRow("all off after some on")
        << bytes({255, 2, 1, 255, 7, 1, 255, 0, 0})
        << QStringList{"relay 2 on", "relay 7 on", "all relays off"} << "0 0 0 0 0 0 0 0";
    QTest::newRow("all on, then one off")
        << bytes({255, 0, 1, 255, 5, 0}) << QStringList{"all relays on", "relay 5 off"}
        << "1 1 1 1 0 1 1 1";
}

void TestRelaySim::switchesRelays()
{
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, meanings);
    QFETCH(QString, relays);
    const auto lines = meanings.size();

    Simulator sim;
    QVERIFY(sim.start({"--lines", QString::number(lines)}));
    QVERIFY(sim.send(sent));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    QCOMPARE(sim.summary(),
             QStringLiteral("lines %1, bad bytes 0, relays: %2").arg(lines).arg(relays));
    QCOMPARE(sim.loggedBytes(), sent);
    QStringList logged;
    for (const auto &line : sim.trace())
        if (line.contains(u"  "))
            logged << line.section(QStringLiteral("  "), 1);
    QCOMPARE(logged, meanings);
    // Off a terminal: one status line per command line, the last one showing the end state.
    const auto status = sim.statusLines();
    QCOMPARE(status.size(), lines);
    QCOMPARE(status.last(),
             plainStatus(relays) + QStringLiteral("  line %1: %2").arg(lines).arg(meanings.last()));
    QVERIFY(!entryExists(sim.entry()));
}

void TestRelaySim::resynchronises_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("badBytes");
    QTest::addColumn<QString>("relays");
    QTest::addColumn<QStringList>("trace");

    QTest::newRow("no header") << bytes({7, 255, 2, 1}) << 1 << 1 << "0 1 0 0 0 0 0 0"
                               << QStringList{
                                      "07  bad: not a header, 255 expected",
                                      "resync: discarding bytes up to the next 255",
                                      "ff",
                                      "resync: 255 starts a new line after 1 byte discarded",
                                      "02",
                                      "01  relay 2 on",
                                  };
    QTest::newRow("run of stray bytes")
        << bytes({0, 1, 65, 255, 8, 1}) << 1 << 3 << "0 0 0 0 0 0 0 1"
        << QStringList{
               "00  bad: not a header, 255 expected",
               "resync: discarding bytes up to the next 255",
               "01  bad: not a header, 255 expected",
               "41  bad: not a header, 255 expected",
               "ff",
               "resync: 255 starts a new line after 3 bytes discarded",
               "08",
               "01  relay 8 on",
           };
    QTest::newRow("relay 9") << bytes({255, 9, 1, 255, 4, 1}) << 1 << 3 << "0 0 0 1 0 0 0 0"
                             << QStringList{
                                    "ff",
                                    "09  bad: relay number 9 is above 8",
                                    "resync: dropped ff 09, discarding bytes up to the next 255",
                                    "01  bad: not a header, 255 expected",
                                    "ff",
                                    "resync: 255 starts a new line after 3 bytes discarded",
                                    "04",
                                    "01  relay 4 on",
                                };
    QTest::newRow("state 2") << bytes({255, 3, 2, 255, 4, 1}) << 1 << 3 << "0 0 0 1 0 0 0 0"
                             << QStringList{
                                    "ff",
                                    "03",
                                    "02  bad: state 2 is neither 1 (on) nor 0 (off)",
                                    "resync: dropped ff 03 02, discarding bytes up to the next 255",
                                    "ff",
                                    "resync: 255 starts a new line after 3 bytes discarded",
                                    "04",
                                    "01  relay 4 on",
                                };
    QTest::newRow("line cut short before its state")
        << bytes({255, 3, 255, 5, 1}) << 1 << 2 << "0 0 0 0 1 0 0 0"
        << QStringList{
               "ff",
               "03",
               "ff  bad: 255 where the state belongs, line ff 03 cut short",
               "resync: dropped ff 03, this 255 starts a new line",
               "05",
               "01  relay 5 on",
           };
    QTest::newRow("header alone") << bytes({255, 255, 6, 1}) << 1 << 1 << "0 0 0 0 0 1 0 0"
                                  << QStringList{
                                         "ff",
                                         "ff  bad: 255 where the relay number belongs, line ff "
                                         "cut short",
                                         "resync: dropped ff, this 255 starts a new line",
                                         "06",
                                         "01  relay 6 on",
                                     };
    // The refused line must not touch relay 3, and the lines around it still count.
    QTest::newRow("bad line between good ones")
        << bytes({255, 0, 1, 255, 3, 7, 255, 3, 0}) << 2 << 3 << "1 1 0 1 1 1 1 1"
        << QStringList{
               "ff",
               "00",
               "01  all relays on",
               "ff",
               "03",
               "07  bad: state 7 is neither 1 (on) nor 0 (off)",
               "resync: dropped ff 03 07, discarding bytes up to the next 255",
               "ff",
               "resync: 255 starts a new line after 3 bytes discarded",
               "03",
               "00  relay 3 off",
           };
}

void TestRelaySim::resynchronises()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, lines);
    QFETCH(int, badBytes);
    QFETCH(QString, relays);
    QFETCH(QStringList, trace);

    Simulator sim;
    QVERIFY(sim.start({"--lines", QString::number(lines)}));
    QVERIFY(sim.send(sent));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    QCOMPARE(sim.trace(), trace);
    QCOMPARE(
        sim.summary(),
        QStringLiteral("lines %1, bad bytes %2, relays: %3").arg(lines).arg(badBytes).arg(relays));
    QCOMPARE(sim.statusLines().size(), lines);
}

// Tervalo opens the port for a command line and closes it again later; the board must take
// the next opening as well.
void TestRelaySim::keepsDeviceWhileClientReopens()
{
    Simulator sim;
    QVERIFY(sim.start({"--lines", "3"}));
    for (const auto &line : {bytes({255, 1, 1}), bytes({255, 2, 1}), bytes({255, 1, 0})}) {
        QSerialPort port(sim.entry());
        port.setBaudRate(QSerialPort::Baud9600);
        QVERIFY2(port.open(QIODevice::WriteOnly), qPrintable(port.errorString()));
        for (const char byte : line) {
            QCOMPARE(port.write(&byte, 1), 1);
            QVERIFY(port.waitForBytesWritten(kWaitMs));
        }
        port.close();
    }
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    QCOMPARE(sim.summary(), QStringLiteral("lines 3, bad bytes 0, relays: 0 1 0 0 0 0 0 0"));
}

void TestRelaySim::endsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");

    QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM";
    QTest::newRow("Ctrl-C") << SIGINT << "SIGINT";
    QTest::newRow("terminal gone") << SIGHUP << "SIGHUP";
}

void TestRelaySim::endsCleanlyOnSignal()
{
    QFETCH(int, signal);
    QFETCH(QString, name);

    Simulator sim;
    QVERIFY(sim.start());
    QVERIFY(sim.send(bytes({255, 2, 1})));
    QVERIFY(sim.waitForOutput(QStringLiteral("line 1: relay 2 on")));
    // Half a line that is still unread when the signal comes (the simulator is held stopped
    // meanwhile): it is read all the same, and counted as bad.
    QVERIFY(sim.signal(SIGSTOP));
    QVERIFY(sim.send(bytes({255, 7})));
    QVERIFY(sim.signal(signal));
    QVERIFY(sim.signal(SIGCONT));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    QCOMPARE(sim.summary(), QStringLiteral("lines 1, bad bytes 2, relays: 0 1 0 0 0 0 0 0"));
    const auto log = sim.log();
    QVERIFY2(log.contains(QStringLiteral(" stop: incomplete line ff 07 left over\n")),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral(" stop: ") + name + u'\n'), qPrintable(log));
    QVERIFY(!entryExists(sim.entry()));
}

void TestRelaySim::linksPortToDevice_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("port");

    QTest::newRow("no port map folder yet") << "nothing" << 1;
    QTest::newRow("empty port map folder") << "folder" << 12;
    QTest::newRow("stale link from an earlier run") << "stale link" << 3;
}

void TestRelaySim::linksPortToDevice()
{
    QFETCH(QString, before);
    QFETCH(int, port);

    Simulator sim;
    if (before != u"nothing")
        QVERIFY(QDir().mkpath(sim.portMapDir()));
    if (before == u"stale link")
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/no-such-terminal"), sim.entry(port)));

    QVERIFY(sim.start({}, port));
    QCOMPARE(linkTarget(sim.entry(port)), sim.device());
    // Tervalo's own port map now names the simulated device for that port number.
    const tervalo::PortMap map(QFile::encodeName(sim.configDir()).toStdString(), "/dev");
    const auto device = map.deviceFor(port);
    QVERIFY(device);
    QVERIFY(sameFile(QString::fromStdString(device->string()), sim.device()));
    if (before == u"stale link")
        QVERIFY(sim.log().contains(QStringLiteral("replaced ") + sim.entry(port) +
                                   QStringLiteral(" -> /dev/pts/no-such-terminal")));

    QVERIFY(sim.signal(SIGTERM));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    // Nothing left behind in the port map, no half-made link either.
    QCOMPARE(QDir(sim.portMapDir())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

// A second simulator on the same port takes the entry over; the first must not remove it.
void TestRelaySim::leavesLinkTakenOverByAnotherRun()
{
    Simulator first;
    Simulator second;
    second.sharePortMapOf(first);
    QVERIFY(first.start());
    QVERIFY(second.start());
    QVERIFY(first.device() != second.device());
    QCOMPARE(linkTarget(first.entry()), second.device());

    QVERIFY(first.signal(SIGTERM));
    QVERIFY(first.finish());
    QCOMPARE(linkTarget(first.entry()), second.device());

    QVERIFY(second.signal(SIGTERM));
    QVERIFY(second.finish());
    QVERIFY(!entryExists(first.entry()));
}

void TestRelaySim::refusesEntryThatIsNoLink()
{
    Simulator sim;
    QVERIFY(QDir().mkpath(sim.portMapDir()));
    QFile file(sim.entry());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the operator's own entry");
    file.close();

    QVERIFY(!sim.start());
    QVERIFY(!sim.finish());
    QCOMPARE(sim.process().state(), QProcess::NotRunning);
    QCOMPARE(sim.process().exitCode(), 1);
    QCOMPARE(sim.err(), QStringLiteral("tervalo-relay-sim: %1 exists and is not a link; it is "
                                       "left alone\n")
                            .arg(sim.entry()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("the operator's own entry"));
}

void TestRelaySim::rejectsWrongOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    // "@map" stands for a port map folder that must not come into being.
    QTest::newRow("port 0") << QStringList{"--port-map", "@map", "--port", "0"}
                            << "--port takes a number from 1 to 255, not '0'";
    QTest::newRow("port 256") << QStringList{"--port-map", "@map", "--port=256"}
                              << "--port takes a number from 1 to 255, not '256'";
    QTest::newRow("port not a number") << QStringList{"--port-map", "@map", "--port", "1x"}
                                       << "--port takes a number from 1 to 255, not '1x'";
    QTest::newRow("port without port map")
        << QStringList{"--port", "3"} << "--port needs --port-map";
    QTest::newRow("zero lines") << QStringList{"--port-map", "@map", "--lines", "0"}
                                << "--lines takes a number of 1 or more, not '0'";
    QTest::newRow("negative lines")
        << QStringList{"--lines", "-2"} << "--lines takes a number of 1 or more, not '-2'";
    QTest::newRow("option value missing")
        << QStringList{"--port-map", "@map", "--log"} << "--log needs a value";
    QTest::newRow("value on a switch") << QStringList{"--plain=yes"} << "--plain takes no value";
    QTest::newRow("unknown option") << QStringList{"--colour"} << "unknown option '--colour'";
}

void TestRelaySim::rejectsWrongOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString map = dir.path() + QStringLiteral("/ports");
    args.replaceInStrings(QStringLiteral("@map"), map);

    QProcess sim;
    sim.start(QStringLiteral(RELAY_SIM), args);
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    const auto err = QString::fromLocal8Bit(sim.readAllStandardError());
    QCOMPARE(
        err,
        QStringLiteral("tervalo-relay-sim: %1\nTry 'tervalo-relay-sim --help'.\n").arg(message));
    QVERIFY(sim.readAllStandardOutput().isEmpty());
    QVERIFY(!entryExists(map));
}

void TestRelaySim::helpNamesEveryOption()
{
    QProcess sim;
    sim.start(QStringLiteral(RELAY_SIM), {QStringLiteral("--help")});
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
    const auto help = QString::fromLocal8Bit(sim.readAllStandardOutput());
    QVERIFY(help.startsWith(QStringLiteral("Usage: tervalo-relay-sim [OPTION]...\n")));
    for (const auto *option : {"--port-map DIR", "--port N", "--print-device", "--log FILE",
                               "--verbose", "--plain", "--lines N", "--help"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

void TestRelaySim::logGoesWhereAsked_data()
{
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<bool>("verbose");

    QTest::newRow("file") << true << false;
    QTest::newRow("standard error") << false << true;
    QTest::newRow("both") << true << true;
    QTest::newRow("nowhere") << false << false;
}

void TestRelaySim::logGoesWhereAsked()
{
    QFETCH(bool, toFile);
    QFETCH(bool, verbose);

    Simulator sim;
    QStringList extra{"--lines", "1"};
    if (verbose)
        extra << QStringLiteral("--verbose");
    QVERIFY(sim.start(extra, 1, toFile));
    QVERIFY(sim.send(bytes({255, 5, 1})));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    const QString decoded = QStringLiteral(" 01  relay 5 on\n");
    QCOMPARE(QFile::exists(sim.logPath()), toFile);
    if (toFile)
        QVERIFY(sim.log().contains(decoded));
    QCOMPARE(sim.err().contains(decoded), verbose);
    if (!verbose)
        QCOMPARE(sim.err(), QString());
}

void TestRelaySim::redrawsOneLineOnTerminal_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<QString>("status");

    const QString symbols = QStringLiteral("relays 1 2 3 4 5 6 7 8: ○ ○ ● ○ ○ ○ ○ ○");
    const QString boxes = plainStatus(QStringLiteral("0 0 1 0 0 0 0 0"));
    QTest::newRow("UTF-8 terminal") << "C.UTF-8" << false << symbols;
    QTest::newRow("--plain on a UTF-8 terminal") << "C.UTF-8" << true << boxes;
    QTest::newRow("ASCII terminal") << "C" << false << boxes;
}

void TestRelaySim::redrawsOneLineOnTerminal()
{
    QFETCH(QString, locale);
    QFETCH(bool, plain);
    QFETCH(QString, status);

    Terminal terminal;
    QVERIFY(terminal.isValid());
    QTemporaryDir dir;
    const QString map = dir.path() + QStringLiteral("/ports");
    QStringList args{"--port-map", map, "--lines", "1"};
    if (plain)
        args << QStringLiteral("--plain");

    QProcess sim;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), locale);
    sim.setProcessEnvironment(environment);
    const int slave = terminal.slave();
    sim.setChildProcessModifier([slave] { ::dup2(slave, STDOUT_FILENO); });
    sim.start(QStringLiteral(RELAY_SIM), args);
    QVERIFY(sim.waitForStarted(kWaitMs));

    QByteArray shown;
    QDeadlineTimer deadline(kWaitMs);
    while (!shown.contains("relays 1 2 3") && !deadline.hasExpired())
        shown += terminal.drain(50);
    const int fd =
        ::open(QFile::encodeName(map + QStringLiteral("/COM1")).constData(), O_WRONLY | O_NOCTTY);
    QVERIFY(fd >= 0);
    for (const char byte : bytes({255, 3, 1}))
        QCOMPARE(::write(fd, &byte, 1), 1);
    ::close(fd);
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
    shown += terminal.drain();
    const auto text = QString::fromUtf8(shown);

    // Redrawn in place with the line's meaning, then left standing above the summary.
    QVERIFY2(text.contains(u'\r' + status +
                           QStringLiteral("  lines 1, bad bytes 0, last: relay 3 on\x1b[K\r\n")),
             qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("\r\nlines 1, bad bytes 0, relays: 0 0 1 0 0 0 0 0\r\n")),
             qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("line 1: relay 3 on")));
}

QTEST_GUILESS_MAIN(TestRelaySim)
#include "tst_relay_sim.moc"
