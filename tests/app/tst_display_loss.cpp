// SPDX-License-Identifier: MIT
// The display going away under the window on Wayland: a headless compositor of the test's own
// is started, the window is shown on it with a relay switched on (in a process of its own: this
// test binary started again with --window), and the compositor is killed. The Wayland platform
// ends the program with _exit(1), past every exit hook; relay 1 off and all off must still reach
// the board. (X11, which ends it with exit(1), is tested on the real program under Xvfb.)
#include "config_dir.h"
#include "fault_message.h"
#include "form1.h"
#include "image_box.h"
#include "process_signal.h"
#include "pseudo_terminal.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kPort = 5;
constexpr int kWaitMs = 20000;

// The window on whatever display the environment names, port 5 from the store, relay 3
// switched on; "ready" once the line went out, then the event loop (with a message box open when
// asked), until the display goes.
int runWindow(int argc, char *argv[], const QByteArray &how)
{
    QApplication app(argc, argv);
    const bool withBox = how == "--window-with-box";
    Form1 form(Form1::Platform{tervalo::PortMap::forUser(), [] { return std::uint8_t(0); }});
    form.Form_Load();
    form.show();
    if (how == "--window-edited") {
        // The off line as the operator last left it is the one sent at the end.
        form.Text4[0]->setText(QStringLiteral("170"));
        form.Text4[2]->setText(QStringLiteral("&H55"));
    }
    if (!QTest::qWaitForWindowExposed(&form, kWaitMs))
        return 3;
    QTest::mouseClick(form.Releu[2], Qt::LeftButton);
    if (withBox) {
        QTimer::singleShot(0, &form, [&form] {
            std::printf("ready\n");
            std::fflush(stdout);
            tervalo::showFaultMessage(&form, {8002, "a box nobody dismisses"});
        });
    } else {
        std::printf("ready\n");
        std::fflush(stdout);
    }
    return app.exec();
}

} // namespace

class TestDisplayLoss : public QObject
{
    Q_OBJECT
private slots:
    void waylandCompositorKilled_data();
    void waylandCompositorKilled();
};

void TestDisplayLoss::waylandCompositorKilled_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("offLines");
    QTest::newRow("window") << "--window" << QByteArray::fromHex("ff0100ff0000");
    QTest::newRow("message box open") << "--window-with-box" << QByteArray::fromHex("ff0100ff0000");
    QTest::newRow("off line edited") << "--window-edited" << QByteArray::fromHex("aa0155aa0055");
}

void TestDisplayLoss::waylandCompositorKilled()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, offLines);
    const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
    if (weston.isEmpty())
        QSKIP("weston is not installed");

    QTemporaryDir runtime;
    ConfigDir config;
    Pty pty;
    QVERIFY(runtime.isValid() && config.isValid() && pty.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(config.mapPort(kPort, pty.slavePath()));
    QFile store(config.path() + QStringLiteral("/Tervalo/Tervalo.conf"));
    QVERIFY(store.open(QIODevice::WriteOnly));
    store.write("[Acces]\nPortS=5\n");
    store.close();

    const QString socket =
        QStringLiteral("tervalo-test-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());

    QProcess compositor;
    compositor.setProcessEnvironment(env);
    compositor.setProcessChannelMode(QProcess::MergedChannels);
    compositor.start(weston, {QStringLiteral("--backend=headless-backend.so"),
                              QStringLiteral("--socket=") + socket, QStringLiteral("--idle-time=0"),
                              QStringLiteral("--no-config")});
    QVERIFY(compositor.waitForStarted());
    const QString socketPath = runtime.path() + QLatin1Char('/') + socket;
    QDeadlineTimer deadline(kWaitMs);
    while (!QFile::exists(socketPath) && !deadline.hasExpired() &&
           compositor.state() == QProcess::Running)
        QTest::qWait(50);
    if (!QFile::exists(socketPath)) {
        compositor.kill();
        compositor.waitForFinished();
        QSKIP(qPrintable(QStringLiteral("weston does not run here: ") +
                         QString::fromLocal8Bit(compositor.readAll()).right(400)));
    }

    env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    QProcess window;
    window.setProcessEnvironment(env);
    window.start(QCoreApplication::applicationFilePath(), {how});
    QVERIFY(window.waitForStarted());
    deadline = QDeadlineTimer(kWaitMs);
    while (!window.canReadLine() && window.state() == QProcess::Running && !deadline.hasExpired())
        window.waitForReadyRead(100);
    const QByteArray said = window.readLine() + window.readAllStandardError();
    if (!said.startsWith("ready") && said.contains("wayland")) {
        window.kill();
        window.waitForFinished();
        compositor.kill();
        compositor.waitForFinished();
        QSKIP(qPrintable(QStringLiteral("no Wayland platform for Qt here: ") +
                         QString::fromLocal8Bit(said).left(400)));
    }
    QVERIFY2(said.startsWith("ready"), said.constData());
    QCOMPARE(pty.read(3), QByteArray::fromHex("ff0301"));
    QTest::qWait(200); // the box, when asked for, is open by now

    // A compositor that crashes leaves its clients no word but a closed connection.
    QVERIFY(signalProcess(compositor, SIGKILL));
    compositor.waitForFinished();
    QVERIFY2(window.waitForFinished(kWaitMs), "the window did not end without its display");
    const QString err = QString::fromLocal8Bit(window.readAllStandardError());
    QCOMPARE(pty.read(6), offLines);
    QVERIFY2(window.exitStatus() == QProcess::NormalExit && window.exitCode() == 1,
             qPrintable(QStringLiteral("status %1 %2: %3")
                            .arg(window.exitStatus())
                            .arg(window.exitCode())
                            .arg(err)));
    QVERIFY2(err.contains(QStringLiteral("Wayland")), qPrintable(err));
}

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strncmp(argv[1], "--window", 8) == 0)
        return runWindow(argc, argv, argv[1]);
    QCoreApplication app(argc, argv);
    TestDisplayLoss test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_display_loss.moc"
