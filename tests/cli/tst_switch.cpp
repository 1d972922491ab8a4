// SPDX-License-Identifier: MIT
// tervalo-switch as a whole program, run from its build folder with no display: the bytes that
// reach a pseudo-terminal or the relay board simulator, the port and settings it takes from
// its options and from the window's store, its errors and exit statuses, and --list on fixture
// device trees. Every run gets a throwaway configuration folder and empty system trees, so no
// run can see the machine's own ports or the user's settings.

#include "board_kind.h"
#include "board_player.h"
#include "config_dir.h"
#include "device_identity.h"
#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "mscomm.h"
#include "open_watch.h"
#include "port_list.h"
#include "port_session.h"
#include "pseudo_terminal.h"
#include "sys_tree.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tervalo;

namespace {

// What --list says when no adapter is proposed.
constexpr const char *kNoneProposed =
    "no adapter is proposed: detection proposes an FTDI adapter only; choose a port with --port N";

// Upper limit in milliseconds for one wait on a child process. finish() may use it twice, once for
// a normal end and once more after the kill, and runServed() spends up to one of its own before it
// calls finish(). It has to stay well above the longest wait a test provokes on purpose, or a slow
// run is killed and reported as not finished.
constexpr int kWaitMs = 20000;
// The constructor maps this port number to the rig's pseudo-terminal. Several tests also spell it
// out, as "5" in argument lists, as COM5 when the port-map entry is removed and as "port 5" in
// expected texts, so a change here has to be carried through to them.
constexpr int kPort = 5;

// Takes ints so that rows can write 0xff and 0 as they are. The cast keeps the bit pattern of each
// value, and appending char by char keeps zero bytes, which a plain string literal would end at:
// bytes({0xff, 3, 0}) has size 3.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray data;
    for (const int value : values)
        data.append(static_cast<char>(value));
    return data;
}

// What one run left behind. The defaults stand for a run that had to be killed: finished is false
// and status is -1, which is none of the statuses the tests expect (0 to 3), so even a test that
// compares the status alone fails on a hang.
struct Outcome
{
    bool finished = false;
    int status = -1;
    QString out;
    QString err;
};

// One configuration folder with a pseudo-terminal as port 5, empty system trees, and runs of
// the program against them.
class SwitchRig
{
public:
    // Lays out the private folders before any program can start. The trees stay empty on purpose:
    // with nothing under /sys and /dev, detection finds no adapter unless a test puts one there,
    // and port 5 is the one port that leads to a device.
    SwitchRig()
    {
        config.mapPort(kPort, pty.slavePath());
        QDir().mkpath(m_roots.path() + QStringLiteral("/sys"));
        QDir().mkpath(m_roots.path() + QStringLiteral("/dev"));
        QDir().mkpath(m_roots.path() + QStringLiteral("/home"));
        QDir().mkpath(m_roots.path() + QStringLiteral("/xdg"));
        QDir().mkpath(m_roots.path() + QStringLiteral("/tmp"));
        QDir().mkdir(runtimeDir());
        // The XDG rules ask for a runtime folder that its owner alone may use, mode 0700. The
        // folder is made first and narrowed afterwards, because mkdir() by itself leaves whatever
        // the umask allows.
        QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // These roots are public and may be replaced by a test, for example with those of a
        // SysTree. environment() reads them when a run is prepared, so a change counts for the
        // next run and not for one already started.
        sysRoot = m_roots.path() + QStringLiteral("/sys");
        devRoot = m_roots.path() + QStringLiteral("/dev");
        procRoot = m_roots.path() + QStringLiteral("/proc");
        rulesDir = m_roots.path() + QStringLiteral("/rules");
        QDir().mkpath(procRoot);
        QDir().mkpath(rulesDir);
    }
    // The constructor cannot fail a test by itself, so faults of the set-up are gathered here.
    // Check this first in a test: with an invalid pseudo-terminal or folder, "nothing was written"
    // would hold for the wrong reason.
    bool isValid() const { return config.isValid() && m_roots.isValid() && pty.isValid(); }
    // Where the endpoints of this rig's programs are, never the machine's own.
    QString runtimeDir() const { return m_roots.path() + QStringLiteral("/run"); }

