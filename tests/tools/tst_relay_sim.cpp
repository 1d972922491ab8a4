// SPDX-License-Identifier: MIT
// The relay board simulator as a program: it is started on a throwaway port map, bytes go in
// through the COMn entry it links, and its output, log, summary and exit are checked.
#include "port_map.h"
#include "process_signal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The upper limit in milliseconds for a wait on the simulator, its output or its answers. It is a
// limit, not a pause: the loops below stop as soon as they have what they wait for, so a passing
// test does not spend it. It must stay well above the 1000 ms for which the late fault holds an
// answer back, since Client::read gives up at this limit.
constexpr int kWaitMs = 10000;

// Takes ints so that a test can write 255 or 0xa0 without a cast of its own. The cast keeps the
// low eight bits, so 255 becomes the byte ff, and a value outside 0 to 255 would lose its upper
// bits without notice.
QByteArray bytes(std::initializer_list<int> values)
{
    // The list's order is the order on the wire, and an empty list gives an empty array, which the
    // tests use for "no answer expected".
    QByteArray data;
    for (const int value : values)
        data.append(static_cast<char>(value));
    return data;
}

// The Modbus CRC-16 the table way, so that it checks the simulator's bit-by-bit one rather than
// repeating it.
quint16 modbusCrc(const QByteArray &data)
{
    // Built on the first call and kept for the later ones. Entry i is what eight shift steps make
    // of the byte i. Entry 128, for example, is shifted right seven times without a 1 falling out,
    // which leaves 1, and the eighth step drops that 1 and turns the value into a001.
    static const auto table = [] {
        std::array<quint16, 256> entries{};
        for (int i = 0; i < 256; ++i) {
            auto crc = static_cast<quint16>(i);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0xa001)
                                : static_cast<quint16>(crc >> 1);
            entries[static_cast<std::size_t>(i)] = crc;
        }
        return entries;
    }();
    // The register starts at ffff, so the CRC of empty data is ffff. For the single byte 01 the
    // index is (ffff ^ 01) & ff = fe, and the entry found there is combined with ffff >> 8 = 00ff.
    quint16 crc = 0xffff;
    for (const char byte : data)
        crc = static_cast<quint16>((crc >> 8) ^ table[(crc ^ static_cast<quint8>(byte)) & 0xff]);
    return crc;
}

// A Modbus RTU frame: `values` and their CRC, low byte first.
QByteArray rtu(std::initializer_list<int> values)
{
    QByteArray frame = bytes(values);
    // The CRC is taken before its own bytes are appended, because it covers the values alone. For
    // 01 05 00 00 ff 00 it is 3a8c, so 8c is sent first and 3a last, as in the vector written out
    // in modbusAnswers_data.
    const auto crc = modbusCrc(frame);
    frame.append(static_cast<char>(crc & 0xff));
    frame.append(static_cast<char>(crc >> 8));
    return frame;
}

// The answer to reading coils 1-8 of the slave at `address` whose relays are `digits`.
QByteArray coilsAnswer(const QString &digits, int address = 1)
{
    // Relay 1 is the lowest bit: digit i, counted from 0, sets bit i. "1 0 1 0 0 0 0 1" sets bits
    // 0, 2 and 7, which is 1 + 4 + 128 = 133, or 85 in hex.
    int bits = 0;
    const auto relays = digits.split(u' ');
    for (qsizetype i = 0; i < relays.size(); ++i)
        if (relays[i] == u"1")
            bits |= 1 << i;
    // Address, function 01, one byte of data and the coils, then the CRC: six bytes in all. Tests
    // that read an answer with read(6) depend on this length.
    return rtu({address, 0x01, 0x01, bits});
}

