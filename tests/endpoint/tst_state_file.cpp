// SPDX-License-Identifier: MIT
// The state file a holder leaves beside its endpoint: its format as the sharing guide gives it,
// lines of later versions passed over, the newest of several files, and holders that start from
// what the one before them left instead of from nothing.
#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "own_runtime_dir.h"
#include "pseudo_terminal.h"
#include "state_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace tervalo;

namespace {

// A holder whose lines all go out (nothing is written anywhere: the states are what is tested).
std::unique_ptr<endpoint::Holder> holderOf(const QString &device)
{
    return std::make_unique<endpoint::Holder>(
        device, [](const endpoint::SwitchLine &) -> Fault { return std::nullopt; });
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

class TestStateFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void writtenAndRead();
    void linesOfLaterVersions_data();
    void linesOfLaterVersions();
    void newestOfSeveral();
    void holdersKeepWhatTheOnesBeforeTold();
    void servingHolderKeepsItCurrent();
    void writeFailureSaidOnce();

private:
    std::unique_ptr<OwnRuntimeDir> m_runtime;
};

void TestStateFile::init()
{
    m_runtime = std::make_unique<OwnRuntimeDir>();
    QVERIFY(m_runtime->isValid());
}

void TestStateFile::writtenAndRead()
{
    Pty pty;
    const QString address = endpoint::endpointAddress(pty.slavePath());
    const endpoint::RelayStates states{true, false, std::nullopt, true};
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    QVERIFY(endpoint::writeStateFile(address, endpoint::deviceNode(pty.slavePath()), states, false,
                                     std::nullopt));
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);

    QFile file(endpoint::stateFile(address));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 4); // three lines, each ended
    QCOMPARE(lines[0], QByteArray("state on off unknown on unknown unknown unknown unknown"));
    QCOMPARE(lines[1], endpoint::deviceNode(pty.slavePath()));
    QVERIFY2(
        QRegularExpression(QStringLiteral("^written \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\."
                                          "\\d{3}Z$"))
            .match(QString::fromLatin1(lines[2]))
            .hasMatch(),
        lines[2].constData());
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    const auto left = endpoint::readLeftStates(address, pty.slavePath());
    QVERIFY(left);
    QCOMPARE(left->states, states);
    QVERIFY(!left->read);
    QVERIFY2(left->written >= before && left->written <= after,
             qPrintable(left->written.toString(Qt::ISODateWithMs)));
    QCOMPARE(left->path, endpoint::stateFile(address));
}

void TestStateFile::linesOfLaterVersions_data()
{
    QTest::addColumn<QByteArray>("after"); // what follows the state and device lines
    QTest::addColumn<QString>("written");  // empty: no time

    QTest::newRow("written only") << QByteArray("written 2026-12-18T14:30:10.123Z\n")
                                  << "2026-12-18T14:30:10.123Z";
    QTest::newRow("lines of keys not known, around it")
        << QByteArray("identity usb 0403:6001 A10K4ZQ\nwritten 2026-12-18T14:30:10.123Z\n"
                      "relays 8\n")
        << "2026-12-18T14:30:10.123Z";
    QTest::newRow("no time") << QByteArray() << QString();
    QTest::newRow("a time cut short") << QByteArray("written 2026-12-18T14:3") << QString();
    QTest::newRow("a time that is none") << QByteArray("written yesterday\n") << QString();
}

// Lines whose keys a program does not know are passed over, so the file can grow; what a
// program cannot read of the time leaves the states believed, without a time.
void TestStateFile::linesOfLaterVersions()
{
    QFETCH(QByteArray, after);
    QFETCH(QString, written);
    Pty pty;
    const QString address = endpoint::endpointAddress(pty.slavePath());
    QVERIFY(writeText(endpoint::stateFile(address), "state off on off off off off off on read\n" +
                                                        endpoint::deviceNode(pty.slavePath()) +
                                                        '\n' + after));
    const auto left = endpoint::readLeftStates(address, pty.slavePath());
    QVERIFY(left);
    QCOMPARE(left->states,
             (endpoint::RelayStates{false, true, false, false, false, false, false, true}));
    QVERIFY(left->read);
    QCOMPARE(left->written.isValid() ? left->written.toString(Qt::ISODateWithMs) : QString(),
             written);
}

void TestStateFile::newestOfSeveral()
{
    Pty pty;
    QTemporaryDir other;
    QVERIFY(other.isValid());
    const QString own = endpoint::endpointAddress(pty.slavePath());
    const QString service =
        other.path() + QStringLiteral("/") + endpoint::endpointName(pty.slavePath());
    const QByteArray node = endpoint::deviceNode(pty.slavePath()) + '\n';
    QVERIFY(writeText(endpoint::stateFile(own), "state on on on on on on on on\n" + node +
                                                    "written 2026-12-18T14:30:10.123Z\n"));
    QVERIFY(writeText(endpoint::stateFile(service), "state off off off off off off off off\n" +
                                                        node +
                                                        "written 2026-12-18T14:30:11.000Z\n"));
    const auto newest = endpoint::newestLeftStates({own, service}, pty.slavePath());
    QVERIFY(newest);
    QCOMPARE(newest->path, endpoint::stateFile(service));
    QCOMPARE(newest->states[0], std::optional(false));
    // One without a time is older than any with one.
    QVERIFY(
        writeText(endpoint::stateFile(service), "state off off off off off off off off\n" + node));
    QCOMPARE(endpoint::newestLeftStates({own, service}, pty.slavePath())->path,
             endpoint::stateFile(own));
    QCOMPARE(endpoint::newestLeftStates({service, own}, pty.slavePath())->path,
             endpoint::stateFile(own));
}