    // config.path() is also the XDG_CONFIG_HOME that environment() hands over, so this is the very
    // file the program reads. Both have to move together if the store is ever placed elsewhere.
    QString storePath() const { return config.path() + QStringLiteral("/Tervalo/Tervalo.conf"); }
    void store(const char *key, const QString &value) const
    {
        // The local QSettings writes its file when it is destroyed at the end of this function, so
        // the value is on disk before the program starts. A text with commas, such as 9600,N,8,1,
        // is written in quotes and reads back as one string. Keys stored by earlier calls are
        // kept.
        QSettings settings(storePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Acces/") + QLatin1String(key), value);
    }
    QByteArray storeContents() const
    {
        QFile file(storePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    QProcessEnvironment environment() const
    {
        // Starts from the real environment so that things such as PATH and library paths still
        // work, then overrides what would lead to the machine's own devices and settings. The
        // overrides have to come after this line.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Nothing here may need a display.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_roots.path() + QStringLiteral("/xdg"));
        env.insert(QStringLiteral("HOME"), m_roots.path() + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        env.insert(QStringLiteral("TMPDIR"), m_roots.path() + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("TERVALO_SYSFS_ROOT"), sysRoot);
        env.insert(QStringLiteral("TERVALO_DEV_ROOT"), devRoot);
        // Without a folder of its own, by-id follows devRoot. A test that replaces devRoot and
        // creates serial/by-id beneath it, as list() does, has nothing more to set.
        env.insert(QStringLiteral("TERVALO_BY_ID_DIR"),
                   byIdDir.isEmpty() ? devRoot + QStringLiteral("/serial/by-id") : byIdDir);
        // Never the machine's processes and udev rules: the listing's warnings come from these.
        env.insert(QStringLiteral("TERVALO_PROC_ROOT"), procRoot);
        env.insert(QStringLiteral("TERVALO_UDEV_RULES_DIR"), rulesDir);
        if (!sharedDir.isEmpty())
            env.insert(QStringLiteral("TERVALO_SHARED_DIR"), sharedDir);
        return env;
    }

    // A process with the rig's environment, not yet started.
    QProcess *prepare()
    {
        // The rig owns one process at a time. Assigning a new one destroys the earlier QProcess,
        // so a pointer returned by prepare() or start() is valid until the next run, and the
        // results of a run have to be taken with finish() before that.
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(environment());
        return m_process.get();
    }
    QProcess *start(const QStringList &args)
    {
        prepare()->start(QStringLiteral(SWITCH_BINARY), args);
        return m_process.get();
    }
    // Collects the result of the process made by prepare(), which must have been called before. A
    // process that overruns the limit is killed and waited for, so that nothing stays behind, and
    // the untouched default Outcome is returned; its output is dropped.
    Outcome finish()
    {
        Outcome outcome;
        // The state is asked first because waitForFinished() also returns false for a process that
        // has already ended. Without this check a quick run that ended inside the loop of
        // runServed() would be taken for a timeout.
        if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(kWaitMs)) {
            m_process->kill();
            m_process->waitForFinished(kWaitMs);
            return outcome;
        }
        // A program that died of a signal has CrashExit here, so finished is false. Its exit code
        // then carries no meaning, which is why tests look at finished as well when they expect a
        // status.
        outcome.finished = m_process->exitStatus() == QProcess::NormalExit;
        outcome.status = m_process->exitCode();
        outcome.out = QString::fromLocal8Bit(m_process->readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(m_process->readAllStandardError());
        return outcome;
    }
    // Blocks without running this process's event loop. That suits the pseudo-terminal and
    // BoardPlayer, but an endpoint::Holder living in this process would not get to answer; runs
    // that need one go through runServed().
    Outcome run(const QStringList &args)
    {
        start(args);
        return finish();
    }
    // Runs the program while this process's event loop goes on, so that a holder here serves it.
    Outcome runServed(const QStringList &args)
    {
        start(args);
        QDeadlineTimer deadline(kWaitMs);
        // The two calls take turns: processEvents() lets a holder in this process accept and
        // answer, and the short waitForFinished() notices the end of the child and keeps the loop
        // from spinning. After the deadline finish() still gives the program its own wait before
        // the kill.
        while (m_process->state() != QProcess::NotRunning && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            m_process->waitForFinished(5);
        }
        return finish();
    }

    // Writes 'x' towards the master until the device takes nothing more, so that the program's
    // next byte has to wait. The kernel moves bytes on between its buffers for a while after a
    // write is refused, so the filling goes on until a pause brings no more room.
    qint64 fillUntilStuck() const
    {
        // O_NONBLOCK turns a full device into a failed write instead of a hang, which is what ends
        // the filling. O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal
        // of this process. If the open fails the result is 0, and the callers check for more than
        // 0.
        const int fd = ::open(QFile::encodeName(pty.slavePath()).constData(),
                              O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return 0;
        const QByteArray block(256, 'x');
        qint64 filled = 0;
        // round starts at 1 merely to enter the loop. Each pass writes until the device refuses,
        // adds what was taken and pauses for the kernel to move bytes on. With passes of 4000, 300
        // and 0 bytes the result would be 4300: the pass that finds no room ends it.
        for (qint64 round = 1; round > 0;) {
            round = 0;
            // A write may take fewer than the 256 bytes offered, so the return value is added and
            // not the block size. The exact total matters: portAndSettings() and stuckDevice() use
            // it to tell the filler from the program's own bytes.
            for (ssize_t n; (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
                round += n;
            filled += round;
            QThread::msleep(50);
        }
        ::close(fd);
        return filled;
    }

    ConfigDir config;
    Pty pty;
    QString sysRoot;
    QString devRoot;
    QString procRoot;
    QString rulesDir;
    QString byIdDir;
    QString sharedDir; // the service's shared folder the program looks in; empty: ctest's

    // A shared folder of the rig's own, as a service has it (not open to every user).
    QString makeSharedDir()
    {
        const QString folder = m_roots.path() + QStringLiteral("/shared");
        // The mode passed to mkdir() is narrowed by the umask, so 0770 is the widest it can be and
        // other users get no access either way. mkdir() also fails when the folder exists, so a
        // second call on the same rig returns an empty string.
        if (::mkdir(QFile::encodeName(folder).constData(), 0770) != 0)
            return {};
        return folder;
    }

private:
    QTemporaryDir m_roots;
    // Declared last and so destroyed first: a program still running when a test returns early is
    // ended before its folders and its pseudo-terminal go away.
    std::unique_ptr<QProcess> m_process;
};

// The lines of a program's error output, each of which must be one of its own.
QStringList errorLines(const Outcome &outcome)
{
    // Empty parts are skipped so that the newline ending the last message does not count as
    // another line. One complete message therefore gives a size of exactly 1, which many tests
    // compare with.
    return outcome.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The program's own lines on standard error.
QStringList ownErrorLines(const Outcome &outcome)
{
    // Keeps the lines that start with the program's name. The Modbus tests count these, so that a
    // line some library prints to standard error does not fail them, while tests that use
    // errorLines() accept no foreign line at all.
    return errorLines(outcome).filter(QRegularExpression(QStringLiteral("^tervalo-switch: ")));
}

int errorNumber(const Outcome &outcome)
{
    // The multi-line option lets ^ match at the start of any line, so a foreign line before the
    // message does no harm. The number has to follow the prefix directly: "tervalo-switch: 8002
    // Port" gives 8002, whereas "tervalo-switch: warning: ..." gives -1. Of several numbered lines
    // the first counts.
    static const QRegularExpression line(QStringLiteral("^tervalo-switch: (\\d+) "),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(outcome.err);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// An FTDI adapter at ttyUSB1 (port 34 by the fixed scheme) that is the rig's pseudo-terminal;
// no port-map entry names it, and detection proposes it.
bool plugFtdiAdapter(SwitchRig &rig, SysTree &tree)
{
    // The rig's own entry has to go first, because it would name the same pseudo-terminal as port
    // 5. Both rig and tree are changed, and tree has to outlive the run, since the rig afterwards
    // points into its folders.
    if (!QFile::remove(rig.config.portMapDir() + QStringLiteral("/COM5")) ||
        !tree.build({"ttyUSB1 ftdi_sio usb-serial"}))
        return false;
    // The node that the tree put there is taken away before the link is made, because
    // create_symlink() throws when the name exists. Opening ttyUSB1 then opens the
    // pseudo-terminal, so the test can read what an "adapter" received.
    fs::remove(tree.dev / "ttyUSB1");
    fs::create_symlink(rig.pty.slavePath().toStdString(), tree.dev / "ttyUSB1");
    rig.sysRoot = QString::fromStdString(tree.sys.string());
    rig.devRoot = QString::fromStdString(tree.dev.string());
    return true;
}

QString describe(const Outcome &outcome)
{
    // The last arg() takes both texts in one call. They are then inserted in a single pass, and a
    // %4 that happens to stand in the program's output is not mistaken for a place to fill.
    return QStringLiteral("finished %1, status %2\nout: %3\nerr: %4")
        .arg(outcome.finished)
        .arg(outcome.status)
        .arg(outcome.out, outcome.err);
}

// A socket file where an endpoint was, with nobody listening on it: a holder that was killed.
bool leaveDeadEndpoint(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // Equality is refused too, because the path needs room for its terminating zero byte. The copy
    // below leaves that byte alone; it is already zero since the whole address was initialised
    // with empty braces.
    if (name.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // bind() creates the socket file, and closing the descriptor does not remove it. As listen()
    // was never called, a later connect() to the path is refused, just as with an endpoint whose
    // program has died.
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// What a peer of one's own does with the endpoint, as `echo LINE | socat - UNIX-CONNECT:PATH`:
// connects, writes the line, ends its writing and reads the answer. This process's event loop
// runs meanwhile, so that a holder here can serve it.
QByteArray askLikeSocat(const QString &path, const QByteArray &line)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty() || name.size() >= qsizetype(sizeof address.sun_path))
        return "<no such path>";
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    // Non-blocking, because the holder that has to answer lives in this same thread. A blocking
    // read() here would keep the event loop from running, and the two would wait for each other.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return "<no socket>";
    QByteArray answer;
    // A local stream connection is made as soon as the listening socket has room for it, before
    // the holder accepts it, so connect() and write() can both go first. Ending the writing side
    // gives the holder an end of input, as socat does once echo has finished.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::write(fd, line.constData(), std::size_t(line.size())) != line.size() ||
        ::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        // The texts in angle brackets can never equal a real answer such as "ok\n", so the
        // comparison in the test fails and shows at which step the exchange stopped.
        return "<not sent>";
    }
    QDeadlineTimer deadline(kWaitMs);
    // Ends at the first newline, when the holder closes the connection, or at the deadline; in the
    // last two cases a partial answer is returned. A failed read counts as "nothing yet" and is
    // tried again after a millisecond.
    while (!answer.contains('\n') && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n > 0)
            answer.append(buffer, n);
        else
            QThread::msleep(1);
    }
    ::close(fd);
    return answer;
}

} // namespace

// Qt Test calls the private slots in the order declared here and pairs a slot with the one of the
// same name ending in _data, once per row. Tests that run the program build a SwitchRig of their
// own, so rows do not depend on each other. What they do share is this process's environment,
// notably XDG_RUNTIME_DIR, which must be unset again.
class TestSwitch : public QObject
{
    Q_OBJECT

private slots:
    void actions_data();
    void actions();
    void readerGone();
    void portOptionOverStoredPort();
    void portAndSettings_data();
    void portAndSettings();
    void noPort_data();
    void noPort();
    void stateOfAPortWithoutDevice_data();
    void stateOfAPortWithoutDevice();
    void emptyStoredPort_data();
    void emptyStoredPort();
    void storeThatCannotBeUsed_data();
    void storeThatCannotBeUsed();
    void refusedSteps_data();
    void refusedSteps();
    void busyPort();
    void waitsForHeldDevice_data();
    void waitsForHeldDevice();
    void sendsThroughHolder_data();
    void sendsThroughHolder();
    void lostDevice_data();
    void lostDevice();
    void stuckDevice();
    void usageErrors_data();
    void usageErrors();
    void usageTable_data();
    void usageTable();
    void dryRunOpensNothing();
    void list_data();
    void list();
    void listWarnings_data();
    void listWarnings();
    void mayOpen_data();
    void mayOpen();
    void listShowsEndpoint_data();
    void listShowsEndpoint();
    void anotherDeviceRefused();
    void endpoint_data();
    void endpoint();
    void helpAndVersion();
    void helpMatchesManualPage();
    void simulatorSession_data();
    void simulatorSession();
    void linksNoGuiLibrary();
    void boards_data();
    void boards();
    void modbusFaults_data();
    void modbusFaults();
    void readRelays_data();
    void readRelays();
    void boardRefusals_data();
    void boardRefusals();
    void dryRunFrames_data();
    void dryRunFrames();
    void forwardedToModbusHolder_data();
    void forwardedToModbusHolder();
    void state_data();
    void state();
};

void TestSwitch::actions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");

    // A line for the default board has three bytes: 0xff, the relay number (0 for all) and 1 for
    // on or 0 for off. Switching relay 8 off is therefore ff 08 00.
    QTest::newRow("relay on") << QStringList{"1", "on"} << bytes({0xff, 1, 1});
    QTest::newRow("relay off") << QStringList{"8", "off"} << bytes({0xff, 8, 0});
    QTest::newRow("all on") << QStringList{"all", "on"} << bytes({0xff, 0, 1});
    QTest::newRow("all off") << QStringList{"all", "off"} << bytes({0xff, 0, 0});
    QTest::newRow("several, in order") << QStringList{"1", "on", "2", "on", "all", "off", "3", "ON"}
                                       << bytes({0xff, 1, 1, 0xff, 2, 1, 0xff, 0, 0, 0xff, 3, 1});
    // An option may stand between two actions without ending the list. This row also covers the
    // quiet case of actions(), where nothing at all may be printed.
    QTest::newRow("options between actions")
        << QStringList{"4", "on", "-q", "4", "off"} << bytes({0xff, 4, 1, 0xff, 4, 0});
    // The two values replace the first and the third byte, and the relay number stays between
    // them. Relay 6 with 0xFE,2 becomes fe 06 02, and with 170,0x04 it becomes aa 06 04.
    QTest::newRow("own line bytes, decimal and hexadecimal")
        << QStringList{"--on-line", "0xFE,2", "--off-line=170,0x04", "6", "on", "6", "off"}
        << bytes({0xfe, 6, 2, 0xaa, 6, 4});
    // Both limits, 0 and 255, have to pass, and the hexadecimal prefix may be written 0x or 0X.
    // Values just beyond the limits are among the refusals in usageErrors_data().
    QTest::newRow("own line bytes at the ends of a byte")
        << QStringList{"--on-line", "0,255", "--off-line=0x0,0Xff", "6", "on", "6", "off"}
        << bytes({0, 6, 255, 0, 6, 255});
}

void TestSwitch::actions()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    // Puts a real store in place, so that the comparison at the end is between two contents of one
    // file and not merely between two missing files.
    rig.store("Setari", QStringLiteral("9600,N,8,1"));
    const QByteArray storeBefore = rig.storeContents();

    const Outcome outcome = rig.run(QStringList{"--port", QString::number(kPort)} + args);
    QVERIFY2(outcome.finished && outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.err, QString());
    QCOMPARE(rig.pty.read(int(expected.size())), expected);
    // A further read has to come back empty. A line sent twice, or a stray byte behind the right
    // ones, would pass the comparison before this one and is caught here.
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
    // One report per line sent, unless asked to be quiet.
    const int lines = int(expected.size() / 3);
    if (args.contains(QStringLiteral("-q"))) {
        QCOMPARE(outcome.out, QString());
    } else {
        const QStringList shown = outcome.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(shown.size(), lines);
        // Report number i has to show the bytes of line i in hexadecimal, which checks the order
        // as well as the content. With 12 expected bytes there are 4 reports, and the second must
        // contain bytes 3 to 5. This holds for three-byte lines alone, so rows for other boards
        // belong in boards_data().
        for (int i = 0; i < lines; ++i) {
            QVERIFY2(shown[i].contains(QString::fromLatin1(expected.mid(i * 3, 3).toHex(' '))),
                     qPrintable(shown[i]));
        }
    }
    QCOMPARE(rig.storeContents(), storeBefore); // the store is only read
}

// Standard output is a pipe nobody reads any more: every line is still sent.
void TestSwitch::readerGone()
{
    SwitchRig rig;
    QVERIFY(rig.isValid());
    int ends[2];
    // The reading end is closed before the program starts, so already its first write to standard
    // output meets a pipe without a reader.
    QVERIFY(::pipe(ends) == 0);
    ::close(ends[0]);
    const int writeEnd = ends[1];
    QProcess *process = rig.prepare();
    // The modifier runs in the child after QProcess has set up the standard channels and before
    // the program is executed, so the pipe replaces the channel QProcess made. SIGPIPE goes back
    // to its default because an ignored signal is inherited across exec and would hide a program
    // that dies of it. Nothing but calls allowed after fork() may be added here.
    process->setChildProcessModifier([writeEnd] {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(writeEnd, STDOUT_FILENO);
    });
    process->start(QStringLiteral(SWITCH_BINARY), {"--port", "5", "1", "on", "2", "on"});
    const Outcome outcome = rig.finish();
    ::close(writeEnd);
    QVERIFY2(outcome.finished && outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(rig.pty.read(6), bytes({0xff, 1, 1, 0xff, 2, 1}));
}

void TestSwitch::portOptionOverStoredPort()
{
    SwitchRig rig;
    Pty stored;
    QVERIFY(rig.isValid() && stored.isValid());
    // A second pseudo-terminal stands behind the stored port, so a line that goes to the wrong
    // port is seen arriving there and not just missed at the right one.
    QVERIFY(rig.config.mapPort(6, stored.slavePath()));
    rig.store("PortS", QStringLiteral("6"));

    Outcome outcome = rig.run({"--port", "5", "2", "on"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(rig.pty.read(3), bytes({0xff, 2, 1}));
    QCOMPARE(stored.read(1, 200), QByteArray());

    // Without the option the stored port is the one.
    outcome = rig.run({"2", "off"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(stored.read(3), bytes({0xff, 2, 0}));
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
}

void TestSwitch::portAndSettings_data()
{
    QTest::addColumn<QString>("storedPort");     // null: nothing stored
    QTest::addColumn<QString>("storedSettings"); // null: nothing stored
    QTest::addColumn<QStringList>("options");
    // A pseudo-terminal keeps 8 data bits and no parity whatever it is asked, so the speed and
    // the stop bits are what shows which settings the port was opened with.
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("stopBits");

    QTest::newRow("stored port and settings") << "5"
                                              << "19200,E,7,2" << QStringList{} << int(B19200) << 2;
    // The stored text need not be a clean number: the leading blank, the fraction and the words
    // behind it are passed over and port 5 is opened. The run succeeds without --port, so a wrong
    // reading would end in an error instead.
    QTest::newRow("stored port read as the window reads it")
        << " 5.4 tail"
        << "4800,O,8,1" << QStringList{} << int(B4800) << 1;
    // With no stored settings the expected values are the defaults, 9600 baud and one stop bit. A
    // null QString marks "nothing stored" and keeps the test from writing the key at all.
    QTest::newRow("nothing stored for the settings")
        << "5" << QString() << QStringList{} << int(B9600) << 1;
    // The stored settings ask for 19200 and two stop bits, the option for 57600 and one. Both
    // visible values differ, so a mixture of the two sources would also fail.
    QTest::newRow("settings option over the stored ones")
        << "5"
        << "19200,E,7,2" << QStringList{"--settings", "57600,N,6,1"} << int(B57600) << 1;
}

// The device is kept from accepting the line until the test has seen how the port was set up:
// the pseudo-terminal gives its settings back to what they were once the program closes it.
void TestSwitch::portAndSettings()
{
    QFETCH(QString, storedPort);
    QFETCH(QString, storedSettings);
    QFETCH(QStringList, options);
    QFETCH(int, speed);
    QFETCH(int, stopBits);

    SwitchRig rig;
    QVERIFY(rig.isValid());
    if (!storedPort.isNull())
        rig.store("PortS", storedPort);
    if (!storedSettings.isNull())
        rig.store("Setari", storedSettings);

    // Fill the way to the board so that the program's first byte has to wait.
    const qint64 filled = rig.fillUntilStuck();
    QVERIFY(filled > 0);

    // No --port here unless a row brings one: the port comes from the store, which is part of what
    // the rows check. start() returns at once, so the settings can be watched while the program is
    // held up by the full device.
    rig.start(options + QStringList{"7", "on"});
    // Compares the two settings a pseudo-terminal really keeps. CSTOPB is set for two stop bits
    // and clear for one. The speed is one of the B constants, carried through the data table as an
    // int.
    const auto wanted = [&](const termios &t) {
        return cfgetospeed(&t) == speed_t(speed) && bool(t.c_cflag & CSTOPB) == (stopBits == 2);
    };
    termios seen{};
    // The settings have to be seen while the program is still waiting to write, so the search is
    // short and looks every 2 ms. A longer limit could outlast the program's own patience with a
    // device that takes nothing.
    QDeadlineTimer deadline(1500);
    bool matched = false;
    while (!deadline.hasExpired() && !matched) {
        // On Linux, asking the master end for the terminal settings gives those of the slave end,
        // the one the program opened. The test can so look at the port without opening the slave
        // itself.
        QVERIFY(::tcgetattr(rig.pty.masterHandle(), &seen) == 0);
        matched = wanted(seen);
        if (!matched)
            QThread::msleep(2);
    }
    // Whatever was seen, let the line through so that the program ends normally.
    const QByteArray arrived = rig.pty.read(int(filled) + 3, 5000);
    const Outcome outcome = rig.finish();
    QVERIFY2(
        matched,
        qPrintable(
            QStringLiteral("speed %1, cflag %2").arg(cfgetospeed(&seen)).arg(seen.c_cflag, 0, 8)));
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    // The filler and one three-byte line, no more and no less. Together with the comparison of the
    // last three bytes it shows that the wait neither lost nor repeated anything.
    QCOMPARE(arrived.size(), filled + 3);
    QCOMPARE(arrived.right(3), bytes({0xff, 7, 1}));
}

void TestSwitch::noPort_data()
{
    QTest::addColumn<QString>("storedPort"); // null: nothing stored
    QTest::addColumn<bool>("ftdiOnPty");     // an FTDI adapter that detection finds
    QTest::addColumn<int>("number");         // 0: the line is sent

    QTest::newRow("nothing stored, nothing detected") << QString() << false << 8002;
    // In this row and the next three an adapter that detection would find is present, and the run
    // still fails. A stored value that is unusable is an error and is not replaced by detection;
    // the last row, with nothing stored, is the one where the adapter is used.
    QTest::newRow("stored port 0") << "0" << true << 8002;
    QTest::newRow("stored text that is not a number") << "COM5" << true << 8002;
    // 70000 does not fit in 16 bits, whose largest unsigned value is 65535, and gets error 6. The
    // number 200 fits but leads to no device, and gets 8002.
    QTest::newRow("stored port beyond 16 bits") << "70000" << true << 6;
    QTest::newRow("stored port names no device") << "200" << true << 8002;
    QTest::newRow("nothing stored, the detected adapter") << QString() << true << 0;
}

void TestSwitch::noPort()
{
    QFETCH(QString, storedPort);
    QFETCH(bool, ftdiOnPty);
    QFETCH(int, number);

    SwitchRig rig;
    SysTree tree;
    QVERIFY(rig.isValid());
    if (!storedPort.isNull())
        rig.store("PortS", storedPort);
    if (ftdiOnPty)
        QVERIFY(plugFtdiAdapter(rig, tree));
    const QByteArray storeBefore = rig.storeContents();

    const Outcome outcome = rig.run({"3", "on"});
    QVERIFY(outcome.finished);
    if (number == 0) {
        QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
        // The pseudo-terminal is reachable here as ttyUSB1 alone, which the fixed scheme numbers
        // 34 (ttyUSB0 is 33). Port 34 in the report shows that the port was detected and not taken
        // from a port-map entry.
        QVERIFY2(outcome.out.contains(QStringLiteral("port 34")), qPrintable(outcome.out));
        QCOMPARE(rig.pty.read(3), bytes({0xff, 3, 1}));
    } else {
        QCOMPARE(outcome.status, 1);
        QCOMPARE(errorNumber(outcome), number);
        QCOMPARE(errorLines(outcome).size(), 1);
        if (number == 8002) // every 8002 says what to do next
            QVERIFY2(outcome.err.contains(QStringLiteral("tervalo-switch --list")),
                     qPrintable(outcome.err));
        QCOMPARE(outcome.out, QString());
        QCOMPARE(rig.pty.read(1, 200), QByteArray());
    }
    // Holds for the detected port as well: the program may use it but must not remember it in the
    // store.
    QCOMPARE(rig.storeContents(), storeBefore);
}

void TestSwitch::stateOfAPortWithoutDevice_data()
{
    QTest::addColumn<QString>("board");
    QTest::newRow("coil board") << "modbus";
    QTest::newRow("register board") << "modbus-reg";
}

// --state on a Modbus board whose port names no device: the warning says what to do next, as
// every 8002 does, and every relay is unknown.
void TestSwitch::stateOfAPortWithoutDevice()
{
    QFETCH(QString, board);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    const Outcome outcome = rig.run({"--port", "200", "--board", board, "--state"});
    QVERIFY(outcome.finished);
    // Status 3 means that the state was told but not one relay is known. The 8002 is part of a
    // warning here and does not turn the run into a failure with status 1.
    QCOMPARE(outcome.status, 3);
    QVERIFY2(outcome.err.startsWith(QLatin1String("tervalo-switch: warning: the board cannot be "
                                                  "read: 8002 ")),
             qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(QStringLiteral("tervalo-switch --list")),
             qPrintable(outcome.err));
    QVERIFY2(outcome.out.contains(QLatin1String("\nrelay 8 unknown\nrules in force: ")),
             qPrintable(outcome.out));
}

void TestSwitch::emptyStoredPort_data()
{
    QTest::addColumn<QByteArray>("content");
    // The rows give the raw file text and not a value for SwitchRig::store(), because QSettings
    // would write an empty value in a spelling of its own and the three cases would collapse into
    // one.
    QTest::newRow("nothing after the equals sign") << QByteArray("[Acces]\nPortS=\n");
    QTest::newRow("empty quotes") << QByteArray("[Acces]\nPortS=\"\"\n");
    QTest::newRow("blanks only") << QByteArray("[Acces]\nPortS=  \n");
}

void TestSwitch::emptyStoredPort()
{
    // An empty stored port is "no port", as the window reads it, even with an adapter that
    // detection would propose: the stored value wins, and it names none.
    QFETCH(QByteArray, content);
    SwitchRig rig;
    SysTree tree;
    QVERIFY(rig.isValid());
    // The adapter is what makes this test tell something: if an empty value were treated like a
    // missing one, detection would choose port 34, the line would go out and the status would be
    // 0.
    QVERIFY(plugFtdiAdapter(rig, tree));
    QFile file(rig.storePath());
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();

    const Outcome outcome = rig.run({"3", "on"});
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, 1);
    QCOMPARE(errorNumber(outcome), 8002);
    QCOMPARE(errorLines(outcome).size(), 1);
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
    QCOMPARE(rig.storeContents(), content);
}

void TestSwitch::storeThatCannotBeUsed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("named");
    // Opening a FIFO for reading blocks until somebody opens it for writing. A program that simply
    // opened its store would hang here, and the run would come back with finished false.
    QTest::newRow("FIFO") << "fifo"
                          << "a FIFO";
    QTest::newRow("folder") << "folder"
                            << "a folder";
    QTest::newRow("link loop") << "loop"
                               << "a link loop";
}

void TestSwitch::storeThatCannotBeUsed()
{
    // The store is named with what is wrong with it, as the window names it, and the defaults
    // carry on: the given port with the default settings.
    QFETCH(QString, kind);
    QFETCH(QString, named);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    const QByteArray path = QFile::encodeName(rig.storePath());
    // Each branch puts something unreadable exactly where the store should be. The link's target
    // is a relative name and is looked up in the link's own folder, so it leads to itself and
    // following it fails as a loop.
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(rig.storePath()));
    else
        QCOMPARE(::symlink("Tervalo.conf", path.constData()), 0);

    const Outcome outcome = rig.run({"--port", QString::number(kPort), "3", "on"});
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    // A numbered message together with status 0: the unusable store is announced, yet the line is
    // still sent, because --port and the default settings are enough to go on.
    QCOMPARE(errorNumber(outcome), 8030);
    QCOMPARE(errorLines(outcome).size(), 1);
    QVERIFY2(outcome.err.contains(rig.storePath()) && outcome.err.contains(named),
             qPrintable(outcome.err));
    // It says what this program does with the store: it never saves to it.
    QVERIFY2(outcome.err.contains(QLatin1String("Stored settings cannot be read: ") +
                                  rig.storePath() + QLatin1String(" is ")),
             qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(QLatin1String("only reads the stored port, settings and board "
                                                "kind, never writes them")),
             qPrintable(outcome.err));
    QVERIFY2(!outcome.err.contains(QLatin1String("saved")) &&
                 !outcome.err.contains(QLatin1String("remember")),
             qPrintable(outcome.err));
    QCOMPARE(rig.pty.read(3), bytes({0xff, 3, 1}));

    // With nothing to go on but the store, the port is then the detected one: none here.
    const Outcome none = rig.run({"3", "on"});
    QCOMPARE(none.status, 1);
    const QStringList lines = errorLines(none);
    // Without --port the same store costs the run its port. The two messages come in the order of
    // the steps: first the store that cannot be read, then the port that is missing.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("tervalo-switch: 8030 ")), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("tervalo-switch: 8002 ")), qPrintable(lines[1]));
}

void TestSwitch::refusedSteps_data()
{
    QTest::addColumn<QString>("storedPort");
    QTest::addColumn<QString>("storedSettings"); // null: nothing stored
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("numbers");

    QTest::newRow("settings option")
        << "5" << QString() << QStringList{"--settings", "9600,X,8,1"} << QList<int>{8015};
    QTest::newRow("stored settings") << "5"
                                     << "fast" << QStringList{} << QList<int>{8015};
    // Port 300 and nine data bits are both wrong. Both numbers are expected in one run, the port
    // first, so the program goes on to check the settings after the port has already been refused.
    QTest::newRow("stored port and settings, each shown")
        << "300"
        << "9600,N,9,1" << QStringList{} << QList<int>{8002, 8015};
}

// A step the port refuses is shown, every such step in order, and then nothing is opened.
void TestSwitch::refusedSteps()
{
    QFETCH(QString, storedPort);
    QFETCH(QString, storedSettings);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, numbers);

    SwitchRig rig;
    QVERIFY(rig.isValid());
    rig.store("PortS", storedPort);
    if (!storedSettings.isNull())
        rig.store("Setari", storedSettings);
    // Set up before the run, since it can count only what happens while it watches. A watch that
    // failed to start would also report 0 openings, hence the check of isValid().
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    const Outcome outcome = rig.run(options + QStringList{"1", "on"});
    QCOMPARE(outcome.status, 1);
    QList<int> shown;
    static const QRegularExpression line(QStringLiteral("^tervalo-switch: (\\d+) \\S"));
    for (const QString &text : errorLines(outcome)) {
        const auto match = line.match(text);
        // Any line without a number and a text fails the test, so an unexpected extra message
        // cannot slip by unnoticed next to the numbers being compared.
        QVERIFY2(match.hasMatch(), qPrintable(text));
        shown << match.captured(1).toInt();
    }
    QCOMPARE(shown, numbers);
    QCOMPARE(watch.openings(), 0);
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
}

void TestSwitch::busyPort()
{
    SwitchRig rig;
    QVERIFY(rig.isValid());
    // Another program holds the port, as the window does after its first action.
    auto other = std::make_unique<QSerialPort>(rig.pty.slavePath());
    // QSerialPort claims the device exclusively, so the program's own attempt to open it is
    // refused for as long as this object has it open.
    QVERIFY(other->open(QIODevice::ReadWrite));

    // The wait of one second keeps the test short. Two actions are given and a single error is
    // expected: the port is opened once for the whole command line, and failing to get it ends the
    // run.
    Outcome outcome = rig.run({"--port", "5", "--wait", "1", "1", "on", "2", "on"});
    QCOMPARE(outcome.status, 1);
    QCOMPARE(errorNumber(outcome), 8010);
    QCOMPARE(errorLines(outcome).size(), 1);
    QVERIFY2(outcome.err.contains(QStringLiteral("in use by another program")) &&
                 outcome.err.contains(rig.pty.slavePath()),
             qPrintable(outcome.err));
    QCOMPARE(rig.pty.read(1, 200), QByteArray());

    // The same command has to work as soon as the device is free. This shows that the refusal came
    // from the other holder and not from something wrong with the rig.
    other.reset();
    outcome = rig.run({"--port", "5", "1", "on"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(rig.pty.read(3), bytes({0xff, 1, 1}));
}

void TestSwitch::waitsForHeldDevice_data()
{
    QTest::addColumn<int>("waitSeconds");
    QTest::addColumn<int>("heldMs");
    QTest::addColumn<int>("status");
    QTest::newRow("released within the wait") << 5 << 700 << 0;
    // Held well beyond the wait, so that a slow start cannot make it look kept.
    QTest::newRow("held beyond the wait") << 1 << 4000 << 1;
    // With 0 the program has to give up on the first refusal. The device stays held for 3 seconds
    // so that even a slowly starting program meets it while it is taken.
    QTest::newRow("no wait") << 0 << 3000 << 1;
}

void TestSwitch::waitsForHeldDevice()
{
    QFETCH(int, waitSeconds);
    QFETCH(int, heldMs);
    QFETCH(int, status);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    // A program that is not Tervalo holds the device for a while.
    auto other = std::make_unique<QSerialPort>(rig.pty.slavePath());
    QVERIFY(other->open(QIODevice::ReadWrite));
    // Started after the device has been claimed, so the program meets a busy port at its first
    // attempt. A plain sleep follows because nothing in this process has to be served meanwhile.
    rig.start({"--port", "5", "--wait", QString::number(waitSeconds), "3", "on"});
    QThread::msleep(ulong(heldMs));
    other.reset();
    const Outcome outcome = rig.finish();
    QVERIFY2(outcome.status == status, qPrintable(describe(outcome)));
    if (status == 0) {
        QCOMPARE(rig.pty.read(3), bytes({0xff, 3, 1}));
    } else {
        QCOMPARE(errorNumber(outcome), 8010);
        QCOMPARE(rig.pty.read(1, 200), QByteArray());
    }
}

void TestSwitch::sendsThroughHolder_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<int>("failAt"); // the request the holder fails, -1 for none
    QTest::addColumn<int>("status");
    // A request names the relay and the state and then the three bytes of the line in decimal.
    // "relay 3 on 255 3 1" stands for ff 03 01.
    QTest::newRow("one line") << QStringList{"3", "on"} << QList<QByteArray>{"relay 3 on 255 3 1"}
                              << -1 << 0;
    // The bytes given on the command line travel with the request, so the holder writes those and
    // not its own: all on with 170,85 is "all on 170 0 85", where the 0 is the relay byte for all.
    QTest::newRow("own bytes") << QStringList{"--on-line", "170,85", "--off-line", "1,2",
                                              "all",       "on",     "8",          "off"}
                               << QList<QByteArray>{"all on 170 0 85", "relay 8 off 1 8 2"} << -1
                               << 0;
    // failAt counts from 0, so 1 makes the holder fail the second request. The third action must
    // not appear among the requests, since a failed line ends the run.
    QTest::newRow("the holder's failure ends the actions")
        << QStringList{"1", "on", "2", "on", "3", "on"}
        << QList<QByteArray>{"relay 1 on 255 1 1", "relay 2 on 255 2 1"} << 1 << 1;
}

void TestSwitch::sendsThroughHolder()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(int, failAt);
    QFETCH(int, status);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    // The holder in this process and the program have to agree on the folder the endpoint lies in.
    // The program gets it from environment(); this sets the same one here, before the holder is
    // made.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));
    // This process holds the device and serves it; what it is asked for is recorded.
    auto holding = std::make_unique<QSerialPort>(rig.pty.slavePath());
    // The device is claimed for the whole run, so the program cannot open it itself. A success
    // shows that the lines really went through the holder.
    QVERIFY(holding->open(QIODevice::ReadWrite));
    QList<QByteArray> asked;
    endpoint::Holder holder(rig.pty.slavePath(), [&](const endpoint::SwitchLine &line) -> Fault {
        asked << endpoint::formatRequest(line).trimmed();
        // asked already contains the current request, so size() - 1 is its index from 0. With
        // failAt at -1 the comparison never holds and every request is accepted.
        if (asked.size() - 1 == failAt)
            return RuntimeError{8018, "Port 5 (/dev/pts/x): the device was lost"};
        return std::nullopt;
    });
    QVERIFY(holder.serve());

    const Outcome outcome = rig.runServed(QStringList{"--port", "5"} + args);
    QVERIFY2(outcome.status == status, qPrintable(describe(outcome)));
    QCOMPARE(asked, requests);
    if (failAt >= 0) {
        // The number and the words come from the fault returned by the holder above, so the
        // program has to pass on the holder's own error and not replace it with a general one.
        QCOMPARE(errorNumber(outcome), 8018);
        QVERIFY(outcome.err.contains(QStringLiteral("the device was lost")));
    } else {
        QCOMPARE(outcome.err, QString());
        QCOMPARE(outcome.out.count(QLatin1Char('\n')), requests.size());
    }
    qunsetenv("XDG_RUNTIME_DIR");
}

void TestSwitch::lostDevice_data()
{
    QTest::addColumn<bool>("hungUp"); // else the port map's link is left dangling
    QTest::addColumn<int>("number");
    QTest::newRow("adapter unplugged while its device is held") << true << 8002;
    QTest::newRow("link to a device that is gone") << false << 8002;
}

void TestSwitch::lostDevice()
{
    QFETCH(bool, hungUp);
    QFETCH(int, number);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    int held = -1;
    if (hungUp) {
        // Its node goes with the master, as an unplugged adapter's does; holding the slave keeps
        // the number taken, so the kernel cannot hand the name to another program's
        // pseudo-terminal that this run would then write to.
        held = ::open(QFile::encodeName(rig.pty.slavePath()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(held >= 0);
        rig.pty.closeMaster();
    } else {
        // Points the port's entry at a path that does not exist. The entry itself is still there,
        // so the port is known but its device cannot be found.
        QVERIFY(rig.config.mapPort(kPort, rig.config.path() + QStringLiteral("/gone")));
    }
    const Outcome outcome = rig.run({"--port", "5", "1", "on"});
    if (held >= 0)
        ::close(held);
    QCOMPARE(outcome.status, 1);
    QCOMPARE(errorLines(outcome).size(), 1);
    QVERIFY2(errorNumber(outcome) == number, qPrintable(outcome.err));
    // The next step: the list of ports, and the port map where the link is mended.
    QVERIFY2(outcome.err.contains(QStringLiteral("tervalo-switch --list")) &&
                 outcome.err.contains(rig.config.portMapDir()),
             qPrintable(outcome.err));
    QCOMPARE(outcome.out, QString());
}

// A device that takes nothing more: the first line fails as the window's would, the port is
// given up, and no later line is tried.
void TestSwitch::stuckDevice()
{
    SwitchRig rig;
    QVERIFY(rig.isValid());
    const qint64 filled = rig.fillUntilStuck();
    QVERIFY(filled > 0);

    // Two actions, one error line and no report: the first line cannot be written, which gives
    // 8018, and the second must not be tried, as its own failure would add another line.
    const Outcome outcome = rig.run({"--port", "5", "1", "on", "2", "on"});
    QCOMPARE(outcome.status, 1);
    QCOMPARE(errorNumber(outcome), 8018);
    QCOMPARE(errorLines(outcome).size(), 1);
    QCOMPARE(outcome.out, QString());
    // Only the filler is waiting: none of the program's bytes got through later.
    QCOMPARE(rig.pty.read(int(filled) + 1, 1000), QByteArray(int(filled), 'x'));
}

void TestSwitch::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");

    QTest::newRow("no action") << QStringList{} << "no action";
    QTest::newRow("options only") << QStringList{"--port", "5", "-q"} << "no action";
    // The quoted fragments tie the message to the very word at fault. Relays run from 1 to 8, so
    // 0, 9 and 10 mark both sides, and 10 also shows that the word is not read by its first digit.
    QTest::newRow("relay 0") << QStringList{"0", "on"} << "'0'";
    QTest::newRow("relay 9") << QStringList{"9", "on"} << "'9'";
    QTest::newRow("relay 10") << QStringList{"10", "off"} << "'10'";
    QTest::newRow("word for a relay") << QStringList{"on", "1"} << "'on'";
    QTest::newRow("relay without state") << QStringList{"1", "on", "2"} << "'2'";
    QTest::newRow("unknown state") << QStringList{"1", "toggle"} << "toggle";
    QTest::newRow("unknown option") << QStringList{"--force", "1", "on"} << "--force";
    // A word that starts with a dash is taken as an option, so -1 is reported as one and not as a
    // relay. usageTable_data() has the counterpart in which -- comes before it.
    QTest::newRow("negative relay") << QStringList{"-1", "on"} << "-1";
    QTest::newRow("option without its value") << QStringList{"1", "on", "--port"} << "--port";
    QTest::newRow("port that is not a number")
        << QStringList{"--port", "COM5", "1", "on"} << "COM5";
    QTest::newRow("port 0") << QStringList{"--port", "0", "1", "on"} << "--port";
    QTest::newRow("port beyond 255") << QStringList{"--port", "256", "1", "on"} << "--port";
    QTest::newRow("on line beyond a byte")
        << QStringList{"--on-line", "256,1", "1", "on"} << "--on-line";
    QTest::newRow("off line below a byte")
        << QStringList{"--off-line", "255,-1", "1", "off"} << "--off-line";
    QTest::newRow("line with one byte")
        << QStringList{"--on-line", "255", "1", "on"} << "--on-line";
    // Each of these once sent a byte other than the one written, or a 0 for no number at all.
    for (const char *value : {"0x1F1,1", "12abc,1", ",1", "-0.4,1", "2.5,1", "&HFF,1", " 7,1",
                              "7 ,1", "0x,1", "1e2,1", "+1,1", "255,1,", "0x100,1", "1,256"})
        QTest::addRow("on line %s", value)
            << QStringList{"--on-line", QLatin1String(value), "1", "on"} << "--on-line";
    QTest::newRow("off line with a letter")
        << QStringList{"--off-line=255,0o", "1", "off"} << "--off-line";
    QTest::newRow("value for a flag") << QStringList{"--quiet=yes", "1", "on"} << "--quiet";
    QTest::newRow("list with an action") << QStringList{"--list", "1", "on"} << "--list";
    QTest::newRow("wait below 0") << QStringList{"--wait", "-1", "1", "on"} << "--wait";
    QTest::newRow("wait with a fraction") << QStringList{"--wait", "1.5", "1", "on"} << "--wait";
    // A day has 86400 seconds (24 x 3600), and that is the largest wait accepted; 86401 is the
    // first value beyond it.
    QTest::newRow("wait beyond a day") << QStringList{"--wait=86401", "1", "on"} << "--wait";
    QTest::newRow("wait that is no number") << QStringList{"--wait", "soon", "1", "on"} << "--wait";
    QTest::newRow("unknown board") << QStringList{"--board", "ftdi", "1", "on"} << "--board";
    // Modbus uses address 0 for broadcasts, which no board answers, and 247 is the highest address
    // of a single board. The rows here lie just outside that range, and readRelays_data() runs
    // with 247 itself.
    QTest::newRow("Modbus address 0") << QStringList{"--board=modbus:0", "1", "on"} << "--board";
    QTest::newRow("Modbus address 248")
        << QStringList{"--board", "modbus:248", "1", "on"} << "--board";
    QTest::newRow("Modbus address that is no number")
        << QStringList{"--board", "modbus:x", "1", "on"} << "--board";
    QTest::newRow("board without its value") << QStringList{"1", "on", "--board"} << "--board";
    // Own bytes belong to the ff line alone. When the contradicting board is on the command line
    // this is a usage error with status 2; when it comes from the store it is 8055 with status 1,
    // as boardRefusals_data() expects.
    QTest::newRow("own on line for an a0 board")
        << QStringList{"--board", "a0", "--on-line", "255,1", "1", "on"} << "--on-line";
    QTest::newRow("own off line for a Modbus board")
        << QStringList{"--off-line", "1,2", "--board", "modbus", "1", "off"} << "--off-line";
    QTest::newRow("read with list") << QStringList{"--list", "--read"} << "--list";
    QTest::newRow("read in a dry run")
        << QStringList{"--board", "modbus", "--dry-run", "--read"} << "--read";
}

void TestSwitch::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    // Everything is in place for a line to go out, were anything opened.
    rig.store("PortS", QString::number(kPort));
    const QByteArray storeBefore = rig.storeContents();
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    const Outcome outcome = rig.run(args);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, 2);
    QCOMPARE(outcome.out, QString());
    const QStringList lines = errorLines(outcome);
    // Exactly two lines: the fault and the pointer to --help. More would mean that the program
    // went on after the fault, or reported several faults at once.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("tervalo-switch: ")) && lines[0].contains(says),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].contains(QStringLiteral("--help")), qPrintable(lines[1]));
    // The stored port is valid and its device is free, so this count would not stay 0 if the
    // program opened the port before it had judged the whole command line.
    QCOMPARE(watch.openings(), 0);
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
    QCOMPARE(rig.storeContents(), storeBefore);
}

// Each refused command line with the exact words and status it gets: what the option parsing
// says must not change when the parsing does.
void TestSwitch::usageTable_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message"); // after "tervalo-switch: "; empty: none, status 0
    QTest::addColumn<int>("status");

    // Templates for the messages that several rows share. Each %1 takes the offending word exactly
    // as it was typed, so the rows also check that the program quotes it unchanged.
    const QString notRelay = QStringLiteral("'%1' is not a relay: give 1 to 8 or all");
    const QString badPort = QStringLiteral("--port takes a port number from 1 to 255, not '%1'");
    const QString badByte = QStringLiteral("%1: '%2' is not a byte: give 0 to 255 in decimal, or "
                                           "0x00 to 0xff");
    QTest::newRow("nothing") << QStringList{} << "no action given (for example: 3 on, all off)"
                             << 2;
    QTest::newRow("unknown option")
        << QStringList{"--force", "1", "on"} << "unknown option '--force'" << 2;
    QTest::newRow("unknown option with a value")
        << QStringList{"1", "on", "--force=yes"} << "--force takes no value" << 2;
    QTest::newRow("unknown short option")
        << QStringList{"-x", "1", "on"} << "unknown option '-x'" << 2;
    // Short options cannot be run together. Although -q exists, -qx is not split up, and the
    // message names the whole word.
    QTest::newRow("short option and an unknown one")
        << QStringList{"-qx", "1", "on"} << "unknown option '-qx'" << 2;
    QTest::newRow("negative relay") << QStringList{"-1", "on"} << "unknown option '-1'" << 2;
    // After -- a word is no longer looked at as an option. The same -1 that is an unknown option
    // in the row before is judged as a relay here, and refused as one.
    QTest::newRow("after --, a word") << QStringList{"--", "-1", "on"} << notRelay.arg("-1") << 2;
    QTest::newRow("a dash") << QStringList{"-", "on"} << notRelay.arg("-") << 2;
    QTest::newRow("missing value")
        << QStringList{"1", "on", "--port"} << "--port needs a value" << 2;
    QTest::newRow("missing board")
        << QStringList{"1", "on", "--board"} << "--board needs a value" << 2;
    QTest::newRow("value on a switch")
        << QStringList{"--quiet=yes", "1", "on"} << "--quiet takes no value" << 2;
    QTest::newRow("port word") << QStringList{"--port", "COM5", "1", "on"} << badPort.arg("COM5")
                               << 2;
    QTest::newRow("port 0") << QStringList{"--port=0", "1", "on"} << badPort.arg("0") << 2;
    QTest::newRow("port 256") << QStringList{"--port", "256", "1", "on"} << badPort.arg("256") << 2;
    // 0101 would be 101, which is inside the range, yet it is refused: the number has to be
    // written plainly, without padding, sign or hexadecimal prefix, as the following rows go on to
    // show.
    QTest::newRow("port 0101") << QStringList{"--port", "0101", "1", "on"} << badPort.arg("0101")
                               << 2;
    QTest::newRow("port in hex") << QStringList{"--port", "0x5", "1", "on"} << badPort.arg("0x5")
                                 << 2;
    QTest::newRow("port with a sign")
        << QStringList{"--port", "+5", "1", "on"} << badPort.arg("+5") << 2;
    QTest::newRow("empty port") << QStringList{"--port=", "1", "on"} << badPort.arg("") << 2;
    // A later, valid --port does not make up for a refused one. Values are judged as they are
    // given and not just the one that would win in the end.
    QTest::newRow("first of two ports refused")
        << QStringList{"--port", "0", "--port", "5", "1", "on"} << badPort.arg("0") << 2;
    // Both the port and the relay are wrong here, and the option is the one reported. The next row
    // shows the order among options: the first fault on the command line is named.
    QTest::newRow("option before relay")
        << QStringList{"--port", "0", "0", "on"} << badPort.arg("0") << 2;
    QTest::newRow("unknown option before a bad port")
        << QStringList{"--force", "--port", "0", "1", "on"} << "unknown option '--force'" << 2;
    QTest::newRow("wait") << QStringList{"--wait", "1.5", "1", "on"}
                          << "--wait takes whole seconds from 0 to 86400, not '1.5'" << 2;
    QTest::newRow("wait beyond a day")
        << QStringList{"--wait=86401", "1", "on"}
        << "--wait takes whole seconds from 0 to 86400, not '86401'" << 2;
    QTest::newRow("one byte") << QStringList{"--on-line", "255", "1", "on"}
                              << "--on-line takes two bytes, the first and the third of the "
                                 "line, as A,B (not '255')"
                              << 2;
    QTest::newRow("byte too big") << QStringList{"--on-line", "0x100,1", "1", "on"}
                                  << badByte.arg("--on-line", "0x100") << 2;
    QTest::newRow("byte with a letter")
        << QStringList{"--off-line=255,0o", "1", "off"} << badByte.arg("--off-line", "0o") << 2;
    QTest::newRow("unknown board") << QStringList{"--board", "ftdi", "1", "on"}
                                   << "--board takes a board kind, not 'ftdi' (the board kinds are "
                                      "ff[:RELAYS], a0[:RELAYS[:GAP]], modbus[:ADDRESS[:RELAYS]] "
                                      "and modbus-reg[:ADDRESS[:RELAYS]])"
                                   << 2;
    QTest::newRow("relay 0") << QStringList{"0", "on"} << notRelay.arg("0") << 2;
    QTest::newRow("relay 9") << QStringList{"1", "on", "9", "off"} << notRelay.arg("9") << 2;
    QTest::newRow("relay without state")
        << QStringList{"1", "on", "2"} << "'2' needs on or off after it" << 2;
    QTest::newRow("unknown state")
        << QStringList{"1", "toggle"} << "'1 toggle': a relay is switched on or off" << 2;
    QTest::newRow("list with an action")
        << QStringList{"--list", "1", "on"} << "--list takes no action" << 2;
    QTest::newRow("list with read")
        << QStringList{"--list", "--read"} << "--list takes no action" << 2;
    QTest::newRow("own line for a0")
        << QStringList{"--board", "a0", "--on-line", "255,1", "1", "on"}
        << "--on-line applies to an ff board only, not to --board a0" << 2;
    // Both own lines contradict the board, and the message names the one that was written first.
    // The board may follow them, so the check can be made only once the whole command line is
    // known.
    QTest::newRow("first own line named")
        << QStringList{"--off-line", "1,2", "--on-line", "1,2", "--board", "modbus", "1", "off"}
        << "--off-line applies to an ff board only, not to --board modbus" << 2;
    QTest::newRow("read in a dry run") << QStringList{"--board", "modbus", "--dry-run", "--read"}
                                       << "--read opens the port: it cannot be a dry run" << 2;
    QTest::newRow("short name with two dashes")
        << QStringList{"--q", "1", "on"} << "unknown option '--q'" << 2;
    QTest::newRow("long name with one dash")
        << QStringList{"-quiet", "1", "on"} << "unknown option '-quiet'" << 2;
    QTest::newRow("short names run together")
        << QStringList{"-qh", "1", "on"} << "unknown option '-qh'" << 2;
    QTest::newRow("endpoint with an action")
        << QStringList{"--endpoint", "3", "on"} << "--endpoint takes no action" << 2;
    QTest::newRow("action before endpoint")
        << QStringList{"all", "off", "--port", "101", "--endpoint"} << "--endpoint takes no action"
        << 2;
    QTest::newRow("endpoint with read") << QStringList{"--board", "modbus", "--endpoint", "--read"}
                                        << "--endpoint takes no action" << 2;
    QTest::newRow("endpoint with list")
        << QStringList{"--list", "--endpoint"}
        << "--list, --endpoint and --state are asked one at a time" << 2;
    const QString stateAlone =
        QStringLiteral("--state takes no action, --read or --dry-run: it only tells what is on");
    QTest::newRow("state with an action") << QStringList{"--state", "3", "on"} << stateAlone << 2;
    QTest::newRow("state with read")
        << QStringList{"--board", "modbus", "--read", "--state"} << stateAlone << 2;
    QTest::newRow("state in a dry run") << QStringList{"--dry-run", "--state"} << stateAlone << 2;
    QTest::newRow("state with list")
        << QStringList{"--state", "--list"}
        << "--list, --endpoint and --state are asked one at a time" << 2;
    QTest::newRow("state with an own line")
        << QStringList{"--state", "--on-line", "170,1"}
        << "--state sends no line: --on-line and --off-line have nothing to do" << 2;
    QTest::newRow("value on endpoint")
        << QStringList{"--endpoint=yes"} << "--endpoint takes no value" << 2;
    QTest::newRow("endpoint of port 0")
        << QStringList{"--endpoint", "--port", "0"} << badPort.arg("0") << 2;
    // Compare the row with a valid relay after --endpoint, which gets "takes no action". Here the
    // relay itself is wrong, and that fault comes first.
    QTest::newRow("endpoint with a relay that is none")
        << QStringList{"--endpoint", "9", "on"} << notRelay.arg("9") << 2;
    QTest::newRow("value on help") << QStringList{"--help=x"} << "--help takes no value" << 2;
    // --settings takes the next word as its value even if it looks like an option. -qh therefore
    // shows no help, and the fault that remains is --port at the end without a value.
    QTest::newRow("option word as a value")
        << QStringList{"--settings", "-qh", "1", "on", "--port"} << "--port needs a value" << 2;
    // Help and version win over a fault anywhere on the line, before or after them. The null
    // message marks these rows for usageTable(), which then expects status 0 and nothing on
    // standard error.
    QTest::newRow("help over a fault") << QStringList{"--force", "--help"} << QString() << 0;
    QTest::newRow("version over a fault") << QStringList{"0", "on", "--version"} << QString() << 0;
}

void TestSwitch::usageTable()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QFETCH(int, status);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    const Outcome outcome = rig.run(args);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, status);
    if (message.isEmpty()) {
        QCOMPARE(outcome.err, QString());
        QVERIFY(outcome.out.startsWith(QLatin1String("tervalo-switch")) ||
                outcome.out.startsWith(QLatin1String("Usage")));
    } else {
        // The whole of standard error is compared, line ends included, and not a fragment as in
        // usageErrors(). Changing a single word of a message has to be matched in the table.
        QCOMPARE(outcome.err, QStringLiteral("tervalo-switch: %1\nTry 'tervalo-switch --help' for "
                                             "more information.\n")
                                  .arg(message));
        QCOMPARE(outcome.out, QString());
    }
}

void TestSwitch::dryRunOpensNothing()
{
    SwitchRig rig;
    QVERIFY(rig.isValid());
    rig.store("PortS", QString::number(kPort));
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    // Only the off line gets bytes of its own, so the output mixes both kinds: 1 on keeps the
    // default ff 01 01, while all off and 8 off use 254 and 7 and become fe 00 07 and fe 08 07.
    const Outcome outcome =
        rig.run({"--dry-run", "--off-line", "254,7", "1", "on", "all", "off", "8", "off"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.out, QStringLiteral("ff 01 01\nfe 00 07\nfe 08 07\n"));
    QCOMPARE(outcome.err, QString());
    QCOMPARE(watch.openings(), 0);
    QCOMPARE(rig.pty.read(1, 200), QByteArray());

    // The watch does see the opening of a real run.
    QCOMPARE(rig.run({"1", "on"}).status, 0);
    QVERIFY(watch.openings() > 0);
}

void TestSwitch::list_data()
{
    QTest::addColumn<QStringList>("ttys");
    QTest::addColumn<QStringList>("links");    // "<port> <tty>" in the port map
    QTest::addColumn<QStringList>("byId");     // "<name> <tty>" in /dev/serial/by-id
    QTest::addColumn<QStringList>("expected"); // $DEV stands for the fixture's /dev
    QTest::addColumn<QStringList>("usbIds");   // "<tty> <idVendor> <idProduct>" in sysfs

    const QString ftdiId = QStringLiteral("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    // Columns are separated by one blank because the test squeezes the program's padding before it
    // compares. A last column, board, appears in the heading when some adapter has a board kind
    // proposed, as in the last row of this table.
    const QString header = QStringLiteral("port device by-id by-path kind");
    const QString none = QString::fromLatin1(kNoneProposed);
    QTest::newRow("nothing") << QStringList{"tty0", "ttyS0 serial8250 platform 0"} << QStringList{}
                             << QStringList{}
                             << QStringList{"no port names a serial device on this machine"}
                             << QStringList{};
    // Shows the fixed numbering: ttyS0 is 1, ttyUSB0 is 33 and ttyACM0 is 65, and later units
    // count on from there. The built-in port described with 4 is listed, while the one with 0 and
    // the plain tty1 are left out.
    QTest::newRow("every kind")
        << QStringList{"ttyUSB0 ftdi_sio usb-serial", "ttyUSB1 ch341-uart usb-serial",
                       "ttyACM0 cdc_acm usb",         "ttyS0 serial8250 platform 4",
                       "ttyS1 serial8250 platform 0", "tty1"}
        << QStringList{} << QStringList{ftdiId + " ttyUSB0", "usb-QinHeng_CH340-if00-port0 ttyUSB1"}
        << QStringList{header, "1 $DEV/ttyS0 - - built-in",
                       "33 $DEV/ttyUSB0 " + ftdiId + " - FTDI proposed",
                       "34 $DEV/ttyUSB1 usb-QinHeng_CH340-if00-port0 - other USB serial",
                       "65 $DEV/ttyACM0 - - ACM"}
        << QStringList{};
    // One device may have two numbers: ttyUSB0 appears as 5 through the port map and as 33 through
    // the fixed scheme. The proposal goes to ttyUSB1, the last FTDI adapter.
    QTest::newRow("two FTDI adapters, one in the port map")
        << QStringList{"ttyUSB0 ftdi_sio usb-serial", "ttyUSB1 ftdi_sio usb-serial"}
        << QStringList{"5 ttyUSB0"} << QStringList{}
        << QStringList{header, "5 $DEV/ttyUSB0 - - FTDI", "33 $DEV/ttyUSB0 - - FTDI",
                       "34 $DEV/ttyUSB1 - - FTDI proposed"}
        << QStringList{};
    // The proposed adapter has two numbers here as well, 5 and 34. The mark stands on one row
    // only, that of the port-map number.
    QTest::newRow("the last FTDI adapter is proposed")
        << QStringList{"ttyUSB0 ftdi_sio usb-serial", "ttyUSB1 ftdi_sio usb-serial"}
        << QStringList{"5 ttyUSB1"} << QStringList{}
        << QStringList{header, "5 $DEV/ttyUSB1 - - FTDI proposed", "33 $DEV/ttyUSB0 - - FTDI",
                       "34 $DEV/ttyUSB1 - - FTDI"}
        << QStringList{};
    QTest::newRow("simulated board in the port map")
        << QStringList{"ttyACM0 cdc_acm usb"} << QStringList{"7 $PTY"} << QStringList{}
        << QStringList{header, "7 $PTY - - other device", "65 $DEV/ttyACM0 - - ACM", none}
        << QStringList{};
    // Port 1 would be ttyS0 by the fixed scheme. The port map's entry takes the number over, so
    // there is a single row for port 1 and ttyS0 is not shown at all.
    QTest::newRow("port map entry over a built-in port's number")
        << QStringList{"ttyS0 serial8250 platform 4"} << QStringList{"1 $PTY"} << QStringList{}
        << QStringList{header, "1 $PTY - - other device", none} << QStringList{};
    // Proposed from the adapters' USB ids alone: FTDI's vendor any product, the CH340 (1a86:7523)
    // alone of its vendor's; nothing for ids that cannot be read.
    QTest::newRow("board kinds proposed by the adapters")
        << QStringList{"ttyUSB0 ftdi_sio usb-serial", "ttyUSB1 ch341-uart usb-serial",
                       "ttyUSB2 cp210x usb-serial",   "ttyUSB3 ch341-uart usb-serial",
                       "ttyUSB4 ftdi_sio usb-serial", "ttyUSB5 ch341-uart usb-serial",
                       "ttyACM0 cdc_acm usb"}
        << QStringList{"7 $PTY"} << QStringList{}
        << QStringList{header + " board",
                       "7 $PTY - - other device",
                       "33 $DEV/ttyUSB0 - - FTDI board ff",
                       "34 $DEV/ttyUSB1 - - other USB serial board a0",
                       "35 $DEV/ttyUSB2 - - other USB serial",
                       "36 $DEV/ttyUSB3 - - other USB serial",
                       "37 $DEV/ttyUSB4 - - FTDI board ff proposed",
                       "38 $DEV/ttyUSB5 - - other USB serial",
                       "65 $DEV/ttyACM0 - - ACM"}
        << QStringList{"ttyUSB0 0403 6001", "ttyUSB1 1a86 7523", "ttyUSB2 10c4 ea60",
                       "ttyUSB3 1a86 5523", "ttyUSB4 0403 6015", "ttyUSB5 1a86 zz23",
                       "ttyACM0 2341 0043"};
}

void TestSwitch::list()
{
    QFETCH(QStringList, ttys);
    QFETCH(QStringList, links);
    QFETCH(QStringList, byId);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, usbIds);

    SwitchRig rig;
    SysTree tree;
    QVERIFY(rig.isValid());
    QVERIFY(tree.build(ttys));
    for (const QString &entry : usbIds) {
        // Beside the tty's device, where a USB serial interface finds its USB device's ids.
        const QStringList parts = entry.split(u' ');
        // The folder name dev-NAME is the one that SysTree gives a tty's device, so build() has to
        // run first. The ids are written with a line end, as sysfs files have it.
        const fs::path device = tree.sys / "devices" / ("dev-" + parts[0].toStdString());
        std::ofstream(device / "idVendor") << parts[1].toStdString() << '\n';
        std::ofstream(device / "idProduct") << parts[2].toStdString() << '\n';
    }
    rig.sysRoot = QString::fromStdString(tree.sys.string());
    rig.devRoot = QString::fromStdString(tree.dev.string());
    // The rig's own port 5 goes: only the rows' entries are in the map.
    QFile::remove(rig.config.portMapDir() + QStringLiteral("/COM5"));
    // The listing shows devices by their resolved path. The temporary folder may itself lie behind
    // a symbolic link, so the expected text is built from the canonical path and not from tree.dev
    // as it is.
    const QString dev = QString::fromStdString(fs::canonical(tree.dev).string());
    const QString pty = rig.pty.slavePath();
    for (const QString &link : links) {
        const QStringList parts = link.split(u' ');
        const QString target =
            parts[1] == QLatin1String("$PTY")
                ? pty
                : QString::fromStdString((tree.dev / parts[1].toStdString()).string());
        QVERIFY(rig.config.mapPort(parts[0].toInt(), target));
    }
    const fs::path byIdDir = tree.dev / "serial" / "by-id";
    fs::create_directories(byIdDir);
    for (const QString &entry : byId) {
        const QStringList parts = entry.split(u' ');
        // Relative links, as udev makes them: from serial/by-id two levels up lead back to the
        // fixture's own /dev. An absolute /dev/ttyUSB0 would point at the machine's device.
        fs::create_symlink("../../" + parts[1].toStdString(), byIdDir / parts[0].toStdString());
    }

    const Outcome outcome = rig.run({"--list"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.err, QString());
    QStringList shown;
    for (const QString &line : outcome.out.split(u'\n', Qt::SkipEmptyParts))
        shown << line.simplified();
    QStringList wanted;
    // line is a copy of the expected entry, so the replacements leave the fetched table alone.
    // $DEV and $PTY are filled in only now, because both paths are different in each run.
    for (QString line : expected)
        wanted << line.replace(QLatin1String("$DEV"), dev).replace(QLatin1String("$PTY"), pty);
    QCOMPARE(shown, wanted);
}

void TestSwitch::anotherDeviceRefused()
{
    // The last program to serve the port's device recorded another one under its name (a
    // pseudo-terminal made since): nothing is written until the device is accepted.
    SwitchRig rig;
    QVERIFY(rig.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));
    // The QVERIFY and QCOMPARE macros return from the function when they fail. The guard still
    // unsets the variable then, so a failure here does not carry over into the tests that follow.
    auto cleanup = qScopeGuard([] { qunsetenv("XDG_RUNTIME_DIR"); });
    auto earlier = tervalo::identifyDevice(rig.pty.slavePath().toStdString());
    QVERIFY(earlier);
    // The record differs from the present device in the change time alone, by 60 seconds. The name
    // is the same, so the program can tell the two apart only by comparing the recorded identity
    // and not by the path.
    earlier->ctimeSec -= 60;
    QFile state(endpoint::stateFile(endpoint::endpointAddress(rig.pty.slavePath())));
    QVERIFY(state.open(QIODevice::WriteOnly));
    // Written by hand in the file's own format: a line with the state of the eight relays and a
    // line with the record of the device. A change to that format has to be made here too.
    state.write("state off off off off off off off off\n" +
                QByteArray::fromStdString(tervalo::deviceRecord(*earlier)) + '\n');
    state.close();

    const Outcome refused = rig.run({"--port", "5", "1", "on"});
    QCOMPARE(refused.status, 1);
    QVERIFY2(refused.err.contains(QStringLiteral("8060 Port 5 (%1): this port names another device "
                                                 "than the one Tervalo last used on it")
                                      .arg(rig.pty.slavePath())) &&
                 refused.err.contains(QStringLiteral("--accept-device")),
             qPrintable(describe(refused)));
    QCOMPARE(rig.pty.read(1, 200), QByteArray());

    // Accepting lets this one run write. It also has to renew the record, which the run after it
    // relies on when it leaves the option out.
    const Outcome accepted = rig.run({"--port", "5", "--accept-device", "1", "on"});
    QVERIFY2(accepted.status == 0, qPrintable(describe(accepted)));
    QCOMPARE(rig.pty.read(3), QByteArray("\xff\x01\x01", 3));
    // Its state file records this device now: the next call needs no acceptance.
    const Outcome next = rig.run({"--port", "5", "1", "off"});
    QVERIFY2(next.status == 0, qPrintable(describe(next)));
    // The length is given because the last byte is 0. Without it the literal would be cut at that
    // byte and the comparison would be with two bytes.
    QCOMPARE(rig.pty.read(3), QByteArray("\xff\x01\x00", 3));
}

void TestSwitch::listWarnings_data()
{
    QTest::addColumn<QString>("brltty"); // "none", "rule" (its udev rule) or "process"
    QTest::addColumn<QStringList>("expected");

    const QString stop = QStringLiteral(
        "stop it with \"sudo systemctl mask --now brltty-udev.service brltty.service\" (or remove "
        "the package brltty if no braille display is used), then plug the adapter in again");
    const QString header = QStringLiteral("port device by-id by-path kind board");
    // The CH340 gets a board kind proposed, a0, but is not proposed as the port, since that is
    // kept for FTDI adapters. This is why the row says "board a0" and the line about no adapter
    // still follows.
    const QString row = QStringLiteral("33 $DEV/ttyUSB0 - pci-0000:00:14.0-usb-0:2:1.0-port0 other "
                                       "USB serial board a0");
    const QString none = QString::fromLatin1(kNoneProposed);
    const QString taken =
        QStringLiteral("a CH340 adapter (1a86:7523) in USB socket 1-3 has no serial device");
    QTest::newRow("no brltty") << "none"
                               << QStringList{header, row, none,
                                              taken +
                                                  QStringLiteral(" (is its driver ch341 loaded?)")};
    // The two traces, a udev rule and a running process, are each enough alone and lead to the
    // same text. Both lines then change: the adapter still present gets a warning, and the one
    // without a device gets brltty as the cause instead of the question about the driver.
    for (const char *where : {"rule", "process"}) {
        QTest::newRow(where) << where
                             << QStringList{header,
                                            row +
                                                QStringLiteral(" (brltty may take this CH340 "
                                                               "adapter away; ") +
                                                stop + QLatin1Char(')'),
                                            none,
                                            taken + QStringLiteral(": brltty took it; ") + stop};
    }
}

void TestSwitch::listWarnings()
{
    QFETCH(QString, brltty);
    QFETCH(QStringList, expected);

    // A CH340 as ttyUSB0 in socket 1-2, named in by-path; another in socket 1-3 whose serial
    // device is gone (as brltty leaves it).
    SwitchRig rig;
    SysTree tree;
    QVERIFY(rig.isValid());
    QVERIFY(tree.build({QStringLiteral("ttyUSB0 ch341-uart usb-serial")}));
    const fs::path device = tree.sys / "devices" / "dev-ttyUSB0";
    std::ofstream(device / "idVendor") << "1a86\n";
    std::ofstream(device / "idProduct") << "7523\n";
    // A USB device with its ids and an interface folder but no tty below it. That is all the
    // listing has to go by when it reports an adapter that has lost its serial device.
    const fs::path taken = tree.sys / "devices" / "usb1" / "1-3";
    fs::create_directories(taken / "1-3:1.0");
    std::ofstream(taken / "idVendor") << "1a86\n";
    std::ofstream(taken / "idProduct") << "7523\n";
    fs::create_directories(tree.sys / "bus" / "usb" / "devices");
    // sysfs offers every USB device as a link in bus/usb/devices, named by its socket. The adapter
    // has no tty that could lead to it, so this folder is where it can be found.
    fs::create_directory_symlink(taken, tree.sys / "bus" / "usb" / "devices" / "1-3");
    const fs::path byPath = tree.dev / "serial" / "by-path";
    fs::create_directories(byPath);
    fs::create_symlink("../../ttyUSB0", byPath / "pci-0000:00:14.0-usb-0:2:1.0-port0");
    rig.sysRoot = QString::fromStdString(tree.sys.string());
    rig.devRoot = QString::fromStdString(tree.dev.string());
    QFile::remove(rig.config.portMapDir() + QStringLiteral("/COM5"));
    // The rules file holds nothing but an empty line, so its name and place are what count as the
    // trace, not its content.
    if (brltty == u"rule")
        std::ofstream((rig.rulesDir + QStringLiteral("/85-brltty.rules")).toStdString()) << "\n";
    // Imitates the /proc entry of a process: a folder named by a process number with the program's
    // name and a line end in comm. The number itself is arbitrary.
    if (brltty == u"process") {
        QDir().mkpath(rig.procRoot + QStringLiteral("/812"));
        std::ofstream((rig.procRoot + QStringLiteral("/812/comm")).toStdString()) << "brltty\n";
    }
    OpenWatch watch(QString::fromStdString((tree.dev / "ttyUSB0").string()));

    const Outcome outcome = rig.run({"--list"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QStringList shown;
    for (const QString &line : outcome.out.split(u'\n', Qt::SkipEmptyParts))
        shown << line.simplified();
    const QString dev = QString::fromStdString(fs::canonical(tree.dev).string());
    expected.replaceInStrings(QLatin1String("$DEV"), dev);
    QCOMPARE(shown, expected);
    // Nothing was probed.
    QCOMPARE(watch.openings(), 0);
}

void TestSwitch::mayOpen_data()
{
    // The node: owner 0, group dialout (20), as udev makes it.
    QTest::addColumn<unsigned>("uid");
    QTest::addColumn<QString>("groups");
    QTest::addColumn<unsigned>("mode");
    QTest::addColumn<bool>("expected");
    // The superuser passes whatever the mode and the groups are. The node here is open to its
    // owner alone, and the row gives root no place in group 20, so neither would explain the
    // result for another user.
    QTest::newRow("root") << 0u << "0" << 0600u << true;
    QTest::newRow("not in dialout") << 1000u << "1000" << 0660u << false;
    QTest::newRow("in dialout") << 1000u << "1000 20" << 0660u << true;
    QTest::newRow("open to all") << 1000u << "1000" << 0666u << true;
    // Switching needs both reading and writing. Mode 0640 gives the group the right to read alone,
    // so membership in group 20 does not help.
    QTest::newRow("group may only read") << 1000u << "1000 20" << 0640u << false;
    // The kernel picks one class and stops there: a member of the node's group is judged by the
    // group's bits even if others have more. Mode 0606 gives the group nothing, so user 1000 in
    // group 20 is refused although a stranger would be let in.
    QTest::newRow("others only, not the group") << 1000u << "20" << 0606u << false;
}

void TestSwitch::mayOpen()
{
    QFETCH(unsigned, uid);
    QFETCH(QString, groups);
    QFETCH(unsigned, mode);
    QFETCH(bool, expected);
    std::vector<unsigned> list;
    for (const QString &group : groups.split(u' '))
        list.push_back(group.toUInt());
    // The first two values are the node's owner and group, 0 and 20. The function gets the user
    // and the group list as arguments, so the rows do not depend on who runs the tests.
    QCOMPARE(tervalo::cli::mayOpenDevice(0, 20, mode, uid, list), expected);
}

void TestSwitch::listShowsEndpoint_data()
{
    QTest::addColumn<QString>("holder");       // "none", "own", "shared" or "gone"
    QTest::addColumn<QStringList>("expected"); // $PTY: the device, $AT: where the holder serves
    const QString header = QStringLiteral("port device by-id by-path kind");
    const QString none = QString::fromLatin1(kNoneProposed);

    QTest::newRow("nobody serves the device")
        << "none"
        << QStringList{header, "5 $PTY - - other device", "7 $PTY - - other device", none};
    // Each port that names the device says so.
    QTest::newRow("a holder in the user's runtime folder")
        << "own"
        << QStringList{header, "5 $PTY - - other device served at $AT",
                       "7 $PTY - - other device served at $AT", none};
    QTest::newRow("a service in the shared folder")
        << "shared"
        << QStringList{header, "5 $PTY - - other device served at $AT",
                       "7 $PTY - - other device served at $AT", none};
    // The socket file exists but refuses connections. The listing must therefore try the endpoint
    // and not just look for the file, or it would name a holder that is gone.
    QTest::newRow("an endpoint left behind")
        << "gone"
        << QStringList{header, "5 $PTY - - other device", "7 $PTY - - other device", none};
}

void TestSwitch::listShowsEndpoint()
{
    QFETCH(QString, holder);
    QFETCH(QStringList, expected);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    QVERIFY(rig.config.mapPort(7, rig.pty.slavePath()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));
    auto cleanup = qScopeGuard([] { qunsetenv("XDG_RUNTIME_DIR"); });
    // Made for every row, but it serves nothing until serve() is called. The rows without a holder
    // thus have the object and still no endpoint.
    endpoint::Holder served(rig.pty.slavePath(),
                            [](const endpoint::SwitchLine &) -> Fault { return std::nullopt; });
    // Both sides have to learn of the folder: the rig passes it to the program in
    // TERVALO_SHARED_DIR and the holder uses it for its endpoint. It has to be set before serve(),
    // which creates the endpoint.
    if (holder == u"shared") {
        rig.sharedDir = rig.makeSharedDir();
        QVERIFY(!rig.sharedDir.isEmpty());
        served.setSharedFolder(rig.sharedDir);
    }
    if (holder == u"own" || holder == u"shared")
        QVERIFY(served.serve());
    if (holder == u"gone")
        QVERIFY(leaveDeadEndpoint(endpoint::endpointAddress(rig.pty.slavePath())));
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    // The holder lives in this process and can answer only while its event loop runs. With run()
    // in place of this call the program would wait for an answer that never comes.
    const Outcome outcome = rig.runServed({"--list"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.err, QString());
    QStringList shown;
    for (const QString &line : outcome.out.split(u'\n', Qt::SkipEmptyParts))
        shown << line.simplified();
    expected.replaceInStrings(QLatin1String("$PTY"), rig.pty.slavePath());
    expected.replaceInStrings(QLatin1String("$AT"), served.address());
    QCOMPARE(shown, expected);
    // Asking who serves a device does not open it.
    QCOMPARE(watch.openings(), 0);
}

void TestSwitch::endpoint_data()
{
    QTest::addColumn<QString>("holder"); // "none", "own", "shared", "gone" or "open shared"
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // $PTY: the device; empty: nothing on standard error

    QTest::newRow("a holder in the user's runtime folder")
        << "own" << QStringList{"--port", "5", "--endpoint"} << 0 << QString();
    // The port may come from the store here as well. endpoint() stores port 5 for every row, so an
    // explicit --port 101 in another row also shows that the option wins.
    QTest::newRow("the stored port") << "own" << QStringList{"--endpoint"} << 0 << QString();
    QTest::newRow("a service in the shared folder")
        << "shared" << QStringList{"--endpoint", "--port", "5"} << 0 << QString();
    QTest::newRow("nobody holds the device")
        << "none" << QStringList{"--port", "5", "--endpoint"} << 1
        << "tervalo-switch: no Tervalo program holds port 5 ($PTY)\n";
    QTest::newRow("an endpoint left behind by a holder that is gone")
        << "gone" << QStringList{"--port", "5", "--endpoint"} << 1
        << "tervalo-switch: no Tervalo program holds port 5 ($PTY)\n";
    // There is a living holder in the folder, but anyone could have put a socket there. The
    // program leaves the folder out and says why, so the status is 1 although somebody serves the
    // device.
    QTest::newRow("a shared folder open to every user")
        << "open shared" << QStringList{"--port", "5", "--endpoint"} << 1
        << "tervalo-switch: no Tervalo program holds port 5 ($PTY); $SHARED is not looked in: "
           "$SHARED is open to every user\n";
    // Above 96 no port number falls back to a device of the machine's own.
    QTest::newRow("a port that names no device")
        << "own" << QStringList{"--port", "101", "--endpoint"} << 1
        << "tervalo-switch: no Tervalo program holds port 101: it names no device\n";
}

// --endpoint names the socket of the program that holds the port's device, and a line sent
// there the socat way is served by that program.
void TestSwitch::endpoint()
{
    QFETCH(QString, holder);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, error);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    rig.store("PortS", QString::number(kPort));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));
    auto cleanup = qScopeGuard([] { qunsetenv("XDG_RUNTIME_DIR"); });
    QList<QByteArray> asked;
    endpoint::Holder served(rig.pty.slavePath(), [&](const endpoint::SwitchLine &line) -> Fault {
        asked << endpoint::formatRequest(line).trimmed();
        return std::nullopt;
    });
    // Matches "shared" and "open shared" alike: both begin with a private shared folder, and only
    // the second is opened up further down.
    if (holder.endsWith(u"shared")) {
        rig.sharedDir = rig.makeSharedDir();
        QVERIFY(!rig.sharedDir.isEmpty());
        served.setSharedFolder(rig.sharedDir);
    }
    if (holder == u"gone")
        QVERIFY(leaveDeadEndpoint(endpoint::endpointAddress(rig.pty.slavePath())));
    else if (holder != u"none")
        QVERIFY(served.serve());
    // Opened to everybody after the holder has begun to serve, so the refusal under test is the
    // program's and not the holder's. chmod() is not narrowed by the umask and really sets 0777.
    if (holder == u"open shared")
        QVERIFY(::chmod(QFile::encodeName(rig.sharedDir).constData(), 0777) == 0);
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    const Outcome outcome = rig.runServed(args);
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.status == status, qPrintable(describe(outcome)));
    error.replace(QLatin1String("$PTY"), rig.pty.slavePath())
        .replace(QLatin1String("$SHARED"), rig.sharedDir);
    QCOMPARE(outcome.err, error);
    QCOMPARE(watch.openings(), 0);
    if (status != 0) {
        QCOMPARE(outcome.out, QString());
        return;
    }
    // The path and a line end, nothing else, so that a script can use the output directly as an
    // address.
    QCOMPARE(outcome.out, served.address() + u'\n');
    // The path works as printed: a line sent there is the holder's to write.
    QCOMPARE(askLikeSocat(outcome.out.trimmed(), "relay 3 on\n"), QByteArray("ok\n"));
    // The request that was sent named just the relay and the state. The bytes 255 3 1 were added
    // on the holder's side, so a peer that knows nothing about line bytes gets the usual ones.
    QCOMPARE(asked, QList<QByteArray>{"relay 3 on 255 3 1"});
}

void TestSwitch::helpAndVersion()
{
    SwitchRig rig;
    QVERIFY(rig.isValid());
    OpenWatch watch(rig.pty.slavePath());
    Outcome outcome = rig.run({"--help"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    // Standard output is checked, not standard error: help that was asked for is a result. For a
    // faulty command line the order is reversed, as usageErrors() shows.
    QVERIFY(outcome.out.startsWith(QStringLiteral("Usage: tervalo-switch [OPTION]... ACTION...")));
    QCOMPARE(outcome.err, QString());

    // Help wins over a wrong command line.
    outcome = rig.run({"9", "on", "-h"});
    QCOMPARE(outcome.status, 0);
    QVERIFY(outcome.out.startsWith(QStringLiteral("Usage: ")));

    outcome = rig.run({"--version"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.out, QStringLiteral("tervalo-switch " PROJECT_VERSION "\n"));
    QCOMPARE(outcome.err, QString());
    QCOMPARE(watch.openings(), 0);
}

// Every option the manual page describes is in --help, and no other.
void TestSwitch::helpMatchesManualPage()
{
    QFile page(QStringLiteral(MAN_SOURCE));
    QVERIFY(page.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList manual;
    // Finds the option names set between asterisks in the page's source. An entry that begins
    // *-q*, *--quiet* yields both names. Words in capitals or without a leading dash do not match.
    static const QRegularExpression term(QStringLiteral("\\*(--?[a-z][a-z-]*)\\*"));
    for (const QString &line : QString::fromUtf8(page.readAll()).split(u'\n')) {
        if (!line.startsWith(QLatin1String("*-")))
            continue; // an option's own entry starts its line
        for (const auto &match : term.globalMatch(line))
            manual << match.captured(1);
    }

    SwitchRig rig;
    QVERIFY(rig.isValid());
    const Outcome outcome = rig.run({"--help"});
    QStringList help;
    // An entry is indented by exactly two blanks. One with a short name fills groups 1 and 2, one
    // with a long name alone fills group 3, and the groups that took no part are empty and skipped
    // below. Deeper indented continuation lines do not match.
    static const QRegularExpression entry(
        QStringLiteral("^  (-[a-z]), (--[a-z-]+)|^  (--[a-z-]+)"));
    for (const QString &line : outcome.out.split(u'\n')) {
        const auto match = entry.match(line);
        for (int group = 1; group <= 3; ++group) {
            if (!match.captured(group).isEmpty())
                help << match.captured(group);
        }
    }
    // Sorting takes the order of presentation out of the comparison. Duplicates are kept, so an
    // option described twice in one place and once in the other is a difference too.
    manual.sort();
    help.sort();
    // Two empty lists would be equal. This check keeps the test from passing when a changed layout
    // makes the patterns find nothing.
    QVERIFY(!help.isEmpty());
    QCOMPARE(help, manual);
}

void TestSwitch::simulatorSession_data()
{
    QTest::addColumn<QString>("board"); // --board for both programs; null: none (ff)
    QTest::addColumn<int>("lines");     // the frames the simulator takes, reads included

    // The two runs of simulatorSession() hold four actions: 1 on, 3 on, all off and 2 on. An ff
    // board takes one line for each, all off included.
    QTest::newRow("ff") << QString() << 4;
    // An a0 board has no frame for all relays together, so the count is 2 for the first run and 8
    // + 1 for the second, 11 in total.
    QTest::newRow("a0: all off is eight frames") << "a0" << 11;
    // All off is a single write here, so there are four writes. Each of the two runs opens the
    // port and reads the board once, which makes 6.
    QTest::newRow("Modbus: a read at each opening") << "modbus" << 6;
    QTest::newRow("Modbus at address 17") << "modbus:17" << 6;
}

// A session at the simulated board of each kind, as a script would run it.
void TestSwitch::simulatorSession()
{
#ifndef RELAY_SIM
    QSKIP("the relay board simulator is not built");
#else
    QFETCH(QString, board);
    QFETCH(int, lines);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    const QStringList boardOption =
        board.isNull() ? QStringList{} : QStringList{QStringLiteral("--board"), board};
    QProcess sim;
    // The simulator enters itself as port 1 in the rig's port map, the same map the program looks
    // in. It gets the same --board option as the program, because the two have to speak the same
    // frames.
    sim.start(QStringLiteral(RELAY_SIM), QStringList{"--port-map", rig.config.portMapDir(),
                                                     "--port", "1", "--plain", "--print-device"} +
                                             boardOption);
    QVERIFY(sim.waitForStarted(kWaitMs));
    QByteArray shown;
    // Waits for the first whole line, which may arrive in pieces. Starting the program before the
    // device has been announced could find port 1 still without an entry.
    while (!shown.contains('\n') && sim.waitForReadyRead(kWaitMs))
        shown += sim.readAllStandardOutput();
    QVERIFY2(shown.startsWith("device "), shown.constData());
    rig.store("PortS", QStringLiteral("1"));

    Outcome outcome = rig.run(boardOption + QStringList{"-q", "1", "on", "3", "on"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
    outcome = rig.run(boardOption + QStringList{"-q", "all", "off", "2", "on"});
    QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));

    // Ended from here: a simulator that ends by itself after its last frame may leave that
    // frame's answer unsent.
    sim.terminate();
    // terminate() sends SIGTERM, and the simulator is expected to end with status 0 and still
    // print its summary. That output is complete only after the process has finished, so it is
    // read after this wait.
    QVERIFY(sim.waitForFinished(kWaitMs));
    shown += sim.readAllStandardOutput();
    QCOMPARE(sim.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(shown);
    // The search goes on from the last place found, so the three reports have to appear in this
    // order and not merely somewhere in the text.
    qsizetype at = 0;
    for (const char *step : {"relay 1 on", "relay 3 on", "relay 2 on"}) {
        at = text.indexOf(QLatin1String(step), at);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("no '%1' in:\n%2").arg(step, text)));
    }
    // Relays 1 and 3 were switched off by all off and relay 2 came on last, which leaves 0 1 0 0 0
    // 0 0 0. The line count comes from the data row and shows that no frame was sent twice or
    // lost.
    QVERIFY2(
        text.contains(QStringLiteral("lines %1, bad bytes 0, relays: 0 1 0 0 0 0 0 0").arg(lines)),
        qPrintable(text));
#endif
}

// Qt Core and SerialPort only: the program runs where no display library is installed.
void TestSwitch::linksNoGuiLibrary()
{
    QProcess readelf;
    // readelf -d prints the dynamic section, where NEEDED entries name the libraries the program
    // itself is linked with. Libraries those pull in for their part are not listed.
    readelf.start(QStringLiteral("readelf"), {"-d", QStringLiteral(SWITCH_BINARY)});
    if (!readelf.waitForFinished(kWaitMs) || readelf.exitCode() != 0)
        QSKIP("readelf cannot be run");
    QStringList needed;
    // Takes the file name out of the square brackets of a NEEDED line, for example
    // libQt6Core.so.6. The filters below look for a part of that name, so the version at its end
    // does not matter.
    static const QRegularExpression library(QStringLiteral("\\(NEEDED\\).*\\[(.+)\\]"));
    for (const QString &line :
         QString::fromLocal8Bit(readelf.readAllStandardOutput()).split(u'\n')) {
        if (const auto match = library.match(line); match.hasMatch())
            needed << match.captured(1);
    }
    QVERIFY2(needed.filter(QStringLiteral("libQt6Core")).size() == 1, qPrintable(needed.join(' ')));
    QVERIFY2(needed.filter(QStringLiteral("libQt6SerialPort")).size() == 1,
             qPrintable(needed.join(' ')));
    QCOMPARE(needed.filter(
                 QRegularExpression(QStringLiteral("Qt6(Gui|Widgets|Svg)|libGL|libX|wayland"))),
             QStringList());
}

void TestSwitch::boards_data()
{
    QTest::addColumn<QString>("stored"); // the window's stored board kind; null: none
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<BoardPlayer::Answer>("answer");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("coilsBefore");
    QTest::addColumn<QByteArray>("expected"); // every byte the board gets
    QTest::addColumn<int>("coilsAfter");      // -1: a board that is not read

    using A = BoardPlayer::Answer;
    // The fourth byte of an a0 frame is the sum of the first three, kept to one byte: a0 + 01 + 01
    // = a2. The -1 at the end says that the board is not read, so there is no state to compare.
    QTest::newRow("a0 relay 1 on") << QString() << QStringList{"--board", "a0", "1", "on"}
                                   << A::None << 1 << 0 << hex("a00101a2") << -1;
    QTest::newRow("a0 relay 8 off, kind in capitals")
        << QString() << QStringList{"--board", "A0", "8", "off"} << A::None << 1 << 0
        << hex("a00800a8") << -1;
    // All is spelled out as a frame for each relay, in order from 1 to 8. The byte after the relay
    // number is 01 for on, and the sums rise from a2 to a9.
    QTest::newRow("a0 all on: eight frames")
        << QString() << QStringList{"--board=a0", "all", "on"} << A::None << 1 << 0
        << hex("a00101a2 a00201a3 a00301a4 a00401a5 a00501a6 a00601a7 a00701a8 a00801a9") << -1;
    QTest::newRow("a0 all off: eight frames")
        << QString() << QStringList{"--board", "a0", "all", "off"} << A::None << 1 << 0
        << hex("a00100a1 a00200a2 a00300a3 a00400a4 a00500a5 a00600a6 a00700a7 a00800a8") << -1;
    QTest::newRow("a0 as stored") << "a0" << QStringList{"3", "on"} << A::None << 1 << 0
                                  << hex("a00301a4") << -1;
    // The option wins over the stored kind. The frame shows which one was used: ff 02 01 has three
    // bytes, while an a0 board would get four.
    QTest::newRow("ff given over a stored a0") << "a0" << QStringList{"--board", "ff", "2", "on"}
                                               << A::None << 1 << 0 << hex("ff0201") << -1;
    // Read at the opening, then written and answered.
    QTest::newRow("Modbus relay on")
        << QString() << QStringList{"--board", "modbus", "1", "on"} << A::Right << 1 << 0
        << hex("010100000008 3dcc 01050000ff00 8c3a") << 0x01;
    // Function 05 writes one coil, and coils count from 0, so relay 8 is coil 0007; the value is
    // 0000 for off and ff00 for on. The last two bytes are the CRC. Clearing the highest bit turns
    // the board's ff into 7f.
    QTest::newRow("Modbus relay off")
        << QString() << QStringList{"--board", "modbus:1", "8", "off"} << A::Right << 1 << 0xff
        << hex("010100000008 3dcc 010500070000 7c0b") << 0x7f;
    // Function 0f writes several coils at once: start 0000, count 0008, one data byte, ff. Unlike
    // on an a0 board, all relays change with a single frame.
    QTest::newRow("Modbus all on: one write of eight coils")
        << QString() << QStringList{"--board", "modbus", "all", "on"} << A::Right << 1 << 0
        << hex("010100000008 3dcc 010f00000008 01ff bed5") << 0xff;
    QTest::newRow("Modbus all off")
        << QString() << QStringList{"--board", "modbus", "all", "off"} << A::Right << 1 << 0x5a
        << hex("010100000008 3dcc 010f00000008 0100 fe95") << 0x00;
    // Address 17 is 0x11, the first byte of both frames, and the CRC changes with it. Relay 4 is
    // coil 3, so the board ends with bit 3 set, 0x08.
    QTest::newRow("Modbus at address 17 as stored")
        << "modbus:17" << QStringList{"4", "on"} << A::Right << 17 << 0
        << hex("110100000008 3f5c 11050003ff00 7eaa") << 0x08;
    // One read at the opening serves both actions. All on gives ff, and switching relay 4 off
    // clears bit 3, which leaves f7.
    QTest::newRow("Modbus at address 17, several actions")
        << QString() << QStringList{"--board", "modbus:17", "all", "on", "4", "off"} << A::Right
        << 17 << 0 << hex("110100000008 3f5c 110f00000008 01ff bfd9 110500030000 3f5a") << 0xf7;
}

void TestSwitch::boards()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, args);
    QFETCH(BoardPlayer::Answer, answer);
    QFETCH(int, address);
    QFETCH(int, coilsBefore);
    QFETCH(QByteArray, expected);
    QFETCH(int, coilsAfter);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    if (!stored.isNull())
        rig.store("Placa", stored);
    const QByteArray storeBefore = rig.storeContents();

    // Plays the board at the master end and has to be in place before the program opens the port,
    // since a Modbus board is asked at once. It answers while this thread is blocked in run().
    BoardPlayer board(rig.pty, answer, std::uint8_t(address), std::uint8_t(coilsBefore));
    const Outcome outcome = rig.run(QStringList{"--port", QString::number(kPort)} + args);
    const QByteArray received = board.stop();
    QVERIFY2(outcome.finished && outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(ownErrorLines(outcome), QStringList());
    // The whole traffic is compared, so a missing or additional frame fails as well as a wrong
    // one. Hexadecimal text makes the difference readable in the report.
    QCOMPARE(received.toHex(' '), expected.toHex(' '));
    if (coilsAfter >= 0)
        QCOMPARE(int(board.coils()), coilsAfter);
    // One report per action, with the frames that carried it.
    const QStringList shown = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    // Each action ends in on or off, so counting these words in the arguments gives the number of
    // actions. Option names such as --on-line are whole entries of their own and are not counted.
    QCOMPARE(shown.size(),
             int(args.count(QStringLiteral("on")) + args.count(QStringLiteral("off"))));
    // The last two bytes the board received have to stand in the last report. For a0 and Modbus
    // they include the check bytes, so the report has to show the frame as it was sent.
    QVERIFY2(shown.constLast().contains(QString::fromLatin1(received.right(2).toHex(' '))),
             qPrintable(outcome.out));
    QCOMPARE(rig.storeContents(), storeBefore);
}

void TestSwitch::modbusFaults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<BoardPlayer::Answer>("answer");
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("sentFirst"); // what the board gets first

    using A = BoardPlayer::Answer;
    // The read at the opening fails in the same way as the write after it, yet the write is still
    // sent: a board that cannot be read is no reason not to switch. Relay 3 is coil 0002.
    const QByteArray readThenWrite = hex("010100000008 3dcc 01050002ff00 2dfa");
    QTest::newRow("wrong CRC") << QStringList{"3", "on"} << A::WrongCrc << 8052 << readThenWrite;
    QTest::newRow("exception") << QStringList{"3", "on"} << A::Exception << 8053 << readThenWrite;
    QTest::newRow("silence") << QStringList{"3", "on"} << A::None << 8050 << readThenWrite;
    // The frames expected first are those of the row before. modbusFaults() then makes sure that
    // whatever follows them is a read, so a write for relay 4 would be noticed.
    QTest::newRow("silence, the later actions not tried")
        << QStringList{"3", "on", "4", "on"} << A::None << 8050 << readThenWrite;
    QTest::newRow("read, wrong CRC")
        << QStringList{"--read"} << A::WrongCrc << 8052 << hex("010100000008 3dcc");
    QTest::newRow("read, exception")
        << QStringList{"--read"} << A::Exception << 8053 << hex("010100000008 3dcc");
    QTest::newRow("read, silence")
        << QStringList{"--read"} << A::None << 8050 << hex("010100000008 3dcc");
}

// Each way a Modbus board fails gives its own error, once, and exit status 1; nothing after the
// failed action is sent.
void TestSwitch::modbusFaults()
{
    QFETCH(QStringList, args);
    QFETCH(BoardPlayer::Answer, answer);
    QFETCH(int, number);
    QFETCH(QByteArray, sentFirst);
    SwitchRig rig;
    QVERIFY(rig.isValid());

    // Begins with 0x81, relays 1 and 8 on. If the write for relay 3 takes effect, bit 2 is added
    // and the coils become 0x85, which is how the test tells a board that acted from one that did
    // not.
    BoardPlayer board(rig.pty, answer, 1, 0x81);
    const Outcome outcome =
        rig.run(QStringList{"--port", QString::number(kPort), "--board", "modbus"} + args);
    const QByteArray received = board.stop();
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, 1);
    QCOMPARE(outcome.out, QString());
    const QStringList lines = ownErrorLines(outcome);
    QVERIFY2(lines.size() == 1, qPrintable(outcome.err));
    QCOMPARE(errorNumber(outcome), number);
    QVERIFY2(received.startsWith(sentFirst), received.toHex(' ').constData());
    // Nothing but reads after the failure: relay 4's write never goes out.
    const QByteArray read = hex("010100000008 3dcc");
    // The rest is cut into pieces of eight bytes, the length of a read frame, and each has to be
    // that read. A trailing fragment is shorter and so does not match either. With nothing left
    // over the loop does not run.
    for (qsizetype at = sentFirst.size(); at < received.size(); at += read.size())
        QCOMPARE(received.mid(at, read.size()).toHex(' '), read.toHex(' '));
    // A board whose answer was spoilt on the way did act; the others did not.
    QCOMPARE(int(board.coils()),
             answer == BoardPlayer::Answer::WrongCrc && !args.contains("--read") ? 0x85 : 0x81);
}

void TestSwitch::readRelays_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("coils");
    QTest::addColumn<QString>("out");

    // The lowest bit is relay 1: 0x05 has bits 0 and 2 set, so relays 1 and 3 are on.
    QTest::newRow("read alone") << QStringList{"--board", "modbus", "--read"} << 1 << 0x05
                                << "relays: 1 0 1 0 0 0 0 0\n";
    // 0x85 stands for relays 1, 3 and 8. With 2 switched on and 1 off it becomes 0x86, relays 2, 3
    // and 8, so the line shows the state after the actions. -q drops the reports of the actions
    // but not the answer to --read.
    QTest::newRow("read after actions")
        << QStringList{"--board", "modbus", "-q", "2", "on", "1", "off", "--read"} << 1 << 0x85
        << "relays: 0 1 1 0 0 0 0 1\n";
    QTest::newRow("read at address 247") << QStringList{"--read", "--board", "modbus:247"} << 247
                                         << 0x80 << "relays: 0 0 0 0 0 0 0 1\n";
}

void TestSwitch::readRelays()
{
    QFETCH(QStringList, args);
    QFETCH(int, address);
    QFETCH(int, coils);
    QFETCH(QString, out);
    SwitchRig rig;
    QVERIFY(rig.isValid());

    BoardPlayer board(rig.pty, BoardPlayer::Answer::Right, std::uint8_t(address),
                      std::uint8_t(coils));
    const Outcome outcome = rig.run(QStringList{"--port", QString::number(kPort)} + args);
    board.stop();
    QVERIFY2(outcome.finished && outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(ownErrorLines(outcome), QStringList());
    QCOMPARE(outcome.out, out);
}

void TestSwitch::boardRefusals_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("number");      // the error
    // Null leaves the start of the message unchecked; the rows for absent relays give it, because
    // there the number and the first words are both part of what is expected.
    QTest::addColumn<QString>("opening"); // how its line begins (null: not looked at)
    QTest::addColumn<QString>("said");    // what its line says

    // What the board kind in force rules out: 8055. A board that cannot be read is pointed to
    // what can tell what is on.
    QTest::newRow("read of an ff board")
        << QString() << QStringList{"--read"} << 8055 << QString() << "tervalo-switch --state";
    QTest::newRow("read of an a0 board") << QString() << QStringList{"--board", "a0", "--read"}
                                         << 8055 << QString() << "tervalo-switch --state";
    QTest::newRow("read of a stored a0 board")
        << "a0" << QStringList{"--read"} << 8055 << QString() << "tervalo-switch --state";
    // The same options with the board on the command line are a usage error. Here the
    // contradiction shows only after the store has been read, hence a numbered error and status 1.
    QTest::newRow("own line bytes for a stored Modbus board")
        << "modbus" << QStringList{"--on-line", "170,1", "1", "on"} << 8055 << QString() << "";
    // A relay the board does not have: 8066, and not even the relays before it on the command
    // line are sent.
    QTest::newRow("a0:4, relay 5") << QString() << QStringList{"--board", "a0:4", "5", "on"} << 8066
                                   << "tervalo-switch: 8066 Relay "
                                   << "is absent";
    // Relay 1 exists on this board and stands first, yet nothing may go out: all actions are
    // checked against the number of relays before the port is opened.
    QTest::newRow("stored ff:1, relay 2 after relay 1")
        << "ff:1" << QStringList{"1", "on", "2", "on"} << 8066 << "tervalo-switch: 8066 Relay "
        << "is absent";
    // The last number in modbus:1:4 is the count of relays. A dry run is refused for relay 8 just
    // the same, so it cannot show frames that a real run would not send.
    QTest::newRow("modbus:1:4, relay 8 in a dry run")
        << QString() << QStringList{"--board", "modbus:1:4", "--dry-run", "8", "off"} << 8066
        << "tervalo-switch: 8066 Relay "
        << "is absent";
}

// What the board in force rules out is refused before anything is opened.
void TestSwitch::boardRefusals()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, args);
    QFETCH(int, number);
    QFETCH(QString, opening);
    QFETCH(QString, said);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    if (!stored.isNull())
        rig.store("Placa", stored);
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    const Outcome outcome = rig.run(QStringList{"--port", QString::number(kPort)} + args);
    QVERIFY2(outcome.finished && outcome.status == 1, qPrintable(describe(outcome)));
    QCOMPARE(errorNumber(outcome), number);
    QCOMPARE(errorLines(outcome).size(), 1);
    if (!opening.isNull())
        QVERIFY2(outcome.err.startsWith(opening), qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(said), qPrintable(outcome.err));
    QCOMPARE(outcome.out, QString());
    QCOMPARE(watch.openings(), 0);
}