// The request that the tests use to look at the relays from outside: function 01 from coil address
// 0 for a quantity of 8. The tests put it behind another request, so that its answer shows both
// the state left behind and any stray bytes that came before it.
QByteArray readAllCoils(int address = 1)
{
    return rtu({address, 0x01, 0x00, 0x00, 0x00, 0x08});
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
    // lstat looks at the link, where stat would follow it. Once a simulator is gone its
    // pseudo-terminal is too, so a link it forgot to remove would look absent to stat, and the
    // checks that the entry was cleared would pass wrongly.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString linkTarget(const QString &path)
{
    // With an error code the call does not throw: a path that is missing or is no link gives an
    // empty string. One link is read and not followed further, so the target need not exist, and
    // the result can be compared with the device name the simulator printed.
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
    // stat follows links, so the port map entry and the device behind it compare as equal. If
    // either name cannot be looked up, the answer is false.
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// One run of the simulator, with its own port map unless it shares another run's.
class Simulator
{
public:
    // Sets the program only. The arguments are put together in start(), so sharePortMapOf() still
    // has an effect until then.
    Simulator() { m_process.setProgram(QStringLiteral(RELAY_SIM)); }
    ~Simulator()
    {
        // A check that fails returns from the test at once and can leave the run alive. It is
        // killed and waited for here, before cleanup() looks for leftover children, so that such a
        // test is not also reported for a program left running.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    // Call this before start(), which puts the folder into the arguments. The folder still belongs
    // to the other run's temporary directory, so the other object must outlive this one. The log
    // is not shared, because logPath() uses this object's own directory.
    void sharePortMapOf(const Simulator &other) { m_portMapDir = other.portMapDir(); }
    QString configDir() const { return m_dir.path(); }
    QString portMapDir() const
    {
        // The default lies at Tervalo/ports below configDir(). linksPortToDevice depends on this:
        // it hands configDir() to Tervalo's own PortMap and expects it to find the entry there.
        return m_portMapDir.isEmpty() ? m_dir.path() + QStringLiteral("/Tervalo/ports")
                                      : m_portMapDir;
    }
    QString entry(int port = 1) const { return portMapDir() + QStringLiteral("/COM%1").arg(port); }
    QString logPath() const { return m_dir.path() + QStringLiteral("/relay-sim.log"); }
    // Empty until start() has found the device line.
    QString device() const { return m_device; }
    QProcess &process() { return m_process; }

    // True once the device line has come, which is after the link is in place.
    bool start(const QStringList &extra = {}, int port = 1, bool withLog = true)
    {
        // --print-device supplies the line that start() waits for, and --plain keeps the status in
        // the form that plainStatus() builds. The caller's own options are added behind these.
        QStringList args{QStringLiteral("--port-map"),     portMapDir(),
                         QStringLiteral("--port"),         QString::number(port),
                         QStringLiteral("--print-device"), QStringLiteral("--plain")};
        // Without a log file, log() and trace() come back empty and waitForLog() cannot succeed,
        // so a test that passes false here has to judge the run by its output and errors.
        if (withLog)
            args << QStringLiteral("--log") << logPath();
        m_process.setArguments(args + extra);
        m_process.start();
        // The first line break marks the first complete line of output. A simulator that refuses
        // to start ends without one, and waitForOutput() then returns false as soon as it notices
        // the end instead of using up the whole limit.
        if (!m_process.waitForStarted(kWaitMs) || !waitForOutput(QStringLiteral("\n")))
            return false;
        // The pattern is anchored to the very beginning of the output, so the device line has to
        // be the first thing printed. More output may already follow it in the same read without
        // harm.
        static const QRegularExpression deviceLine(QStringLiteral("^device (/\\S+)\n"));
        const auto match = deviceLine.match(QString::fromLocal8Bit(m_out));
        m_device = match.captured(1);
        return match.hasMatch();
    }

    // Each byte with a write of its own, through the port map entry, as Tervalo sends them.
    bool send(const QByteArray &data, int port = 1) const
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // program. The entry is opened and closed again in each call, so consecutive calls look to
        // the simulator like a client that reopens its port.
        const int fd = ::open(QFile::encodeName(entry(port)).constData(), O_WRONLY | O_NOCTTY);
        if (fd < 0)
            return false;
        // After a write that fails, the && skips the remaining bytes, but the loop still runs to
        // its end and the descriptor is closed on both outcomes.
        bool written = true;
        for (const char byte : data)
            written = written && ::write(fd, &byte, 1) == 1;
        ::close(fd);
        return written;
    }

    // Searches everything printed since the start, not just what is new. Text that was already
    // there matches at once, so wait for something that could not have come before the step being
    // checked.
    bool waitForOutput(const QString &text)
    {
        QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            // The order matters: output is collected and searched before the process state is
            // looked at. What the simulator printed just before it ended is therefore still found,
            // even though the state already says that it is not running.
            collect();
            if (QString::fromLocal8Bit(m_out).contains(text))
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            // Sleeps until output arrives or the rest of the limit has passed. The remaining time
            // can reach 0 after the check above, so at least one millisecond is waited.
            m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1)));
        }
    }

    // Waits until `condition` holds, with the output and the errors collected meanwhile.
    template <typename Condition> bool waitFor(Condition condition)
    {
        // The same loop as in waitForOutput(), with the condition tested before the end of the run
        // is considered, so a last log or error line written on the way out still counts.
        QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            collect();
            if (condition())
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            // A short wait instead of the whole remaining time, because the condition may depend
            // on the log file, and a line added there does not wake a wait for standard output.
            // The condition is thus looked at again about every 20 ms.
            m_process.waitForReadyRead(20);
        }
    }
    bool waitForLog(const QString &text)
    {
        return waitFor([&] { return log().contains(text); });
    }
    bool waitForError(const QString &text)
    {
        return waitFor([&] { return err().contains(text); });
    }

    // One line on the simulator's standard input (it runs with --commands).
    bool command(const QString &line)
    {
        // The line break is added here, so callers pass the bare command. Success means that the
        // bytes left this process, not that the simulator has acted on them. Before a step that
        // depends on the command, wait for its log, output or error line.
        m_process.write((line + u'\n').toUtf8());
        return m_process.waitForBytesWritten(kWaitMs);
    }

    bool signal(int number) { return signalProcess(m_process, number); }

    // Waits for the end of the run; true when it ended by itself with exit code 0.
    bool finish()
    {
        // This should be the first wait to notice the end, because waitForFinished() returns false
        // for a process that is already known to have finished. The streams are collected
        // afterwards, which makes out() and err() complete for the checks that follow.
        const bool ended = m_process.waitForFinished(kWaitMs);
        collect();
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    QString out() const { return QString::fromLocal8Bit(m_out); }
    QString err() const { return QString::fromLocal8Bit(m_err); }
    QStringList outLines() const { return out().split(u'\n', Qt::SkipEmptyParts); }
    // The last line that is not empty. It is the summary only once the run has ended, so call
    // finish() first; before that it is whatever line came latest.
    QString summary() const
    {
        const auto lines = outLines();
        return lines.isEmpty() ? QString() : lines.last();
    }
    QStringList statusLines() const
    {
        // The summary names the relays too, but it starts with "lines", so the anchored pattern
        // does not count it among the status lines.
        return outLines().filter(QRegularExpression(QStringLiteral("^relays ")));
    }

    QString log() const
    {
        // The file is read afresh on each call, which lets waitForLog() see it grow. A missing
        // file gives an empty string, the same as an empty log.
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The log without its times, and without the lines about starting and stopping.
    QStringList trace() const
    {
        // An entry such as "12:34:56.789 01  relay 2 on" comes out as "01  relay 2 on". Bytes,
        // resync notes, commands and "sent: " lines stay, because the second pattern removes
        // nothing but the start, stop, summary and link lines.
        static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
        static const QRegularExpression runLine(QStringLiteral("^(start|stop|summary|link): "));
        QStringList lines;
        for (auto line : log().split(u'\n', Qt::SkipEmptyParts)) {
            // A line without a time is returned alone as the whole result. The comparison in the
            // test then fails and shows that line, where leaving it out would have hidden it.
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
        // A byte line is two hex digits followed by two spaces or by nothing, so both "02" and "01
        // relay 2 on" count. The second group is needed: "bad: incomplete frame" also begins with
        // two hex digits, "ba", but a "d" follows them.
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
        // Reading empties QProcess's buffers, so the text is appended to members that keep the
        // whole run. Code that read from process() directly would take output away from out() and
        // err().
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
    }

    // Declared before m_process and therefore destroyed after it, so that the folder with the port
    // map and the log outlasts the process object.
    QTemporaryDir m_dir;
    // Empty as long as the run uses its own folder; portMapDir() decides by that.
    QString m_portMapDir;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
    QString m_device;
};

// Tervalo's side of a Modbus line: writes requests to the device and reads what comes back.
class Client
{
public:
    // O_NONBLOCK lets write() and read() keep to their deadline instead of hanging in a system
    // call. O_CLOEXEC keeps the descriptor out of programs started later. A failed open leaves -1,
    // which isOpen() reports, so check that before the first transfer.
    explicit Client(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(),
                      O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would hold the same descriptor, and the second destructor would close it again.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    bool write(const QByteArray &data)
    {
        // The device may take fewer bytes than offered, so the loop counts what was accepted and
        // offers the rest. The result is true only when all bytes went out within the limit.
        qsizetype done = 0;
        QDeadlineTimer deadline(kWaitMs);
        while (done < data.size() && !deadline.hasExpired()) {
            const auto count = ::write(m_fd, data.constData() + done,
                                       static_cast<std::size_t>(data.size() - done));
            if (count > 0) {
                done += count;
                continue;
            }
            // EAGAIN means that there is no room at the moment and EINTR that a signal came in
            // between; both are tried again after the poll below. Other errors end the call.
            if (count < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd watched{m_fd, POLLOUT, 0};
            ::poll(&watched, 1, 50);
        }
        return done == data.size();
    }

    // Up to `count` bytes: as many as come before the wait runs out.
    QByteArray read(qsizetype count)
    {
        // A count of 0 returns at once, because the loop does not start. The silence row relies on
        // this: its empty answer proves nothing by itself, and the next read shows whether
        // something came after all.
        QByteArray data;
        QDeadlineTimer deadline(kWaitMs);
        while (data.size() < count && !deadline.hasExpired()) {
            // Polls in slices of 50 ms so that the deadline is looked at even when nothing
            // arrives.
            pollfd watched{m_fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0 || !(watched.revents & POLLIN))
                continue;
            char buffer[256];
            // Asks for no more than is still missing. Bytes beyond `count` stay in the device and
            // turn up at the front of the next read, which is how the tests notice an answer that
            // was too long or should not have been sent.
            const auto wanted = std::min<qsizetype>(count - data.size(), sizeof buffer);
            const auto got = ::read(m_fd, buffer, static_cast<std::size_t>(wanted));
            if (got > 0)
                data.append(buffer, static_cast<qsizetype>(got));
        }
        return data;
    }

private:
    int m_fd;
};

// A terminal for the simulator's standard output.
class Terminal
{
public:
    Terminal()
    {
        // Raw mode switches off echo and line editing, so the master sees just what the program
        // wrote. Output processing is then switched on again, which turns each "\n" into "\r\n";
        // the expected texts in redrawsOneLineOnTerminal contain that "\r\n".
        termios settings{};
        cfmakeraw(&settings);
        settings.c_oflag |= OPOST | ONLCR; // as a terminal normally has it
        if (::openpty(&m_master, &m_slave, nullptr, &settings, nullptr) != 0)
            m_master = m_slave = -1;
    }
    ~Terminal()
    {
        // openpty() gives both descriptors or neither, so testing the master is enough for the
        // two.
        if (m_master >= 0) {
            ::close(m_slave);
            ::close(m_master);
        }
    }
    bool isValid() const { return m_master >= 0; }
    // The descriptor still belongs to this object. Callers may duplicate it but must not close it.
    int slave() const { return m_slave; }

    // What the program has written so far, waiting up to `ms` for more while some comes.
    QByteArray drain(int ms = 200)
    {
        // `ms` limits the quiet time and not the whole call: each piece that arrives starts the
        // wait anew, and the loop ends after the first `ms` without output. With nothing to read,
        // an empty array comes back after that time.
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
    // Kept open in the test for the object's whole life, so the master does not report a hang-up
    // when the program ends, and its last output can still be drained.
    int m_slave = -1;
};

} // namespace

// Each test starts the simulator as a separate process on a throwaway folder, feeds it through its
// COMn entry or its standard input, and judges it by what it prints, logs and answers and by how
// it exits. Slots ending in _data supply the rows for the test of the same name. Most tests go
// through Simulator, whose start(), send() and finish() belong in that order; those that check
// options or background runs handle a bare QProcess. initTestCase() must have succeeded for
// cleanup() and the background tests to see processes left behind.
class TestRelaySim : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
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
    void versionAnswersAlone();
    void runsInBackground();
    void backgroundStartFails_data();
    void backgroundStartFails();
    void logGoesWhereAsked_data();
    void logGoesWhereAsked();
    void redrawsOneLineOnTerminal_data();
    void redrawsOneLineOnTerminal();
    void a0SwitchesEveryRelay_data();
    void a0SwitchesEveryRelay();
    void a0Resynchronises_data();
    void a0Resynchronises();
    void modbusAnswers_data();
    void modbusAnswers();
    void modbusFaults_data();
    void modbusFaults();
    void modbusDropsCutFrameAfterSilence_data();
    void modbusDropsCutFrameAfterSilence();
    void modbusCountsValidFrames();
    void commandsSetAndFaultOnModbus();
    void commandsOnBoardsThatNeverAnswer_data();
    void commandsOnBoardsThatNeverAnswer();
};

// The setting belongs to this process and lasts for the whole run, so one call before the first
// test is enough. If it fails, Qt Test runs none of the tests, which is right because the checks
// for leftover processes would mean nothing.
void TestRelaySim::initTestCase()
{
    // When a program that was started ends, a run it left in the background becomes this
    // process's child: a test can wait for it, and cleanup() finds it.
    QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
}

// Qt Test calls this after each data row as well, and also after a row that failed. A background
// run is found here because the setting from initTestCase() made it a child of this process when
// its starter ended.
void TestRelaySim::cleanup()
{
    // A background run that a failed check left behind, or that should never have started, ends
    // with its test (every QProcess of the test is gone by now), and fails it.
    const int ended = endChildProcesses();
    QVERIFY2(ended == 0,
             qPrintable(QStringLiteral("%1 program(s) left running, ended").arg(ended)));
}

// Lines for the default board are three bytes: 255, the relay and 1 or 0 for on or off, with relay
// 0 meaning all eight. A row needs one meaning for each line it sends, because the test also uses
// the number of meanings as the number of lines to expect.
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
    // Given to --lines, this makes the simulator end by itself after the last command line, so no
    // signal is needed. If it recognised fewer lines than were sent, it would go on waiting and
    // finish() would report the failure.
    const auto lines = meanings.size();

    Simulator sim;
    QVERIFY(sim.start({"--lines", QString::number(lines)}));
    QVERIFY(sim.send(sent));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    QCOMPARE(sim.summary(),
             QStringLiteral("lines %1, bad bytes 0, relays: %2").arg(lines).arg(relays));
    QCOMPARE(sim.loggedBytes(), sent);
    // The log explains a line at its last byte, two spaces after the hex: ff and 03 stand alone,
    // then "01  relay 3 on". Taking the part behind the two spaces gives one meaning for each
    // command line.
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

// `lines` counts the complete commands and `badBytes` the bytes that belong to none. `trace` is
// the whole log in order, without times and run messages, so a change in the simulator's wording
// has to be made here as well.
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
    // Three bad bytes: ff 09 are dropped when the relay number is refused, and the 01 that would
    // have been the state then stands alone without a header.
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
    // The refused state counts together with the two bytes before it, so ff 03 02 makes three bad
    // bytes. The 255 behind it is free to start the next line.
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
    // A 255 is neither a relay number nor a state, so it can be taken as the header of a new line
    // at once. Only ff 03 is lost, which makes two bad bytes, and the command for relay 5 is
    // carried out.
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
    // --lines counts complete command lines and not bytes, so the run does not end on the refused
    // bytes but at the last good line, with which each row closes.
    QVERIFY(sim.start({"--lines", QString::number(lines)}));
    QVERIFY(sim.send(sent));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    QCOMPARE(sim.trace(), trace);
    QCOMPARE(
        sim.summary(),
        QStringLiteral("lines %1, bad bytes %2, relays: %3").arg(lines).arg(badBytes).arg(relays));
    // One status line for each good line: dropped bytes reach the log and the summary but print no
    // status of their own.
    QCOMPARE(sim.statusLines().size(), lines);
}

// Tervalo opens the port for a command line and closes it again later; the board must take
// the next opening as well.
void TestRelaySim::keepsDeviceWhileClientReopens()
{
    Simulator sim;
    QVERIFY(sim.start({"--lines", "3"}));
    // Relay 1 goes on, relay 2 goes on and relay 1 goes off again, so relay 2 alone is on at the
    // end. The first command has to survive two reopenings for the last one to have something to
    // switch off.
    for (const auto &line : {bytes({255, 1, 1}), bytes({255, 2, 1}), bytes({255, 1, 0})}) {
        QSerialPort port(sim.entry());
        port.setBaudRate(QSerialPort::Baud9600);
        QVERIFY2(port.open(QIODevice::WriteOnly), qPrintable(port.errorString()));
        for (const char byte : line) {
            // QSerialPort buffers its writes, and no event loop runs here to flush them. Waiting
            // after each byte sends it on its own, and everything is out before the port is
            // closed.
            QCOMPARE(port.write(&byte, 1), 1);
            QVERIFY(port.waitForBytesWritten(kWaitMs));
        }
        port.close();
    }
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    QCOMPARE(sim.summary(), QStringLiteral("lines 3, bad bytes 0, relays: 0 1 0 0 0 0 0 0"));
}

// `name` is the signal as the log's stop line spells it.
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
    // Started without --lines, so the signal is what ends the run.
    QVERIFY(sim.start());
    QVERIFY(sim.send(bytes({255, 2, 1})));
    // The first line must have been carried out before the simulator is stopped. The two bytes
    // sent next are then a fresh line that lacks its state, and not part of this one.
    QVERIFY(sim.waitForOutput(QStringLiteral("line 1: relay 2 on")));
    // Half a line that is still unread when the signal comes (the simulator is held stopped
    // meanwhile): it is read all the same, and counted as bad.
    QVERIFY(sim.signal(SIGSTOP));
    QVERIFY(sim.send(bytes({255, 7})));
    // The signal is sent while the process is stopped and takes effect once SIGCONT lets it go on.
    // By then the two bytes are already waiting, so the simulator finds input and signal together.
    // Sent in another order, it might read the bytes long before the signal.
    QVERIFY(sim.signal(signal));
    QVERIFY(sim.signal(SIGCONT));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    // One good line, and the leftover ff 07 as two bad bytes. Relay 7 stays off because its state
    // never came.
    QCOMPARE(sim.summary(), QStringLiteral("lines 1, bad bytes 2, relays: 0 1 0 0 0 0 0 0"));
    const auto log = sim.log();
    QVERIFY2(log.contains(QStringLiteral(" stop: incomplete line ff 07 left over\n")),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral(" stop: ") + name + u'\n'), qPrintable(log));
    QVERIFY(!entryExists(sim.entry()));
}

