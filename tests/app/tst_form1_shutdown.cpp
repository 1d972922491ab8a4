// SPDX-License-Identifier: MIT
// Closing the window, by every route: relay 1 off, all relays off, the port closed, and the
// window gone whatever failed on the way.
#include "form_rig.h"
#include "unattended_exit.h"

#include <QTemporaryFile>

#include <atomic>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

// Drives the form to its end by several routes and checks the bytes that reach the rig's
// pseudo-terminal, the state of the port and the messages shown. Each test builds its own FormRig,
// acts on the form, then reads the device. Reads consume what was sent, so bytes from earlier
// clicks are read off before the closing lines are compared. Closes by hand report failures
// through the rig's messages, while the unattended shut-down reports on standard error, which a
// capture class collects. The last test runs two shut-downs against each other from separate
// threads.
class TestFormShutdown : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initFormTests(); }
    void everyRouteSendsBothOffLines_data();
    void everyRouteSendsBothOffLines();
    void closingWithRelaysOn();
    void closingAfterEditedOffLine();
    void closingWithUnusablePort_data();
    void closingWithUnusablePort();
    void closingAfterClosePortCommand();
    void closingWithDeviceLost();
    void settingsMenuShowsWindow();
    void endOfSession_data();
    void endOfSession();
    void lastSwitchOffDuringUnattendedShutDown();
};

void TestFormShutdown::everyRouteSendsBothOffLines_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("window close") << "";
    QTest::newRow("Inchide on the menu bar") << "closeIn";
    QTest::newRow("Inchide in Meniu") << "Inchide";
}

// An empty route stands for close() itself; the others are object names of menu actions. The port
// is still closed at the start, so the shut-down has to open it before it can send anything.
void TestFormShutdown::everyRouteSendsBothOffLines()
{
    QFETCH(QString, route);
    FormRig rig;
    QVERIFY(!rig.form->portOpen());
    if (route.isEmpty())
        QVERIFY(rig.form->close());
    else
        rig.form->findChild<QAction *>(route)->trigger();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
    QVERIFY(!rig.form->isVisible());
    QVERIFY(!rig.form->portOpen());
    QVERIFY(rig.messages.seen.isEmpty());
}

void TestFormShutdown::closingWithRelaysOn()
{
    FormRig rig;
    // Releu counts from 0 and the line's second byte from 1: Releu[3] sends ff0401 and Releu[6]
    // sends ff0701.
    QTest::mouseClick(rig.form->Releu[3], Qt::LeftButton);
    QTest::mouseClick(rig.form->Releu[6], Qt::LeftButton);
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0401ff0701"));
    rig.form->close();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
    // Relays 4 and 7 were on and never switched off by name, so their tags return to 0 through the
    // all-off line.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(rig.form->Tag(i), QStringLiteral("0"));
    QVERIFY(!rig.form->portOpen());
}

void TestFormShutdown::closingAfterEditedOffLine()
{
    FormRig rig;
    // The edited fields give the first and third bytes of both lines: 170 is aa and &H55 is 55.
    // The relay number in the middle stays the form's own, 01 and then 00.
    rig.form->Text4[0]->setText("170");
    rig.form->Text4[2]->setText("&H55");
    rig.form->close();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("aa0155aa0055"));
}

void TestFormShutdown::closingWithUnusablePort_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("9: nothing behind it") << "9";
    QTest::newRow("0: no port") << "0";
    QTest::newRow("abc: no port") << "abc";
}

void TestFormShutdown::closingWithUnusablePort()
{
    // One message from each of the two openings, then the window goes.
    QFETCH(QString, port);
    FormRig rig(port);
    rig.form->close();
    QCOMPARE(rig.messages.numbers(), (QList<int>{8002, 8002}));
    QVERIFY(!rig.form->isVisible());
    // Nothing is expected here, so the wait is short.
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
}

void TestFormShutdown::closingAfterClosePortCommand()
{
    FormRig rig;
    // This command already sends both off lines. They are read before the close, so that the
    // second read proves the close opened the port again and repeated them.
    rig.form->findChild<QAction *>("InchidePort")->trigger();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
    QVERIFY(!rig.form->portOpen());
    rig.form->close();
    QCOMPARE(rig.pty.read(6), QByteArray::fromHex("ff0100ff0000"));
    QVERIFY(!rig.form->portOpen());
}

void TestFormShutdown::closingWithDeviceLost()
{
    FormRig rig;
    // The click opens the port, and reading its three bytes makes sure the line has gone out
    // before the device is taken away.
    QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty.read(3).size(), 3);
#ifdef Q_OS_WIN
    QSKIP("a COM port cannot be taken away from under the window here (Wine links it to a "
          "pseudo-terminal for the whole run)");
#else
    rig.unplug();
    rig.form->close();
    // The first line finds the device gone and its one attempt to open it again finds no device;
    // so does the second line's opening.
    QCOMPARE(rig.messages.numbers(), (QList<int>{8002, 8002}));
    QVERIFY(!rig.form->isVisible());