void TestSwitch::dryRunFrames_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("out");

    QTest::newRow("a0") << QString() << QStringList{"--board", "a0", "1", "on", "8", "off"}
                        << "a0 01 01 a2\na0 08 00 a8\n";
    // The frames of one action share a line and are separated by commas, and a new line begins
    // with the next action. All on is one action, so its eight frames make one line.
    QTest::newRow("a0 all on") << QString() << QStringList{"--board", "a0", "all", "on"}
                               << "a0 01 01 a2, a0 02 01 a3, a0 03 01 a4, a0 04 01 a5, "
                                  "a0 05 01 a6, a0 06 01 a7, a0 07 01 a8, a0 08 01 a9\n";
    QTest::newRow("Modbus") << QString()
                            << QStringList{"--board", "modbus", "1", "on", "all", "off"}
                            << "01 05 00 00 ff 00 8c 3a\n01 0f 00 00 00 08 01 00 fe 95\n";
    QTest::newRow("stored Modbus at address 17")
        << "modbus:17" << QStringList{"4", "on"} << "11 05 00 03 ff 00 7e aa\n";
    QTest::newRow("stored kind that is not known: ff")
        << "relay-board" << QStringList{"4", "on"} << "ff 04 01\n";
    // The count in the frame follows the board: 0004 coils, and the data byte has the four low
    // bits set, 0f. On a board of eight the same action carries 0008 and ff.
    QTest::newRow("four coils: all is one 0F of four")
        << QString() << QStringList{"--board", "modbus:1:4", "all", "on"}
        << "01 0f 00 00 00 04 01 0f 7e 92\n";
    QTest::newRow("stored a0 board of two: all is two frames")
        << "a0:2" << QStringList{"all", "off"} << "a0 01 00 a1, a0 02 00 a2\n";
    // Function 06 writes one register. The register is the relay number itself, 0002 for relay 2,
    // not one less as with coils, and the value is 0100 for on and 0200 for off. All needs one
    // write per relay, so the board of two gets two frames.
    QTest::newRow("register board: relay 2 on, all off a write per relay")
        << QString() << QStringList{"--board", "modbus-reg:1:2", "2", "on", "all", "off"}
        << "01 06 00 02 01 00 29 9a\n01 06 00 01 02 00 d9 6a, 01 06 00 02 02 00 29 6a\n";
}