// `before` names what the port map looks like when the simulator starts: no folder, an empty
// folder, or a folder whose entry points to a terminal that does not exist. The different port
// numbers show that the entry follows --port.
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
    // In the "nothing" row the folder is left out on purpose: the simulator has to make it. The
    // stale link needs the folder first, so it is created after this step.
    if (before != u"nothing")
        QVERIFY(QDir().mkpath(sim.portMapDir()));
    if (before == u"stale link")
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/no-such-terminal"), sim.entry(port)));

    QVERIFY(sim.start({}, port));
    QCOMPARE(linkTarget(sim.entry(port)), sim.device());
    // Tervalo's own port map now names the simulated device for that port number.
    const tervalo::PortMap map(QFile::encodeName(sim.configDir()).toStdString(), "/dev");
    // PortMap gets the folder above Tervalo/ports and finds the entry by its port number. The
    // result is compared by device and not by text, so it may name the terminal either through the
    // link or directly.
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
    // `second` uses the folder that `first` owns. Declared later, it is destroyed earlier, so the
    // folder outlives both runs.
    Simulator first;
    Simulator second;
    second.sharePortMapOf(first);
    QVERIFY(first.start());
    QVERIFY(second.start());
    QVERIFY(first.device() != second.device());
    QCOMPARE(linkTarget(first.entry()), second.device());

    // The first run ends while the entry names the second run's device. The link has to be
    // unchanged afterwards, which means that a run may remove the entry only while it still points
    // to its own device. The second run then does remove it.
    QVERIFY(first.signal(SIGTERM));
    QVERIFY(first.finish());
    QCOMPARE(linkTarget(first.entry()), second.device());

    QVERIFY(second.signal(SIGTERM));
    QVERIFY(second.finish());
    QVERIFY(!entryExists(first.entry()));
}

// An ordinary file sits where the link should go. The run must end with code 1, name the path in
// its message and leave the file's content as it was.
void TestRelaySim::refusesEntryThatIsNoLink()
{
    Simulator sim;
    QVERIFY(QDir().mkpath(sim.portMapDir()));
    QFile file(sim.entry());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the operator's own entry");
    file.close();

    QVERIFY(!sim.start());
    // Called for its effects as well as its answer: it waits for the end and collects the rest of
    // the error text, which the exact comparison below needs. Its answer is false because the exit
    // code is 1.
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
    // Values are given both as "--port=256" and as "--port 0" in these rows, so both spellings go
    // through the same range check. The limits are tried just outside: 0 and 256 for a port, 0 and
    // 248 for a Modbus address.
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
    QTest::newRow("unknown board") << QStringList{"--board", "ch340"}
                                   << "--board takes ff, a0, modbus[:ADDRESS[:RELAYS]] or "
                                      "modbus-reg[:ADDRESS[:RELAYS]], not 'ch340'";
    QTest::newRow("modbus relays 9")
        << QStringList{"--board", "modbus-reg:1:9"}
        << "--board modbus-reg:ADDRESS:RELAYS takes 1 to 8 relays, not '9'";
    QTest::newRow("modbus address 0")
        << QStringList{"--port-map", "@map", "--board=modbus:0"}
        << "--board modbus:ADDRESS takes an address from 1 to 247, not '0'";
    QTest::newRow("modbus address 248")
        << QStringList{"--board", "modbus:248"}
        << "--board modbus:ADDRESS takes an address from 1 to 247, not '248'";
    // An empty address is refused like a wrong one. It does not fall back to the address that
    // plain "modbus" has.
    QTest::newRow("modbus address empty")
        << QStringList{"--board", "modbus:"}
        << "--board modbus:ADDRESS takes an address from 1 to 247, not ''";
    QTest::newRow("unknown fault")
        << QStringList{"--board", "modbus", "--fault", "noise"}
        << "--fault takes none, crc, exception, silence, wrong-address, short, late or echo, "
           "not 'noise'";
    // No --board is given here, and the default board sends no answers that a fault could spoil.
    QTest::newRow("fault on the default board")
        << QStringList{"--port-map", "@map", "--fault", "crc"}
        << "--fault crc needs --board modbus";
    QTest::newRow("fault on an a0 board")
        << QStringList{"--board", "a0", "--fault=late"} << "--fault late needs --board modbus";
    // A background run has no standard input or output of its own.
    QTest::newRow("commands in the background")
        << QStringList{"--port-map", "@map", "--background", "--commands"}
        << "--background cannot be given with --commands";
    // The same conflict with the options the other way round, because the check must not depend on
    // which one is read first.
    QTest::newRow("commands before background")
        << QStringList{"--commands", "--port-map", "@map", "--background"}
        << "--background cannot be given with --commands";
    QTest::newRow("device line in the background")
        << QStringList{"--port-map", "@map", "--print-device", "--background"}
        << "--background cannot be given with --print-device";
    QTest::newRow("verbose in the background")
        << QStringList{"--background", "--verbose", "--port-map", "@map"}
        << "--background cannot be given with --verbose";
    QTest::newRow("value on background")
        << QStringList{"--port-map", "@map", "--background=yes"} << "--background takes no value";
}

