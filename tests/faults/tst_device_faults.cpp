// SPDX-License-Identifier: MIT
// Faults of the device behind the port, met through the real window: an adapter pulled out
// while the port is open, a device another program holds, a device the user may not write.
#include "probe_run.h"
#include "window_rig.h"

#include <QDir>
#include <QSerialPort>
#include <QtTest>

#include <unistd.h>

using namespace tervalo;

namespace {

// CPU time the process uses over one second of its own event loop, message boxes not polled.
double cpuOverIdleSecond(MessageCatcher &messages)
{
    messages.stop();
    const double before = processCpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double used = processCpuSeconds() - before;
    messages.start();
    return used;
}

} // namespace

class TestDeviceFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void unplugWhileOpen_data();
    void unplugWhileOpen();
    void replugUnderTheSameNumber_data();
    void replugUnderTheSameNumber();
    void lostDeviceIsLetGo();
    void boardTalkingBackKeepsThePort();
    void deviceHeldByAnotherProgram();
    void devicePermission_data();
    void devicePermission();

private:
    ConfigDir m_store;
};

void TestDeviceFaults::initTestCase()
{
    // QSettings fixes the store's folder at its first use in the process.
    QVERIFY(m_store.isValid());
    m_store.exportAsUserConfig();
}

void TestDeviceFaults::init()
{
    QVERIFY(QDir(m_store.path() + QStringLiteral("/Tervalo")).removeRecursively());
}

void TestDeviceFaults::unplugWhileOpen_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("relay picture") << "relay";
    QTest::newRow("All ON") << "on";
    QTest::newRow("All OFF") << "off";
    QTest::newRow("Inchide port") << "close port";
}

void TestDeviceFaults::unplugWhileOpen()
{
    QFETCH(QString, action);
    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QTest::mouseClick(rig.form().Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty().read(3), line(0xff, 1, 1));
    QVERIFY(rig.form().portOpen());

    rig.unplug();
    // Nothing may poll the hung-up port in a loop; it is closed by itself, quietly.
    QVERIFY2(cpuOverIdleSecond(rig.messages) < 0.5, "the hung-up port keeps the process busy");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.form().portOpen(), 5000);
    QVERIFY(rig.messages.texts.isEmpty()); // nobody asked for anything yet

    if (action == "relay")
        QTest::mouseClick(rig.form().Releu[3], Qt::LeftButton);
    else if (action == "on")
        QTest::mouseClick(rig.form().findChild<ImageBox *>("ON"), Qt::LeftButton);
    else if (action == "off")
        QTest::mouseClick(rig.form().findChild<ImageBox *>("OFF"), Qt::LeftButton);
    else
        rig.form().findChild<QAction *>("InchidePort")->trigger();

    // The action opens the port as usual and says once that the device is missing; "Inchide
    // port" sends two lines, and each opening says it.
    const QList<int> expected = action == "close port"
                                    ? QList<int>{errc::PortUnusable, errc::PortUnusable}
                                    : QList<int>{errc::PortUnusable};
    QCOMPARE(rig.messages.numbers(), expected);
    QCOMPARE(rig.messages.titles.first(), QStringLiteral("Tervalo"));
    QVERIFY2(rig.messages.texts[0].contains("Port 5"), qPrintable(rig.messages.texts[0]));
    QVERIFY(!rig.form().portOpen());
    for (int index = 0; index < 8; ++index)
        QCOMPARE(rig.form().Tag(index), QStringLiteral("0"));
    QVERIFY2(cpuOverIdleSecond(rig.messages) < 0.5, "the process is busy after the loss");
}

void TestDeviceFaults::replugUnderTheSameNumber_data()
{
    QTest::addColumn<bool>("actionWhileGone");
    QTest::newRow("relays switched while it was gone") << true;
    QTest::newRow("nothing done while it was gone") << false;
}

void TestDeviceFaults::replugUnderTheSameNumber()
{
    QFETCH(bool, actionWhileGone);
    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QTest::mouseClick(rig.form().Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty().read(3), line(0xff, 1, 1));
    rig.unplug();
    if (actionWhileGone) {
        // Whether the port was closed by now or the write finds the device gone, the one
        // attempt to open it says that the device is missing; so does the next action.
        QTest::mouseClick(rig.form().Releu[1], Qt::LeftButton);
        QCOMPARE(rig.messages.numbers(), QList<int>{errc::PortUnusable});
        rig.messages.clear();
        QTest::mouseClick(rig.form().Releu[1], Qt::LeftButton);
        QCOMPARE(rig.messages.numbers(), QList<int>{errc::PortUnusable});
        QVERIFY(!rig.form().portOpen());
        rig.messages.clear();
    }

    rig.replug();
    if (!actionWhileGone) {
        // Whether the port was closed by now or the write finds the device gone, the line goes
        // to the device that is there now, and there is nothing to tell.
        QTest::mouseClick(rig.form().Releu[1], Qt::LeftButton);
        QCOMPARE(rig.messages.texts, QStringList());
        QCOMPARE(rig.pty().read(3), line(0xff, 2, 1));
    }
    QTest::mouseClick(rig.form().Releu[2], Qt::LeftButton);
    QCOMPARE(rig.messages.texts, QStringList());
    QVERIFY(rig.form().portOpen());
    // After the reset of a missing device relay 3 shows "0", else it was never switched: either
    // way this click switches it on.
    QCOMPARE(rig.pty().read(3), line(0xff, 3, 1));
}