void TestSwitch::dryRunFrames()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    if (!stored.isNull())
        rig.store("Placa", stored);
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    const Outcome outcome =
        rig.run(QStringList{"--port", QString::number(kPort), "--dry-run"} + args);
    QVERIFY2(outcome.finished && outcome.status == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.out, out);
    if (stored == QLatin1String("relay-board")) {
        // Named once, and the run goes on with an ff board.
        QCOMPARE(errorLines(outcome).size(), 1);
        QVERIFY2(outcome.err.startsWith(QStringLiteral("tervalo-switch: warning: ")) &&
                     outcome.err.contains(QStringLiteral("\"relay-board\"")),
                 qPrintable(outcome.err));
    } else {
        QCOMPARE(outcome.err, QString());
    }
    QCOMPARE(watch.openings(), 0);
}

void TestSwitch::forwardedToModbusHolder_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected"); // what the board gets
    QTest::addColumn<int>("number");          // 0: every line went out

    // Just the write is expected, without the read that a direct run sends at the opening. The
    // program never opens the port here; it asks the holder, whose port is already open.
    QTest::newRow("relay on") << QStringList{"3", "on"} << hex("01050002ff00 2dfa") << 0;
    QTest::newRow("all on") << QStringList{"all", "on"} << hex("010f00000008 01ff bed5") << 0;
    // The shipped bytes, given: still a plain relay and state.
    QTest::newRow("shipped bytes given")
        << QStringList{"--on-line", "255,1", "8", "on"} << hex("01050007ff00 3dfb") << 0;
    // The bytes 170 and 1 differ from the usual 255 and 1, so the request is more than a relay and
    // a state. The holder refuses it with 8055, and the board gets nothing.
    QTest::newRow("own bytes") << QStringList{"--on-line", "170,1", "3", "on"} << QByteArray()
                               << 8055;
}