void TestRelaySim::rejectsWrongOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString map = dir.path() + QStringLiteral("/ports");
    // The folder is named but not created, so the last check can tell whether the simulator
    // touched it. Rows without "@map" are left as they are.
    args.replaceInStrings(QStringLiteral("@map"), map);

    QProcess sim;
    sim.start(QStringLiteral(RELAY_SIM), args);
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    // Code 2 stands for wrong usage, while a run that was asked for properly but could not start
    // ends with 1, as in refusesEntryThatIsNoLink and backgroundStartFails.
    QCOMPARE(sim.exitCode(), 2);
    const auto err = QString::fromLocal8Bit(sim.readAllStandardError());
    QCOMPARE(
        err,
        QStringLiteral("tervalo-relay-sim: %1\nTry 'tervalo-relay-sim --help'.\n").arg(message));
    QVERIFY(sim.readAllStandardOutput().isEmpty());
    // The options have to be checked before anything is created: a refused call leaves no port map
    // folder behind.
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
    // The argument's name is part of the text looked for, so an option that is listed without its
    // argument fails. The option is also handed over as the failure message, which tells which one
    // is missing.
    for (const auto *option : {"--port-map DIR", "--port N", "--board KIND", "--fault KIND",
                               "--commands", "--print-device", "--log FILE", "--verbose", "--plain",
                               "--lines N", "--background", "--help", "--version"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    // Every board kind, fault and command is explained on a line of its own.
    for (const auto *item : {"  ff ", "  a0 ", "  modbus ", "  none ", "  crc ", "  exception ",
                             "  silence ", "  wrong-address ", "  short ", "  late ", "  echo ",
                             "  fault KIND ", "  set N on|off ", "  quit "})
        QVERIFY2(help.contains(u'\n' + QLatin1String(item)), item);
}

void TestRelaySim::versionAnswersAlone()
{
    QProcess sim;
    sim.start(QStringLiteral(RELAY_SIM), {QStringLiteral("--version")});
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
    // The whole output is compared, so an additional line would fail as well.
    QCOMPARE(QString::fromLocal8Bit(sim.readAllStandardOutput()),
             QStringLiteral("tervalo-relay-sim %1\n").arg(QStringLiteral(TERVALO_VERSION)));
}

// Where a process is: its program, its session and its terminal, from /proc.
struct ProcessFacts
{
    QString program;
    // Stays -1 when /proc could not be read. That is neither a session nor the 0 that means "no
    // terminal", so a failed lookup cannot pass the checks in runsInBackground.
    long session = -1;
    long terminal = -1;
    QStringList streams; // what standard input, output and error are
};

ProcessFacts factsOf(pid_t pid)
{
    ProcessFacts facts;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    // The exe entry is a link to the running program. Resolving it gives a path that can be
    // compared with the equally resolved path of the simulator.
    facts.program = QFileInfo(proc + QStringLiteral("/exe")).canonicalFilePath();
    QFile stat(proc + QStringLiteral("/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // After the name in parentheses: state, parent, group, session, terminal.
        const QByteArray text = stat.readAll();
        // The name may itself contain spaces and parentheses, so the split starts after the last
        // ")" and the space behind it. From "4242 (sim) S 1 4242 4242 0 ..." the fields are S, 1,
        // 4242, 4242, 0, which puts the session at index 3 and the terminal at index 4.
        const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 4) {
            facts.session = fields[3].toLong();
            facts.terminal = fields[4].toLong();
        }
    }
    for (int fd = 0; fd <= 2; ++fd)
        facts.streams << linkTarget(proc + QStringLiteral("/fd/%1").arg(fd));
    return facts;
}

// Waits for a child of this process to end; its wait status, or -1 when it did not in time.
int waitForExit(pid_t pid)
{
    QDeadlineTimer deadline(kWaitMs);
    for (;;) {
        int status = 0;
        // WNOHANG makes the call return 0 while the child still runs, so the loop can keep its own
        // deadline. A successful call reaps the child: afterwards the number may belong to another
        // process and must not be signalled again.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        // An interrupted call is repeated. Another error, such as the process being no child of
        // this one, returns -1 at once. That value cannot be taken for a clean exit, because
        // WIFEXITED is false for it.
        if ((ended < 0 && errno != EINTR) || deadline.hasExpired())
            return -1;
        QThread::msleep(5);
    }
}

// A script's use: the run goes to the background once its port is linked, the port is used at
// once, and kill PID ends it as Ctrl-C does.
void TestRelaySim::runsInBackground()
{
    // When the program that was started ends, the run it left becomes this process's child
    // (initTestCase), so that it can be waited for here.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString map = dir.path() + QStringLiteral("/Tervalo/ports");
    const QString entry = map + QStringLiteral("/COM101");
    const QString logPath = dir.path() + QStringLiteral("/sim.log");

    // The started program is expected to return by itself, print the number of the run it leaves
    // behind and exit with 0. Simulator cannot be used here, since it adds --print-device, which
    // --background refuses.
    QProcess starter;
    starter.start(QStringLiteral(RELAY_SIM),
                  {"--port-map", map, "--port", "101", "--log", logPath, "--background"});
    QVERIFY(starter.waitForFinished(kWaitMs));
    const QString out = QString::fromLocal8Bit(starter.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(starter.readAllStandardError());
    QVERIFY2(starter.exitStatus() == QProcess::NormalExit && starter.exitCode() == 0,
             qPrintable(err));
    QCOMPARE(err, QString());
    // The output has to be a positive number on its own line, so that a script can take it as it
    // stands and pass it to kill.
    static const QRegularExpression pidLine(QStringLiteral("^([1-9][0-9]*)\n$"));
    const auto match = pidLine.match(out);
    QVERIFY2(match.hasMatch(), qPrintable(out));
    const auto pid = static_cast<pid_t>(match.captured(1).toLong());
    // True once the run has been reaped. The guard kills the run when a check fails on the way,
    // and this flag keeps it from signalling a number that is no longer this run's.
    bool ended = false;
    auto stop = qScopeGuard([&] {
        if (!ended) {
            ::kill(pid, SIGKILL);
            waitForExit(pid);
        }
    });
    QVERIFY(pid != static_cast<pid_t>(starter.processId()));

    // No waiting: the port is there the moment the program has returned.
    QVERIFY(entryExists(entry));
    const QString device = linkTarget(entry);
    QVERIFY2(device.startsWith(QLatin1String("/dev/pts/")), qPrintable(device));
    // It is the simulator, alone in a session of its own, with no terminal and nothing of the
    // caller's as its standard streams.
    const ProcessFacts facts = factsOf(pid);
    QCOMPARE(facts.program, QFileInfo(QStringLiteral(RELAY_SIM)).canonicalFilePath());
    // A process whose session number is its own number leads that session, so a signal to the
    // caller's terminal does not reach it.
    QCOMPARE(facts.session, long(pid));
    QCOMPARE(facts.terminal, 0L);
    QCOMPARE(facts.streams, QStringList(3, QStringLiteral("/dev/null")));

    // A line written here reaches its log.
    const int fd = ::open(QFile::encodeName(entry).constData(), O_WRONLY | O_NOCTTY);
    QVERIFY(fd >= 0);
    // All three bytes go out in one write here, while Simulator::send() writes them singly; the
    // simulator has to read the same command from both.
    const QByteArray line = bytes({255, 3, 1});
    const bool written = ::write(fd, line.constData(), std::size_t(line.size())) == line.size();
    ::close(fd);
    QVERIFY(written);
    const auto log = [&logPath] {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The run reads the line in its own time, so the log is looked at again until the meaning
    // appears at the state byte, 01.
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral(" 01  relay 3 on\n")), kWaitMs);

    QCOMPARE(::kill(pid, SIGTERM), 0);
    const int status = waitForExit(pid);
    // If waitForExit() gave up with -1, the flag stays false and the guard still kills the run.
    ended = status >= 0;
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    QVERIFY(!entryExists(entry));
    const QString text = log();
    QVERIFY2(text.contains(QStringLiteral(" stop: SIGTERM\n")), qPrintable(text));
    // The run has no standard output left, so the log is where its summary can be read.
    QVERIFY2(
        text.contains(QStringLiteral(" summary: lines 1, bad bytes 0, relays: 0 0 1 0 0 0 0 0\n")),
        qPrintable(text));
}

void TestRelaySim::backgroundStartFails_data()
{
    QTest::addColumn<QString>("spoil");   // "entry" or "log"
    QTest::addColumn<QString>("message"); // $MAP and $DIR stand for the folders

    QTest::newRow("port map entry that is no link")
        << "entry"
        << "$MAP/COM101 exists and is not a link; it is left alone";
    QTest::newRow("log that cannot be written")
        << "log"
        << "cannot write the log $DIR/gone/sim.log: No such file or directory";
}

// A run that cannot start says why from the program that was started, and leaves nothing.
void TestRelaySim::backgroundStartFails()
{
    QFETCH(QString, spoil);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString map = dir.path() + QStringLiteral("/ports");
    QString logPath = dir.path() + QStringLiteral("/sim.log");
    // "entry" puts an ordinary file where the link should go. "log" leaves the map alone and
    // points the log into a folder that does not exist.
    if (spoil == u"entry") {
        QVERIFY(QDir().mkpath(map));
        QFile file(map + QStringLiteral("/COM101"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        logPath = dir.path() + QStringLiteral("/gone/sim.log");
    }

    QProcess starter;
    starter.start(QStringLiteral(RELAY_SIM),
                  {"--port-map", map, "--port", "101", "--log", logPath, "--background"});
    QVERIFY(starter.waitForFinished(kWaitMs));
    QCOMPARE(starter.exitStatus(), QProcess::NormalExit);
    QCOMPARE(starter.exitCode(), 1);
    QCOMPARE(starter.readAllStandardOutput(), QByteArray());
    // The folder names are known only at run time, so the rows carry placeholders that are filled
    // in here before the exact comparison.
    message.replace(QLatin1String("$MAP"), map).replace(QLatin1String("$DIR"), dir.path());
    QCOMPARE(QString::fromLocal8Bit(starter.readAllStandardError()),
             QStringLiteral("tervalo-relay-sim: %1\n").arg(message));
    // Nothing runs on: the started program waited for the run that failed.
    int status = 0;
    // With -1 the call asks about all children, and the expected error says that there is none,
    // neither running nor ended and waiting to be reaped. This also covers the background process,
    // which would have become a child of the test when its starter ended.
    QCOMPARE(::waitpid(-1, &status, WNOHANG), pid_t(-1));
    QCOMPARE(errno, ECHILD);
    // Checked in the "log" row only, because in the other one the test itself put a file under
    // that name.
    if (spoil == u"log")
        QVERIFY(!entryExists(map + QStringLiteral("/COM101")));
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
    // The third argument leaves out --log, so the four rows cover file and standard error
    // separately, together and not at all.
    QVERIFY(sim.start(extra, 1, toFile));
    QVERIFY(sim.send(bytes({255, 5, 1})));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    const QString decoded = QStringLiteral(" 01  relay 5 on\n");
    // The file must also be absent when it was not asked for. In the same way standard error has
    // to be completely empty without --verbose, not merely free of the decoded line.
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

    // Circles are expected when the locale is UTF-8 and --plain is not given; otherwise the boxes
    // are. The "C" row shows that the choice follows the locale, even though the output goes to a
    // terminal in all three rows.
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
    // LC_ALL overrides the other locale variables, so the result does not depend on the
    // environment the tests are run in.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), locale);
    sim.setProcessEnvironment(environment);
    const int slave = terminal.slave();
    // Runs in the child between fork and exec, after QProcess has set up its own channels, and
    // puts the terminal in place of standard output. Little is allowed at that point, so it makes
    // a single system call with a number captured by value.
    sim.setChildProcessModifier([slave] { ::dup2(slave, STDOUT_FILENO); });
    sim.start(QStringLiteral(RELAY_SIM), args);
    QVERIFY(sim.waitForStarted(kWaitMs));

    // The first status must be on the terminal before the command is sent. This shows the state
    // before the change, and the entry opened below has to exist by then.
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
    // The program has already ended, but what it wrote is still held by the terminal, whose slave
    // side the test keeps open.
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

void TestRelaySim::a0SwitchesEveryRelay_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("meanings");
    QTest::addColumn<QString>("relays");

    // As the boards' sheets print them.
    QTest::newRow("relay 1 on, a0 01 01 a2")
        << bytes({0xa0, 0x01, 0x01, 0xa2}) << QStringList{"relay 1 on"} << "1 0 0 0 0 0 0 0";
    QTest::newRow("relay 1 off, a0 01 00 a1")
        << bytes({0xa0, 0x01, 0x01, 0xa2, 0xa0, 0x01, 0x00, 0xa1})
        << QStringList{"relay 1 on", "relay 1 off"} << "0 0 0 0 0 0 0 0";
    for (int relay = 1; relay <= 8; ++relay) {
        // The fourth byte is the sum of the first three, cut to eight bits: relay 3 on is a0 + 03
        // + 01 = a4 and relay 3 off is a0 + 03 + 00 = a3.
        const auto on = bytes({0xa0, relay, 1, (0xa0 + relay + 1) & 0xff});
        const auto off = bytes({0xa0, relay, 0, (0xa0 + relay) & 0xff});
        // Relay numbers start at 1 and the list at 0, so relay 3 is digits[2] and gives "0 0 1 0 0
        // 0 0 0".
        QStringList digits(8, QStringLiteral("0"));
        digits[relay - 1] = QStringLiteral("1");
        QTest::addRow("relay %d on", relay)
            << on << QStringList{QStringLiteral("relay %1 on").arg(relay)} << digits.join(u' ');
        QTest::addRow("relay %d on, then off", relay)
            << on + off
            << QStringList{QStringLiteral("relay %1 on").arg(relay),
                           QStringLiteral("relay %1 off").arg(relay)}
            << "0 0 0 0 0 0 0 0";
    }
}

void TestRelaySim::a0SwitchesEveryRelay()
{
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, meanings);
    QFETCH(QString, relays);
    // One frame for each meaning, handed to --lines as in switchesRelays, so the run ends by
    // itself after the last frame.
    const auto lines = meanings.size();

    Simulator sim;
    QVERIFY(sim.start({"--board", "a0", "--lines", QString::number(lines)}));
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
    QCOMPARE(sim.statusLines().last(),
             plainStatus(relays) + QStringLiteral("  line %1: %2").arg(lines).arg(meanings.last()));
    // Nothing is ever answered.
    QVERIFY(!sim.log().contains(QStringLiteral(" sent: ")));
}

void TestRelaySim::a0Resynchronises_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("badBytes");
    QTest::addColumn<QString>("relays");
    QTest::addColumn<QStringList>("trace");

    // a0 + 03 + 01 is a4, so a5 is refused and all four bytes count as bad. The same a5 is right
    // in the second frame, where the relay is 4.
    QTest::newRow("wrong checksum")
        << bytes({0xa0, 3, 1, 0xa5, 0xa0, 4, 1, 0xa5}) << 4 << "0 0 0 1 0 0 0 0"
        << QStringList{
               "a0",
               "03",
               "01",
               "a5  bad: checksum a5 is wrong, a4 expected",
               "resync: dropped a0 03 01 a5, discarding bytes up to the next a0",
               "a0",
               "resync: a0 starts a new frame after 4 bytes discarded",
               "04",
               "01",
               "a5  relay 4 on",
           };
    // a3 would be right for switching relay 2 on, but the state byte says off. The frame is
    // dropped as a whole, and neither reading of it is carried out.
    QTest::newRow("checksum of the other state")
        << bytes({0xa0, 2, 0, 0xa3, 0xa0, 2, 0, 0xa2}) << 4 << "0 0 0 0 0 0 0 0"
        << QStringList{
               "a0",
               "02",
               "00",
               "a3  bad: checksum a3 is wrong, a2 expected",
               "resync: dropped a0 02 00 a3, discarding bytes up to the next a0",
               "a0",
               "resync: a0 starts a new frame after 4 bytes discarded",
               "02",
               "00",
               "a2  relay 2 off",
           };
    // Relay 0 does not mean "all" on this board, unlike on the default one. The two bytes up to
    // the refused number are dropped, and the 01 and a1 left of the frame are strays, which makes
    // four.
    QTest::newRow("relay 0") << bytes({0xa0, 0, 1, 0xa1, 0xa0, 5, 1, 0xa6}) << 4
                             << "0 0 0 0 1 0 0 0"
                             << QStringList{
                                    "a0",
                                    "00  bad: relay number 0 is not one of 1 to 8",
                                    "resync: dropped a0 00, discarding bytes up to the next a0",
                                    "01  bad: not a frame start, a0 expected",
                                    "a1  bad: not a frame start, a0 expected",
                                    "a0",
                                    "resync: a0 starts a new frame after 4 bytes discarded",
                                    "05",
                                    "01",
                                    "a6  relay 5 on",
                                };
    QTest::newRow("relay 9") << bytes({0xa0, 9, 0xa0, 8, 1, 0xa9}) << 2 << "0 0 0 0 0 0 0 1"
                             << QStringList{
                                    "a0",
                                    "09  bad: relay number 9 is not one of 1 to 8",
                                    "resync: dropped a0 09, discarding bytes up to the next a0",
                                    "a0",
                                    "resync: a0 starts a new frame after 2 bytes discarded",
                                    "08",
                                    "01",
                                    "a9  relay 8 on",
                                };
    QTest::newRow("state 2") << bytes({0xa0, 3, 2, 0xa5, 0xa0, 3, 1, 0xa4}) << 4
                             << "0 0 1 0 0 0 0 0"
                             << QStringList{
                                    "a0",
                                    "03",
                                    "02  bad: state 2 is neither 1 (on) nor 0 (off)",
                                    "resync: dropped a0 03 02, discarding bytes up to the next a0",
                                    "a5  bad: not a frame start, a0 expected",
                                    "a0",
                                    "resync: a0 starts a new frame after 4 bytes discarded",
                                    "03",
                                    "01",
                                    "a4  relay 3 on",
                                };
    QTest::newRow("frame cut short before its state")
        << bytes({0xa0, 6, 0xa0, 6, 1, 0xa7}) << 2 << "0 0 0 0 0 1 0 0"
        << QStringList{
               "a0",
               "06",
               "a0  bad: a0 where the state belongs, frame a0 06 cut short",
               "resync: dropped a0 06, this a0 starts a new frame",
               "06",
               "01",
               "a7  relay 6 on",
           };
    // An a0 in the place of the checksum starts a new frame, which works because no checksum of a
    // valid frame is a0: the sums run from a1 to a9. The three bytes before it are lost.
    QTest::newRow("frame cut short before its checksum")
        << bytes({0xa0, 7, 1, 0xa0, 7, 1, 0xa8}) << 3 << "0 0 0 0 0 0 1 0"
        << QStringList{
               "a0",
               "07",
               "01",
               "a0  bad: a0 where the checksum belongs, frame a0 07 01 cut short",
               "resync: dropped a0 07 01, this a0 starts a new frame",
               "07",
               "01",
               "a8  relay 7 on",
           };
    // What a board of the first kind is sent is no frame here.
    QTest::newRow("an ff line") << bytes({255, 1, 1, 0xa0, 1, 1, 0xa2}) << 3 << "1 0 0 0 0 0 0 0"
                                << QStringList{
                                       "ff  bad: not a frame start, a0 expected",
                                       "resync: discarding bytes up to the next a0",
                                       "01  bad: not a frame start, a0 expected",
                                       "01  bad: not a frame start, a0 expected",
                                       "a0",
                                       "resync: a0 starts a new frame after 3 bytes discarded",
                                       "01",
                                       "01",
                                       "a2  relay 1 on",
                                   };
}

void TestRelaySim::a0Resynchronises()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, badBytes);
    QFETCH(QString, relays);
    QFETCH(QStringList, trace);

    Simulator sim;
    // One line is enough to end the run, since each row closes with its only valid frame.
    QVERIFY(sim.start({"--board", "a0", "--lines", "1"}));
    QVERIFY(sim.send(sent));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));

    QCOMPARE(sim.trace(), trace);
    QCOMPARE(sim.summary(),
             QStringLiteral("lines 1, bad bytes %1, relays: %2").arg(badBytes).arg(relays));
}