void TestDeviceFaults::lostDeviceIsLetGo()
{
    // The adapter is pulled out and plugged in again under the same name while nobody acts: the
    // port on the lost device is closed by itself, so that another program can have the adapter,
    // and the next action opens it afresh without a word.
    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QTest::mouseClick(rig.form().Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty().read(3), line(0xff, 1, 1));
    if (!rig.pty().hangUp())
        QSKIP("hanging up a terminal needs root");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.form().portOpen(), 5000);
    QSerialPort other(rig.pty().slavePath());
    QVERIFY2(other.open(QIODevice::ReadWrite), qPrintable(other.errorString()));
    other.close();

    QTest::mouseClick(rig.form().Releu[4], Qt::LeftButton);
    QCOMPARE(rig.pty().read(3), line(0xff, 5, 1));
    QCOMPARE(rig.messages.texts, QStringList());
    QVERIFY(rig.form().portOpen());
}

void TestDeviceFaults::boardTalkingBackKeepsThePort()
{
    // A board that sends bytes of its own: nobody reads them, and they neither keep the process
    // busy nor count as a lost device.
    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QTest::mouseClick(rig.form().Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty().read(3), line(0xff, 1, 1));
    const QByteArray chatter(64, 'A');
    QCOMPARE(::write(rig.pty().masterHandle(), chatter.constData(), chatter.size()),
             ssize_t(chatter.size()));
    QVERIFY2(cpuOverIdleSecond(rig.messages) < 0.5, "bytes from the board keep the process busy");
    QVERIFY(rig.form().portOpen());
    QTest::mouseClick(rig.form().Releu[1], Qt::LeftButton);
    QCOMPARE(rig.pty().read(3), line(0xff, 2, 1));
    QCOMPARE(rig.messages.texts, QStringList());
}

void TestDeviceFaults::deviceHeldByAnotherProgram()
{
    WindowRig rig;
    QVERIFY(rig.isValid());
    auto other = std::make_unique<QSerialPort>(rig.pty().slavePath());
    QVERIFY(other->open(QIODevice::ReadWrite));
    rig.start();
    QTest::mouseClick(rig.form().Releu[0], Qt::LeftButton);
    QCOMPARE(rig.messages.numbers(), QList<int>{errc::DeviceBusy});
    QVERIFY2(rig.messages.texts[0].contains(rig.pty().slavePath()),
             qPrintable(rig.messages.texts[0]));
    QVERIFY(!rig.form().portOpen());
    QCOMPARE(rig.pty().read(1, 100), QByteArray());

    other.reset();
    rig.messages.clear();
    QTest::mouseClick(rig.form().Releu[0], Qt::LeftButton);
    QCOMPARE(rig.messages.texts, QStringList());
    // Nothing reached the board, so the indicator went back: this click asks for "on" again.
    QCOMPARE(rig.pty().read(3), line(0xff, 1, 1));
}

void TestDeviceFaults::devicePermission_data()
{
    QTest::addColumn<bool>("writable");
    QTest::newRow("device the user may write") << true;
    QTest::newRow("device the user may not write") << false;
}

void TestDeviceFaults::devicePermission()
{
    QFETCH(bool, writable);
    Pty pty;
    ProbeFolders folders;
    QVERIFY(pty.isValid());
    QVERIFY(folders.isValid());
    QVERIFY(folders.mapPort(WindowRig::kPort, pty.slavePath()));
    QVERIFY(ProbeFolders::setDeviceWritable(pty.slavePath(), writable));

    const ProbeOutcome outcome =
        runProbe(FAULT_PROBE, folders.mapDir(), folders.configHome(), folders.home(), 1);
    QVERIFY2(outcome.finished, qPrintable(outcome.log));
    if (writable) {
        QCOMPARE(outcome.messages, QStringList());
        QCOMPARE(pty.read(3), line(0xff, 1, 1));
        return;
    }
    QCOMPARE(outcome.messages.size(), 1);
    const QString text = outcome.messages[0];
    QVERIFY2(text.startsWith(QStringLiteral("%1 ").arg(errc::PermissionDenied)), qPrintable(text));
    QVERIFY2(text.contains(pty.slavePath()), qPrintable(text));
    QVERIFY2(!text.contains("in use"), qPrintable(text)); // not to be taken for a busy device
    QCOMPARE(pty.read(1, 100), QByteArray());
}

QTEST_MAIN(TestDeviceFaults)
#include "tst_device_faults.moc"