// Short-lived holders one after the other (tervalo-switch calls): each starts from what the one
// before left, and what it switches replaces only those relays. A device node made anew is
// another device: nothing is taken over for it.
void TestStateFile::holdersKeepWhatTheOnesBeforeTold()
{
    Pty pty;
    const QString address = endpoint::endpointAddress(pty.slavePath());
    {
        auto first = holderOf(pty.slavePath());
        QVERIFY(first->serve());
        first->announce(endpoint::SwitchLine::shipped(0, false));
    }
    {
        auto second = holderOf(pty.slavePath());
        QVERIFY(second->serve());
        QCOMPARE(second->knownStates(),
                 (endpoint::RelayStates{false, false, false, false, false, false, false, false}));
        second->announce(endpoint::SwitchLine::shipped(3, true));
    }
    {
        // A window begins to serve after its own first line: what it knows wins, what it does
        // not know keeps what the file said.
        auto window = holderOf(pty.slavePath());
        QVERIFY(window->serve());
        window->setKnownStates({std::nullopt, std::nullopt, std::nullopt, std::nullopt, true});
        window->announceFailed(endpoint::SwitchLine::shipped(7, true));
        QCOMPARE(window->knownStates(), (endpoint::RelayStates{false, false, true, false, true,
                                                               false, std::nullopt, false}));
    }
    QCOMPARE(endpoint::readStateFile(address, pty.slavePath()),
             std::optional(endpoint::RelayStates{false, false, true, false, true, false,
                                                 std::nullopt, false}));

    const QByteArray node = QFile::encodeName(pty.slavePath());
    struct stat before
    {
    };
    QCOMPARE(::stat(node.constData(), &before), 0);
    QTRY_VERIFY_WITH_TIMEOUT(::chmod(node.constData(), before.st_mode & 07777) == 0 &&
                                 !endpoint::readStateFile(address, pty.slavePath()),
                             2000);
    auto renewed = holderOf(pty.slavePath());
    QVERIFY(renewed->serve());
    QCOMPARE(renewed->knownStates(), endpoint::RelayStates{});
}

// While a holder serves, the file follows what it knows and names its process: a holder that is
// killed leaves what it last knew, and that it never let the device go. Its stop writes it for
// good.
void TestStateFile::servingHolderKeepsItCurrent()
{
    Pty pty;
    const QString address = endpoint::endpointAddress(pty.slavePath());
    auto holder = holderOf(pty.slavePath());
    QVERIFY(holder->serve());
    holder->announce(endpoint::SwitchLine::shipped(3, true));
    const auto left = [&] { return endpoint::readLeftStates(address, pty.slavePath()); };
    QTRY_VERIFY_WITH_TIMEOUT(left() && left()->states[2] == std::optional(true), 3000);
    QCOMPARE(left()->servingPid, QCoreApplication::applicationPid());
    holder->announceFailed(endpoint::SwitchLine::shipped(3, false));
    QTRY_VERIFY_WITH_TIMEOUT(!left()->states[2], 3000);
    holder->announce(endpoint::SwitchLine::shipped(4, false));
    holder->stop();
    QCOMPARE(left()->servingPid, 0);
    QCOMPARE(left()->states,
             (endpoint::RelayStates{std::nullopt, std::nullopt, std::nullopt, false}));
}

void TestStateFile::writeFailureSaidOnce()
{
    // Something at the state file's name that cannot be renamed over (a folder with something
    // in it): every change's write fails, and that is said once, not at every change.
    Pty pty;
    QVERIFY(pty.isValid());
    const QString address = endpoint::endpointAddress(pty.slavePath());
    auto holder = holderOf(pty.slavePath());
    QVERIFY(holder->serve());
    const QString state = endpoint::stateFile(address);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(state), 3000);
    QVERIFY(QFile::remove(state));
    QVERIFY(QDir().mkpath(state + QStringLiteral("/kept")));
    const QRegularExpression said(QStringLiteral("^the state file cannot be written: ") +
                                  QRegularExpression::escape(state));
    QTest::ignoreMessage(QtWarningMsg, said);
    QTest::failOnWarning(said);
    // A stop writes at once: three of them, three failed writes.
    for (int relay = 1; relay <= 3; ++relay) {
        holder->announce(endpoint::SwitchLine::shipped(std::uint8_t(relay), true));
        holder->stop();
        QVERIFY(QFileInfo(state).isDir());
        if (relay < 3)
            QVERIFY(holder->serve());
    }
}

QTEST_GUILESS_MAIN(TestStateFile)
#include "tst_state_file.moc"