// An empty `answer` means that the slave must stay silent. `meaning` is the text that the log puts
// behind the last byte of the request. Coil addresses start at 0 while relays and log texts count
// from 1, so address 7 is relay 8.
void TestRelaySim::modbusAnswers_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("meaning");

    const QString none = QStringLiteral("0 0 0 0 0 0 0 0");
    const QString all = QStringLiteral("1 1 1 1 1 1 1 1");
    // Published vectors, written out in full rather than made with the CRC above.
    const auto relay1On = bytes({0x01, 0x05, 0x00, 0x00, 0xff, 0x00, 0x8c, 0x3a});
    const auto relay1Off = bytes({0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xcd, 0xca});
    const auto readCoils = bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x08, 0x3d, 0xcc});

    QTest::newRow("05 relay 1 on, published vector")
        << 1 << none << relay1On << relay1On << "1 0 0 0 0 0 0 0"
        << "relay 1 on";
    QTest::newRow("05 relay 1 off, published vector")
        << 1 << "1 0 0 0 0 0 0 0" << relay1Off << relay1Off << none << "relay 1 off";
    QTest::newRow("05 relay 8 on") << 1 << none << rtu({1, 0x05, 0, 7, 0xff, 0})
                                   << rtu({1, 0x05, 0, 7, 0xff, 0}) << "0 0 0 0 0 0 0 1"
                                   << "relay 8 on";
    QTest::newRow("01 read coils 1-8, published vector")
        << 1 << "1 0 1 0 0 0 0 1" << readCoils << bytes({0x01, 0x01, 0x01, 0x85, 0x90, 0x2b})
        << "1 0 1 0 0 0 0 1"
        << "read coils 1-8";
    // Address 2 and quantity 3 select relays 3 to 5, which are on, off, on. The first one asked
    // for becomes the lowest bit, so the data byte is binary 101.
    QTest::newRow("01 read coils 3-5") << 1 << "0 0 1 0 1 0 0 0" << rtu({1, 0x01, 0, 2, 0, 3})
                                       << rtu({1, 0x01, 1, 0b101}) << "0 0 1 0 1 0 0 0"
                                       << "read coils 3-5";
    QTest::newRow("0f all on") << 1 << none << rtu({1, 0x0f, 0, 0, 0, 8, 1, 0xff})
                               << rtu({1, 0x0f, 0, 0, 0, 8}) << all << "all relays on";
    QTest::newRow("0f all off") << 1 << all << rtu({1, 0x0f, 0, 0, 0, 8, 1, 0x00})
                                << rtu({1, 0x0f, 0, 0, 0, 8}) << none << "all relays off";
    // 05 has bits 0 and 2 set, which switches on relays 1 and 3. Relays 2 and 8 were on before and
    // go off, because the request writes all eight.
    QTest::newRow("0f bits lowest first")
        << 1 << "0 1 0 0 0 0 0 1" << rtu({1, 0x0f, 0, 0, 0, 8, 1, 0x05})
        << rtu({1, 0x0f, 0, 0, 0, 8}) << "1 0 1 0 0 0 0 0"
        << "write coils 1-8: 1 0 1 0 0 0 0 0";
    QTest::newRow("0f coils 3-4") << 1 << "0 0 0 1 0 0 0 0" << rtu({1, 0x0f, 0, 2, 0, 2, 1, 0x01})
                                  << rtu({1, 0x0f, 0, 2, 0, 2}) << "0 0 1 0 0 0 0 0"
                                  << "write coils 3-4: 1 0";
    // Address 8 would be a ninth relay. A refusal repeats the function with its top bit set, so 05
    // becomes 85, followed by the exception code, here 02.
    QTest::newRow("05 coil beyond the eighth")
        << 1 << none << rtu({1, 0x05, 0, 8, 0xff, 0}) << rtu({1, 0x85, 0x02}) << none
        << "relay 9 on: exception 02 (illegal data address)";
    QTest::newRow("05 value neither on nor off")
        << 1 << none << rtu({1, 0x05, 0, 0, 0x12, 0x34}) << rtu({1, 0x85, 0x03}) << none
        << "write coil 1 value 12 34: exception 03 (illegal data value)";
    // The range starts at relay 5, which exists, and runs to 12, which does not. The request is
    // refused as a whole: relays 5 to 8 stay off.
    QTest::newRow("0f past the eighth coil")
        << 1 << none << rtu({1, 0x0f, 0, 4, 0, 8, 1, 0xff}) << rtu({1, 0x8f, 0x02}) << none
        << "write coils 5-12: 1 1 1 1 1 1 1 1: exception 02 (illegal data address)";
    // Eight coils fit in one byte but the request announces two. The CRC is right, so this is
    // answered with an exception and not dropped.
    QTest::newRow("0f byte count not matching the quantity")
        << 1 << none << rtu({1, 0x0f, 0, 0, 0, 8, 2, 0xff, 0x00}) << rtu({1, 0x8f, 0x03}) << none
        << "write coils 1-8: exception 03 (illegal data value)";
    QTest::newRow("01 beyond the eighth coil")
        << 1 << none << rtu({1, 0x01, 0, 0, 0, 9}) << rtu({1, 0x81, 0x02}) << none
        << "read coils 1-9: exception 02 (illegal data address)";
    QTest::newRow("01 no coils") << 1 << none << rtu({1, 0x01, 0, 0, 0, 0}) << rtu({1, 0x81, 0x03})
                                 << none << "read 0 coils at 1: exception 03 (illegal data value)";
    QTest::newRow("unknown function 03")
        << 1 << none << rtu({1, 0x03, 0, 0, 0, 1}) << rtu({1, 0x83, 0x01}) << none
        << "read registers 0-0: exception 01 (illegal function)";
    QTest::newRow("another address") << 1 << none << rtu({2, 0x05, 0, 0, 0xff, 0}) << QByteArray()
                                     << none << "relay 1 on, for address 2: ignored";
    // Address 0 is for all slaves: the write is carried out without an answer, so that several
    // slaves would not talk at once.
    QTest::newRow("broadcast write coil")
        << 1 << none << rtu({0, 0x05, 0, 2, 0xff, 0}) << QByteArray() << "0 0 1 0 0 0 0 0"
        << "relay 3 on, broadcast: no answer";
    QTest::newRow("broadcast write coils")
        << 1 << none << rtu({0, 0x0f, 0, 0, 0, 8, 1, 0xff}) << QByteArray() << all
        << "all relays on, broadcast: no answer";
    QTest::newRow("broadcast refused")
        << 1 << none << rtu({0, 0x05, 0, 9, 0xff, 0}) << QByteArray() << none
        << "relay 10 on: exception 02 (illegal data address), broadcast: no answer";
    // The last byte is 3b where 3a is right. A frame with a wrong CRC gets no answer at all, since
    // even its address cannot be relied on.
    QTest::newRow("wrong CRC") << 1 << none
                               << bytes({0x01, 0x05, 0x00, 0x00, 0xff, 0x00, 0x8c, 0x3b})
                               << QByteArray() << none
                               << "bad: CRC 8c 3b is wrong, 8c 3a expected; frame of 8 bytes "
                                  "dropped";
    QTest::newRow("slave at address 17") << 17 << none << rtu({17, 0x05, 0, 3, 0xff, 0})
                                         << rtu({17, 0x05, 0, 3, 0xff, 0}) << "0 0 0 1 0 0 0 0"
                                         << "relay 4 on";
    QTest::newRow("slave at address 247 ignores address 1")
        << 247 << none << relay1On << QByteArray() << none << "relay 1 on, for address 1: ignored";
}