// A line sent through a program that holds a Modbus board goes out in that board's frame; its
// own bytes, meant for an ff board, are refused there.
void TestSwitch::forwardedToModbusHolder()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    QFETCH(int, number);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));

    // The least that PortSession needs from its window: a port number, settings and two
    // notifications that are ignored. The session then opens the same port 5 as the program would.
    class Panel : public PortSession::Panel
    {
    public:
        QString portNumberText() const override { return QString::number(kPort); }
        QString settingsText() const override { return QStringLiteral("9600,N,8,1"); }
        void showFault(const RuntimeError &) override {}
        void resetIndicators() override {}
    } panel;
    // Built from the rig's configuration folder and device root, so that port 5 leads to the same
    // device here as in the program. The program finds the holder by that device and not by the
    // port number.
    MSComm comm(PortMap(rig.config.path().toStdString(), rig.devRoot.toStdString()));
    PortSession session(comm, panel);
    // The board kind is set before the port is opened, and the port is opened before the player
    // starts. What the player records is thus the traffic of the forwarded lines.
    session.setBoard({board::Kind::Modbus, 1});
    session.OpenPort();
    QVERIFY(comm.PortOpen());
    BoardPlayer board(rig.pty, BoardPlayer::Answer::Right);
    endpoint::Holder holder(comm.devicePath(), [&](const endpoint::SwitchLine &line) -> Fault {
        RuntimeError failure;
        // The request goes to the session as relay, state and bytes, and the session makes the
        // board's own frame of it. If not all of it went out, the fault the session filled in
        // becomes the answer to the program.
        if (session.switchRelays(line.relay, line.on, line.bytes, 0, true, &failure).whole)
            return std::nullopt;
        return failure;
    });
    QVERIFY(holder.serve());

    const Outcome outcome = rig.runServed(QStringList{"--port", QString::number(kPort)} + args);
    // The endpoint is closed first so that no further request can come, then the port. Only then
    // is the player stopped and its record taken, when nothing can write any more.
    holder.stop();
    comm.setPortOpen(false);
    const QByteArray received = board.stop();
    qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY(outcome.finished);
    if (number == 0) {
        QVERIFY2(outcome.status == 0, qPrintable(describe(outcome)));
        QCOMPARE(ownErrorLines(outcome), QStringList());
    } else {
        QCOMPARE(outcome.status, 1);
        QCOMPARE(errorNumber(outcome), number);
    }
    QCOMPARE(received.toHex(' '), expected.toHex(' '));
}