#endif
}

void TestFormShutdown::settingsMenuShowsWindow()
{
    FormRig rig;
    rig.form->findChild<QAction *>("Deschide")->trigger();
    QVERIFY(rig.form->isVisible());
    QVERIFY(!rig.form->isModal());
    QCOMPARE(rig.pty.read(1, 100), QByteArray());
}

namespace {

// Collects what is written to standard error while it lives.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        // Text still buffered belongs to the real standard error, so it is flushed before
        // descriptor 2 is redirected. If the temporary file does not open, the descriptor stays as
        // it was.
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        if (m_file.open())
            ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture() { restore(); }
    // Ends the capture: later output goes to the real standard error again. The rewind is needed
    // because the writes moved the offset that the duplicated descriptor shares with the file.
    QStringList lines()
    {
        restore();
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    void restore()
    {
        // A value of -1 means already restored, so the destructor does nothing after lines().
        if (m_saved < 0)
            return;
        // Flushed while descriptor 2 still points at the file, or the last buffered text would
        // miss the capture.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

void TestFormShutdown::endOfSession_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("numbers"); // of the lines on standard error
    QTest::newRow("relay on") << "5" << QByteArray::fromHex("ff0100ff0000") << QStringList();
    QTest::newRow("port that cannot be opened")
        << "200" << QByteArray() << QStringList{"8002", "8002"};
}

void TestFormShutdown::endOfSession()
{
    QFETCH(QString, port);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, numbers);
    FormRig rig(port);
    // Only the row on the rig's own port has a device that can answer a click.
    if (rig.form->Text1->currentText() == QString::number(FormRig::kPort)) {
        QTest::mouseClick(rig.form->Releu[2], Qt::LeftButton);
        QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0301"));
    }
    int ended = 0;
    // The second callable only counts, in place of ending the program, so the checks below can
    // still run.
    UnattendedExit unattended([&rig] { return rig.form->unattendedShutDown(); },
                              [&ended] { ++ended; });

    // The session manager's "die" reaches the program as this event.
    StandardErrorCapture errors;
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    QStringList seen;
    // Keeps the first word of each line, its error number.
    for (const QString &line : errors.lines())
        seen << line.section(QLatin1Char(' '), 0, 0);

    QCOMPARE(rig.pty.read(6, 200), bytes);
    QVERIFY(!rig.form->portOpen());
    QVERIFY(rig.messages.seen.isEmpty()); // nobody may be there to dismiss a box
    QCOMPARE(seen, numbers);
    QCOMPARE(ended, 1);
    // Were the program still there, a close would find the shut-down done.
    rig.form->close();
    // Unlike a close after the close-port command, this one sends nothing more.
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
    QVERIFY(rig.messages.seen.isEmpty());
}

void TestFormShutdown::lastSwitchOffDuringUnattendedShutDown()
{
    // A signal's shut-down writes its off lines while the display goes (the last switch-off on
    // the platform's own thread): whoever comes first, the board gets whole lines only, and all
    // off last.
#ifdef Q_OS_WIN
    QSKIP("the last switch-off is for the ends of Linux's display platforms");
#else
    // The outcome depends on thread timing, so the race is run repeatedly, each time with a fresh
    // rig.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        FormRig rig;
        QTest::mouseClick(rig.form->Releu[2], Qt::LeftButton);
        QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0301"));
        std::atomic<bool> go{false};
        // The thread spins until the flag is set, so that both shut-downs start as close together
        // as possible.
        std::thread ending([&go] {
            while (!go.load())
                std::this_thread::yield();
            tervalo::ExitSwitchOff::runAtExit();
        });
        {
            StandardErrorCapture errors; // a line refused once the last switch-off has begun
            go.store(true);
            QVERIFY(rig.form->unattendedShutDown());
            // Joined inside the block, so the thread has finished before the capture and the rig
            // go.
            ending.join();
        }
        // Twelve bytes leave room for two lines from each side; six, one full pair, is the least
        // accepted.
        const QByteArray received = rig.pty.read(12, 300);
        QVERIFY(received.size() >= 6);
        QCOMPARE(received.size() % 3, 0);
        QVERIFY2(received.endsWith(QByteArray::fromHex("ff0000")), received.toHex().constData());
        // Checked in steps of three: two lines mixed together, say ff ff 01, would match neither
        // allowed line even if the total length were right.
        for (qsizetype at = 0; at < received.size(); at += 3) {
            const QByteArray line = received.mid(at, 3);
            QVERIFY2(line == QByteArray::fromHex("ff0100") || line == QByteArray::fromHex("ff0000"),
                     qPrintable(QStringLiteral("round %1: %2")
                                    .arg(round)
                                    .arg(QString::fromLatin1(received.toHex(' ')))));
        }
        QVERIFY(rig.messages.seen.isEmpty());
    }
#endif
}

QTEST_MAIN(TestFormShutdown)
#include "tst_form1_shutdown.moc"