void TestRelaySim::modbusAnswers()
{
    QFETCH(int, address);
    QFETCH(QString, before);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QString, after);
    QFETCH(QString, meaning);

    Simulator sim;
    // Address 1 is left out of the option, so most rows also check that plain "modbus" means
    // address 1.
    const QString board =
        address == 1 ? QStringLiteral("modbus") : QStringLiteral("modbus:%1").arg(address);
    QVERIFY(sim.start({"--board", board, "--commands"}));
    // The starting state is set by hand over standard input. Each command is waited for in the
    // log, because requests come in on a different channel and could otherwise overtake it.
    const auto relays = before.split(u' ');
    for (qsizetype i = 0; i < relays.size(); ++i) {
        if (relays[i] != u"1")
            continue;
        QVERIFY(sim.command(QStringLiteral("set %1 on").arg(i + 1)));
        QVERIFY(sim.waitForLog(QStringLiteral(" by hand: relay %1 on\n").arg(i + 1)));
    }

    // A read of all coils right behind the request: its answer shows the relays afterwards, and
    // anything answered that should not have been comes before it.
    Client client(sim.entry());
    QVERIFY(client.isOpen());
    // Both frames go out in one write with no pause between them, so the simulator has to find the
    // end of the first from its contents.
    QVERIFY(client.write(request + readAllCoils(address)));
    const auto expected = answer + coilsAnswer(after, address);
    QCOMPARE(client.read(expected.size()).toHex(' '), expected.toHex(' '));

    QVERIFY(sim.command(QStringLiteral("quit")));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    // A frame with a wrong CRC is not counted as a line, but all its bytes are bad: one line and 8
    // bad bytes with the read behind it. In the other rows, ignored and refused requests included,
    // both frames count, which gives two lines and none bad.
    const bool dropped = meaning.startsWith(u"bad: ");
    QCOMPARE(sim.summary(), QStringLiteral("lines %1, bad bytes %2, relays: %3")
                                .arg(dropped ? 1 : 2)
                                .arg(dropped ? request.size() : 0)
                                .arg(after));
    const auto trace = sim.trace();
    const QString last = QString::fromLatin1(request.right(1).toHex());
    QVERIFY2(trace.contains(last + QStringLiteral("  ") + meaning), qPrintable(trace.join(u'\n')));
    const auto sent = trace.filter(QRegularExpression(QStringLiteral("^sent: ")));
    // Lists exactly what may have been sent: the answer if there is one, then the coils. An answer
    // to a broadcast or to another address would be an additional entry and fail the comparison.
    QStringList expectedSent;
    if (!answer.isEmpty())
        expectedSent << QStringLiteral("sent: ") + QString::fromLatin1(answer.toHex(' '));
    expectedSent << QStringLiteral("sent: ") +
                        QString::fromLatin1(coilsAnswer(after, address).toHex(' '));
    QCOMPARE(sent, expectedSent);
    QCOMPARE(sim.loggedBytes(), request + readAllCoils(address));
}