// Makes a main() with a QCoreApplication, so the tests need no display either. The application
// object is also what gives runServed() and askLikeSocat() an event loop to run.
QTEST_GUILESS_MAIN(TestSwitch)
void TestSwitch::state_data()
{
    QTest::addColumn<QString>("board");
    // What is there to say: "holder" (this process serves the device), "file" (a call switched
    // relays 3 on and 5 off before), "board" (a Modbus board that answers), "none".
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("boardAnswers"); // a Modbus board that answers reads
    QTest::addColumn<QString>("said");      // the first line, after "port 5 (DEVICE): "
    QTest::addColumn<QString>("relays");    // relay 1 to 8
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("request"); // the read a Modbus board gets

    // These texts are regular expressions, which is why the brackets are escaped. The number of
    // the pseudo-terminal, the folder and the time differ in every run and are matched by pattern.
    const QString holder = QStringLiteral("as the Tervalo program that holds the device knows "
                                          "them \\(.*/tervalo-dev_pts_\\d+\\)");
    const QString file =
        QStringLiteral("as the last Tervalo program to hold the device told "
                       "them, at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
                       "\\(.*/tervalo-dev_pts_\\d+\\.state\\)");
    const QString none = QStringLiteral("not known: no Tervalo program holds the device, and "
                                        "none left what it told it");
    // Three, on, and five, off, are the only relays known. The other six have to be called
    // unknown: a missing piece of knowledge must not be shown as off.
    const QString told = QStringLiteral("unknown unknown on unknown off unknown unknown unknown");
    const QString unknown = QStringLiteral("unknown unknown unknown unknown unknown unknown "
                                           "unknown unknown");
    const QByteArray coils = hex("010100000008 3dcc");
    // Neither an ff nor an a0 board can be asked for its state, so both kinds share the same rows:
    // knowledge comes from a holder or from the file it left, or there is none.
    for (const char *kind : {"ff", "a0"}) {
        const QString name = QLatin1String(kind);
        QTest::newRow(qPrintable(name + " from the holder"))
            << name << "holder" << false << holder << told << 0 << QByteArray();
        QTest::newRow(qPrintable(name + " from the state file"))
            << name << "file" << false << file << told << 0 << QByteArray();
        QTest::newRow(qPrintable(name + ": nothing known"))
            << name << "none" << false << none << unknown << 3 << QByteArray();
        QTest::newRow(qPrintable(name + " from the state file of a holder that was killed"))
            << name << "killed" << false
            << file + QStringLiteral("; process 4242 wrote it while it held the device and never "
                                     "let the device go, so a line it wrote last may be missing")
            << told << 0 << QByteArray();
    }
    // A board of four relays: the others are absent, whatever the source, and "every relay
    // unknown" counts its own four.
    QTest::newRow("ff:4 from the holder")
        << "ff:4"
        << "holder" << false << holder
        << QStringLiteral("unknown unknown on unknown absent absent absent absent") << 0
        << QByteArray();
    // The status is 3 because all four relays the board has are unknown. The four absent ones do
    // not count as known, or the status would be 0.
    QTest::newRow("ff:4: nothing known")
        << "ff:4"
        << "none" << false << none
        << QStringLiteral("unknown unknown unknown unknown absent absent absent absent") << 3
        << QByteArray();
    // The board would answer here, but the expected request is empty: a holder that serves the
    // device is asked first, and the board is then left alone.
    QTest::newRow("Modbus from the holder")
        << "modbus"
        << "holder" << true << holder << told << 0 << QByteArray();
    // The player starts with 0xa5, binary 10100101. Read from the lowest bit, relays 1, 3, 6 and 8
    // are on.
    QTest::newRow("Modbus read from the board")
        << "modbus"
        << "board" << true << QStringLiteral("read from the board")
        << QStringLiteral("on off on off off on off on") << 0 << coils;
    // The request asks for 0004 coils. The same 0xa5 then gives its low half, on off on off, and
    // relays 5 to 8 are absent.
    QTest::newRow("Modbus board of 4 read from the board")
        << "modbus:1:4"
        << "board" << true << QStringLiteral("read from the board")
        << QStringLiteral("on off on off absent absent absent absent") << 0
        << hex("010100000004 3dc9");
    // A register board is read with function 03, beginning at register 0001 because its registers
    // count from 1 like the relays, and for 0008 registers.
    QTest::newRow("register board read from the board")
        << "modbus-reg"
        << "board" << true << QStringLiteral("read from the board")
        << QStringLiteral("on off on off off on off on") << 0 << hex("010300010008 15cc");
    // The call before read the board at its opening: what it left is all known.
    QTest::newRow("silent Modbus board: the state file")
        << "modbus"
        << "file" << false << file << QStringLiteral("on off on off off on off off") << 0 << coils;
    // The expected request is still the read: the board is asked, stays silent, and only then is
    // there nothing left to go by.
    QTest::newRow("silent Modbus board: nothing known")
        << "modbus"
        << "none" << false << none << unknown << 3 << coils;
    QTest::newRow("silent register board: nothing known")
        << "modbus-reg"
        << "none" << false << none << unknown << 3 << hex("010300010008 15cc");
}