void TestRelaySim::modbusFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("relays");
    QTest::addColumn<QString>("logged");

    // Every row asks for relay 3 on.
    const auto request = rtu({1, 0x05, 0, 2, 0xff, 0});
    const QString on = QStringLiteral("0 0 1 0 0 0 0 0");
    const QString off = QStringLiteral("0 0 0 0 0 0 0 0");
    const QString lastByte = QString::fromLatin1(request.right(1).toHex());
    // Bytes 6 and 7 are the CRC of the eight-byte frame. Inverting all their bits makes both
    // certainly wrong while the six bytes before them stay right.
    auto badCrc = request;
    badCrc[6] = static_cast<char>(badCrc[6] ^ 0xff);
    badCrc[7] = static_cast<char>(badCrc[7] ^ 0xff);

    QTest::newRow("none") << "none" << request << on
                          << "sent: " + QString::fromLatin1(request.toHex(' '));
    QTest::newRow("crc") << "crc" << badCrc << on
                         << "sent: " + QString::fromLatin1(badCrc.toHex(' ')) + "  fault crc";
    // This row and "silence" are the two in which the relay must not switch. The other faults
    // spoil or delay the answer after the request has been carried out.
    QTest::newRow("exception")
        << "exception" << rtu({1, 0x85, 0x04}) << off
        << lastByte +
               "  relay 3 on: exception 04 (slave device failure), not done (fault exception)";
    QTest::newRow("silence") << "silence" << QByteArray() << off
                             << lastByte + "  relay 3 on: not done, no answer (fault silence)";
    // Made with rtu(), so its CRC fits the changed address, and the address is the only thing a
    // client can object to.
    const auto otherAddress = rtu({2, 0x05, 0, 2, 0xff, 0});
    QTest::newRow("wrong-address")
        << "wrong-address" << otherAddress << on
        << "sent: " + QString::fromLatin1(otherAddress.toHex(' ')) + "  fault wrong-address";
    QTest::newRow("short") << "short" << request.chopped(1) << on
                           << "sent: " + QString::fromLatin1(request.chopped(1).toHex(' ')) +
                                  "  fault short";
    QTest::newRow("late") << "late" << request << on << "late: answer held back 1000 ms";
    // The request comes back first and the answer follows. The answer to function 05 repeats the
    // request, so the same eight bytes are expected twice. The log shows the echo byte by byte,
    // and the first byte is 01.
    QTest::newRow("echo") << "echo" << request + request << on << "sent: 01  echo";
}

void TestRelaySim::modbusFaults()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, expected);
    QFETCH(QString, relays);
    QFETCH(QString, logged);

    Simulator sim;
    QVERIFY(sim.start({"--board", "modbus", "--fault", fault, "--commands"}));
    Client client(sim.entry());
    QVERIFY(client.isOpen());
    // Timed from before the write: the simulator cannot have the frame any earlier.
    QElapsedTimer sinceWritten;
    sinceWritten.start();
    QVERIFY(client.write(rtu({1, 0x05, 0, 2, 0xff, 0})));
    QCOMPARE(client.read(expected.size()).toHex(' '), expected.toHex(' '));
    if (fault == u"late")
        QVERIFY2(sinceWritten.elapsed() >= 1000,
                 qPrintable(QString::number(sinceWritten.elapsed())));

    // With the fault lifted, the next answer comes whole and first: nothing of the faulty one
    // was left over, and the coils show whether the request was carried out.
    QVERIFY(sim.command(QStringLiteral("fault none")));
    // The command and the next request travel on different channels. Without this wait the request
    // could be answered while the fault still holds.
    QVERIFY(sim.waitForLog(QStringLiteral(" command: fault none\n")));
    QVERIFY(client.write(readAllCoils()));
    QCOMPARE(client.read(6).toHex(' '), coilsAnswer(relays).toHex(' '));

    QVERIFY(sim.command(QStringLiteral("quit")));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    // Both requests had a right CRC, so they count as lines whatever the fault did to the answer.
    QCOMPARE(sim.summary(), QStringLiteral("lines 2, bad bytes 0, relays: ") + relays);
    QVERIFY2(sim.trace().contains(logged), qPrintable(sim.log()));
    QVERIFY(sim.log().contains(QStringLiteral(", board modbus:1, fault %1\n").arg(fault)) ||
            fault == u"none");
}

// Each row stops at a different place in a frame, from the address alone to everything but the
// CRC.
void TestRelaySim::modbusDropsCutFrameAfterSilence_data()
{
    QTest::addColumn<QByteArray>("cut");

    QTest::newRow("write coil cut after its coil") << bytes({0x01, 0x05, 0x00, 0x00});
    QTest::newRow("address alone") << bytes({0x01});
    QTest::newRow("write coil without its CRC") << bytes({0x01, 0x05, 0x00, 0x00, 0xff, 0x00});
    QTest::newRow("write coils before its byte count")
        << bytes({0x01, 0x0f, 0x00, 0x00, 0x00, 0x08});
    QTest::newRow("write coils short of its data")
        << bytes({0x01, 0x0f, 0x00, 0x00, 0x00, 0x08, 1});
}

// A frame that stops half-way must not be completed by the start of the next one.
void TestRelaySim::modbusDropsCutFrameAfterSilence()
{
    QFETCH(QByteArray, cut);

    Simulator sim;
    QVERIFY(sim.start({"--board", "modbus", "--commands"}));
    Client client(sim.entry());
    QVERIFY(client.isOpen());
    QVERIFY(client.write(cut));
    // The next frame may be sent only after the simulator has dropped the cut one. Sent earlier,
    // its first bytes could still be taken as the rest of the cut frame.
    QVERIFY(sim.waitForLog(QStringLiteral(" bad: incomplete frame %1 dropped after 100 ms of "
                                          "silence\n")
                               .arg(QString::fromLatin1(cut.toHex(' ')))));
    const auto relay1On = bytes({0x01, 0x05, 0x00, 0x00, 0xff, 0x00, 0x8c, 0x3a});
    QVERIFY(client.write(relay1On));
    QCOMPARE(client.read(8).toHex(' '), relay1On.toHex(' '));

    QVERIFY(sim.command(QStringLiteral("quit")));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    // All bytes of the cut frame count as bad, and the complete frame after it counts as the one
    // line.
    QCOMPARE(sim.summary(),
             QStringLiteral("lines 1, bad bytes %1, relays: 1 0 0 0 0 0 0 0").arg(cut.size()));
}

// --lines counts frames with a right CRC, whoever they are for; the last answer still reaches
// the client although the run ends with it.
void TestRelaySim::modbusCountsValidFrames()
{
    Simulator sim;
    QVERIFY(sim.start({"--board", "modbus", "--lines", "3"}));
    Client client(sim.entry());
    QVERIFY(client.isOpen());
    // Four frames in one write: one with a wrong CRC, which gives 8 bad bytes and no line, then
    // one for address 2, the read of the coils and relay 2 on. The last three are the three lines.
    // Had either of the first two switched relay 1, the answer to the read would show it.
    QVERIFY(client.write(bytes({0x01, 0x05, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00}) +
                         rtu({2, 0x05, 0, 0, 0xff, 0}) + readAllCoils() +
                         rtu({1, 0x05, 0, 1, 0xff, 0})));
    const auto expected =
        coilsAnswer(QStringLiteral("0 0 0 0 0 0 0 0")) + rtu({1, 0x05, 0, 1, 0xff, 0});
    // Only the last two frames are answered, with 6 and 8 bytes. The answer to the last one has to
    // arrive complete even though that frame also ends the run.
    QCOMPARE(client.read(expected.size()).toHex(' '), expected.toHex(' '));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    QCOMPARE(sim.summary(), QStringLiteral("lines 3, bad bytes 8, relays: 0 1 0 0 0 0 0 0"));
    QVERIFY(sim.log().contains(QStringLiteral(" stop: 3 lines read\n")));
}

void TestRelaySim::commandsSetAndFaultOnModbus()
{
    Simulator sim;
    QVERIFY(sim.start({"--board", "modbus", "--commands"}));
    // The three commands are sent without waiting in between. The check below then shows that they
    // are carried out in order, with a status line for each.
    for (const auto *line : {"set 3 on", "set 5 on", "set 3 off"})
        QVERIFY(sim.command(QLatin1String(line)));
    QVERIFY(sim.waitForOutput(QStringLiteral("by hand: relay 3 off\n")));
    QCOMPARE(sim.statusLines(),
             (QStringList{plainStatus("0 0 1 0 0 0 0 0") + "  by hand: relay 3 on",
                          plainStatus("0 0 1 0 1 0 0 0") + "  by hand: relay 5 on",
                          plainStatus("0 0 0 0 1 0 0 0") + "  by hand: relay 3 off"}));

    Client client(sim.entry());
    QVERIFY(client.isOpen());
    const auto coils = coilsAnswer(QStringLiteral("0 0 0 0 1 0 0 0"));
    QVERIFY(client.write(readAllCoils()));
    QCOMPARE(client.read(6).toHex(' '), coils.toHex(' '));

    QVERIFY(sim.command(QStringLiteral("fault crc")));
    QVERIFY(sim.waitForLog(QStringLiteral(" command: fault crc\n")));
    QVERIFY(client.write(readAllCoils()));
    // The expected faulty answer: six bytes of which 4 and 5 are the CRC, inverted as in
    // modbusFaults_data, with the coil data unchanged.
    auto spoilt = coils;
    spoilt[4] = static_cast<char>(spoilt[4] ^ 0xff);
    spoilt[5] = static_cast<char>(spoilt[5] ^ 0xff);
    QCOMPARE(client.read(6).toHex(' '), spoilt.toHex(' '));

    // Wrong commands are said to be wrong and change nothing.
    QVERIFY(sim.command(QStringLiteral("set 9 on")));
    QVERIFY(sim.waitForError(QStringLiteral(
        "tervalo-relay-sim: set takes a relay number from 1 to 8 and on or off, not '9 on'\n")));
    QVERIFY(sim.command(QStringLiteral("fault loud")));
    QVERIFY(sim.waitForError(QStringLiteral("tervalo-relay-sim: fault takes none, crc, exception, "
                                            "silence, wrong-address, short, late or echo, not "
                                            "'loud'\n")));
    QVERIFY(sim.command(QStringLiteral("jump")));
    QVERIFY(sim.waitForError(QStringLiteral("tervalo-relay-sim: unknown command 'jump'; the "
                                            "commands are fault KIND, set N on|off and quit\n")));
    // 300 characters exceed what the simulator accepts as one command. The command that follows
    // must work normally, so nothing of the long line may be left in front of it.
    QVERIFY(sim.command(QString(300, u'x')));
    QVERIFY(sim.waitForError(QStringLiteral("tervalo-relay-sim: command too long, ignored\n")));

    QVERIFY(sim.command(QStringLiteral("fault none")));
    QVERIFY(sim.waitForLog(QStringLiteral(" command: fault none\n")));
    QVERIFY(client.write(readAllCoils()));
    QCOMPARE(client.read(6).toHex(' '), coils.toHex(' '));

    QVERIFY(sim.command(QStringLiteral("quit")));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    // The three reads are the three lines. Commands by hand do not count, and relay 5 is still on
    // after the wrong commands.
    QCOMPARE(sim.summary(), QStringLiteral("lines 3, bad bytes 0, relays: 0 0 0 0 1 0 0 0"));
    QVERIFY(sim.log().contains(QStringLiteral(" stop: quit\n")));
}

void TestRelaySim::commandsOnBoardsThatNeverAnswer_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<QByteArray>("relay4On");

    // The same command in each board's own form: three bytes for the default board, and four for
    // the other, whose checksum is a0 + 04 + 01 = a5.
    QTest::newRow("ff") << "ff" << bytes({255, 4, 1});
    QTest::newRow("a0") << "a0" << bytes({0xa0, 4, 1, 0xa5});
}

void TestRelaySim::commandsOnBoardsThatNeverAnswer()
{
    QFETCH(QString, board);
    QFETCH(QByteArray, relay4On);

    Simulator sim;
    QVERIFY(sim.start({"--board", board, "--commands"}));
    // The fault is refused with a message and the run goes on, as the commands after it show.
    QVERIFY(sim.command(QStringLiteral("fault crc")));
    QVERIFY(sim.waitForError(
        QStringLiteral("tervalo-relay-sim: fault crc: only a Modbus board answers, so --board %1 "
                       "has no faults\n")
            .arg(board)));
    QVERIFY(sim.command(QStringLiteral("set 2 on")));
    QVERIFY(sim.waitForOutput(QStringLiteral("by hand: relay 2 on\n")));
    QVERIFY(sim.send(relay4On));
    QVERIFY(sim.waitForOutput(QStringLiteral("  line 1: relay 4 on\n")));
    QVERIFY(sim.command(QStringLiteral("quit")));
    QVERIFY2(sim.finish(), qPrintable(sim.err()));
    // Relay 2 was switched by hand and relay 4 by the line sent through the port. Both are on, but
    // only the second counts as a line.
    QCOMPARE(sim.summary(), QStringLiteral("lines 1, bad bytes 0, relays: 0 1 0 1 0 0 0 0"));
    QVERIFY(!sim.log().contains(QStringLiteral(" sent: ")));
}

// The main function made here sets up an application without a window system, so the tests run
// without a display. The include behind it is needed because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestRelaySim)
#include "tst_relay_sim.moc"