// --state says what each relay is and where that comes from, for every board kind and source;
// it writes nothing, and opens no ff or a0 board.
void TestSwitch::state()
{
    QFETCH(QString, board);
    QFETCH(QString, source);
    QFETCH(bool, boardAnswers);
    QFETCH(QString, said);
    QFETCH(QString, relays);
    QFETCH(int, status);
    QFETCH(QByteArray, request);
    SwitchRig rig;
    QVERIFY(rig.isValid());
    const bool modbus = board.startsWith(QLatin1String("modbus"));
    const QStringList args{"--port", QString::number(kPort), "--board", board};
    if (source == QLatin1String("file")) {
        // The board then: relays 1, 3 and 6 on (0x25), as a Modbus board reads at the opening.
        std::optional<BoardPlayer> then;
        if (modbus)
            then.emplace(rig.pty, BoardPlayer::Answer::Right, 1, 0x25);
        // An ordinary earlier run produces the state file, so this also checks that what one run
        // leaves behind is what --state can read. On a Modbus board relay 3 is on already and
        // relay 5 is off already, so 0x25 stays as it was.
        const Outcome call = rig.run(args + QStringList{"3", "on", "5", "off"});
        QVERIFY2(call.finished && call.status == 0, qPrintable(describe(call)));
        // The bytes of that earlier run have to be taken away here, or they would be counted as
        // written by --state further down. Two lines make 6 bytes for ff and two frames make 8 for
        // a0.
        if (then)
            then->stop();
        else
            QCOMPARE(rig.pty.read(board == QLatin1String("a0") ? 8 : 6).size(),
                     board == QLatin1String("a0") ? 8 : 6);
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rig.runtimeDir()));
    const auto restore = qScopeGuard([] { qunsetenv("XDG_RUNTIME_DIR"); });
    if (source == QLatin1String("killed")) {
        // What a holder that was killed (process 4242) left while it served.
        QVERIFY(endpoint::writeStateFile(endpoint::endpointAddress(rig.pty.slavePath()),
                                         endpoint::deviceNode(rig.pty.slavePath()),
                                         {std::nullopt, std::nullopt, true, std::nullopt, false},
                                         false, std::nullopt, 4242));
    }
    // Optional, because a holder exists for some rows alone. It serves the device without opening
    // it, so the count of openings is not disturbed.
    std::optional<endpoint::Holder> holder;
    if (source == QLatin1String("holder")) {
        // This process holds the device: it knows relay 3 on and relay 5 off, and nothing else.
        holder.emplace(rig.pty.slavePath(), [](const endpoint::SwitchLine &) -> Fault {
            // Refuses every line. Telling the state must not need one, so a program that tried to
            // send something through the holder would meet this fault and the test would notice.
            return RuntimeError{8018, "not written here"};
        });
        // The number of relays comes from the same text that the program gets as --board. For ff:4
        // it is 4, and relays 5 to 8 are then told as absent and not as unknown.
        holder->setRelayCount(tervalo::board::parseBoard(board.toStdString())->relays);
        QVERIFY(holder->serve());
        // The list gives relays 1 to 5; those after its end are unknown. An empty optional is
        // "unknown", which is different from false, "off".
        holder->setKnownStates({std::nullopt, std::nullopt, true, std::nullopt, false});
    }
    std::optional<BoardPlayer> player;
    // A silent player is used as well, not just an answering one: it records the read that was
    // sent, which shows that the board was asked before the program fell back on another source.
    if (modbus) {
        player.emplace(rig.pty,
                       boardAnswers ? BoardPlayer::Answer::Right : BoardPlayer::Answer::None, 1,
                       0xa5);
    }
    // Set up after the earlier run of the "file" rows, whose opening of the device would otherwise
    // be counted here.
    OpenWatch watch(rig.pty.slavePath());
    QVERIFY(watch.isValid());

    const Outcome outcome = rig.runServed(args + QStringList{"--state"});
    const int openings = watch.openings();
    // Both ways give what arrived at the board's end during this one run: the player has recorded
    // it, and without a player the bytes are still waiting at the master.
    const QByteArray received = player ? player->stop() : rig.pty.readAvailable();
    QVERIFY2(outcome.finished && outcome.status == status, qPrintable(describe(outcome)));
    const QStringList lines = outcome.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line for the source, eight for the relays and one for the rules. Eight relay lines are
    // printed even for a board of four, which lets the loop below index them directly.
    QCOMPARE(lines.size(), 10);
    // Last, whose rules are in force: the holder's (this one keeps none), else none.
    QCOMPARE(lines[9], source == QLatin1String("holder")
                           ? QStringLiteral("rules in force: tst_switch's, the program that holds "
                                            "the device: none")
                           : QStringLiteral("rules in force: none while no Tervalo program holds "
                                            "the device; a tervalo-switch that holds it keeps the "
                                            "stored ones: none"));
    // The device path is escaped because it is plain text, while said is already a pattern. Both
    // are inserted in one call, and the anchors make the match cover the whole line.
    const QRegularExpression first(QStringLiteral("^port 5 \\(%1\\): %2$")
                                       .arg(QRegularExpression::escape(rig.pty.slavePath()), said));
    QVERIFY2(first.match(lines[0]).hasMatch(), qPrintable(lines[0]));
    QStringList states;
    for (int relay = 1; relay <= 8; ++relay) {
        const QStringList words = lines[relay].split(QLatin1Char(' '));
        // Exactly three words, such as "relay 3 on". A script can so split the line at the blanks,
        // and any addition to it would be a change for those scripts.
        QCOMPARE(words.size(), 3);
        QCOMPARE(words[0], QStringLiteral("relay"));
        QCOMPARE(words[1], QString::number(relay));
        states << words[2];
    }
    QCOMPARE(states.join(QLatin1Char(' ')), relays);
    // Nothing written: a Modbus board that was asked got a read and nothing else.
    if (modbus && source != QLatin1String("holder"))
        QCOMPARE(received.left(8).toHex(' '), request.toHex(' '));
    else
        QCOMPARE(received.toHex(' '), QByteArray());
    // An ff or a0 board has nothing to read, and with a holder there is no need to, so the device
    // must stay closed. Opening is allowed for a Modbus board that nobody holds, since that is the
    // way to read it.
    if (!modbus || source == QLatin1String("holder"))
        QCOMPARE(openings, 0);
    // A silent board is said once, as a warning; nothing else is on standard error.
    if (modbus && !boardAnswers && source != QLatin1String("holder"))
        QVERIFY2(outcome.err.startsWith(QLatin1String("tervalo-switch: warning: the board cannot "
                                                      "be read: 8050 ")),
                 qPrintable(outcome.err));
    else
        QCOMPARE(outcome.err, QString());

    // Quiet: the relay lines alone, for a script.
    if ((source == QLatin1String("file") || source == QLatin1String("none")) && !modbus) {
        // A second run on the same rig has to give the same status, so telling the state does not
        // use up or alter the file it came from.
        const Outcome quiet = rig.runServed(args + QStringList{"--state", "-q"});
        QCOMPARE(quiet.status, status);
        QCOMPARE(quiet.out, lines.mid(1, 8).join(QLatin1Char('\n')) + QLatin1Char('\n'));
    }
}

#include "tst_switch.moc"
