// SPDX-License-Identifier: MIT
// The Windows branches of the store, the serial port control and the window, in process: the
// store in the user's registry, COM ports opened through the system, and the window switching
// relays on one. Run by tools/windows-tests.sh under Wine, where COM ports are links to the two
// ends of a pseudo-terminal pair: the window writes to one end and the test reads at the other.
//   TERVALO_TEST_PORT  the port written to          TERVALO_TEST_PEER  the port read at
//   TERVALO_TEST_DEAD  a port whose device is missing

#include "form1.h"
#include "image_box.h"
#include "mscomm.h"
#include "settings_store.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QTest>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

using namespace tervalo;

namespace {

// Checks, against a live registry and live COM ports, that stored settings come back unchanged and
// that the bytes written by a port or a window are the ones read at the other end. initTestCase
// opens the reading end once for the run; init then empties the store and the line before a test
// starts, so the tests share one Peer but no leftovers. The window tests go through startWindow,
// which stores the port number before it builds the window, and then compare bytes, tags and
// caught messages.
constexpr const wchar_t *kStoreKey = L"Software\\Tervalo\\Tervalo\\Acces";

// Gives 0 both for an unset variable and for one that is not a number; initTestCase takes 0 to
// mean that the port is missing.
int portFromEnvironment(const char *name)
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue(name, &ok);
    return ok ? port : 0;
}

// A value of the store as the registry holds it: type and text.
struct RawValue
{
    DWORD type = 0;
    QString text;
    bool found = false;
};

RawValue readRaw(const QString &name)
{
    RawValue value;
    wchar_t data[512] = {};
    // One character of the 512 is held back, so the last one stays zero whatever the registry
    // returns.
    DWORD size = sizeof data - sizeof(wchar_t);
    const std::wstring wname = name.toStdWString();
    // RRF_RT_ANY accepts any value type, which leaves it to the test to compare the type with
    // REG_SZ. A missing value, or one too long for the buffer, leaves `found` false.
    if (RegGetValueW(HKEY_CURRENT_USER, kStoreKey, wname.c_str(), RRF_RT_ANY, &value.type, data,
                     &size) == ERROR_SUCCESS) {
        value.found = true;
        // `size` is in bytes and includes the terminator: "5" comes back as 4 bytes, which makes
        // two characters, and section() cuts at the first NUL to leave "5".
        value.text =
            QString::fromWCharArray(data, int(size / sizeof(wchar_t))).section(QChar(0), 0, 0);
    }
    return value;
}

// Removes the whole Tervalo branch of the current user, not just kStoreKey, so anything that user
// has stored there goes too. A branch that does not exist is no error here.
void forgetStore()
{
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tervalo");
}

// The far end of the pair, as the board would read it.
class Peer
{
public:
    // A failed open does not throw; it shows in isOpen() and error(), which initTestCase checks.
    explicit Peer(int port) : m_port(QString::fromStdString(comName(port)))
    {
        m_port.open(QIODevice::ReadWrite);
    }
    bool isOpen() const { return m_port.isOpen(); }
    QString error() const { return m_port.errorString(); }
    // What arrives within the wait, at least `count` bytes if they come in time.
    QByteArray read(int count, int timeoutMs = 3000)
    {
        QByteArray data;
        // One deadline covers the whole read, so bytes that trickle in singly cannot stretch the
        // wait beyond `timeoutMs`.
        const QDeadlineTimer deadline(timeoutMs);
        while (data.size() < count && !deadline.hasExpired()) {
            // Waiting is for new data, so bytes already buffered are taken first. The wait is kept
            // at 1 ms or more because a negative timeout would wait without end.
            if (m_port.bytesAvailable() == 0)
                m_port.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            data += m_port.readAll();
        }
        return data;
    }
    // Whatever still comes within a short wait: nothing, where nothing may be sent.
    QByteArray rest() { return read(1, 300); }

private:
    QSerialPort m_port;
};

} // namespace

class TestWindowsPort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void storeKeepsText_data();
    void storeKeepsText();
    void storeGivesFallback();
    void portWritesBytes();
    void portWithoutDevice_data();
    void portWithoutDevice();
    void oneAndHalfStopBits();
    void windowSwitchesAndCloses();
    void windowOnUnusablePort();

private:
    std::unique_ptr<Form1> startWindow(const QString &port, MessageCatcher &messages);

    int m_port = 0;
    int m_peerPort = 0;
    int m_deadPort = 0;
    // Stays open from initTestCase to the end of the run, and stays null when the run is skipped
    // for want of ports.
    std::unique_ptr<Peer> m_peer;
};

void TestWindowsPort::initTestCase()
{
    m_port = portFromEnvironment("TERVALO_TEST_PORT");
    m_peerPort = portFromEnvironment("TERVALO_TEST_PEER");
    m_deadPort = portFromEnvironment("TERVALO_TEST_DEAD");
    // A skip in initTestCase makes Qt Test skip the test functions of the class as well, so none
    // of them runs with port 0.
    if (!m_port || !m_peerPort || !m_deadPort)
        QSKIP("TERVALO_TEST_PORT, TERVALO_TEST_PEER and TERVALO_TEST_DEAD name no ports");
    m_peer = std::make_unique<Peer>(m_peerPort);
    QVERIFY2(m_peer->isOpen(), qPrintable(m_peer->error()));
}

// Qt Test calls this before each test function and data row. Reading the line empty keeps late
// bytes of one test from being compared in the next.
void TestWindowsPort::init()
{
    forgetStore();
    if (m_peer)
        m_peer->rest();
}

void TestWindowsPort::cleanupTestCase()
{
    forgetStore();
}

void TestWindowsPort::storeKeepsText_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::newRow("port") << "PortS"
                          << "5";
    QTest::newRow("fraction with a comma") << "PortS"
                                           << "3,5";
    QTest::newRow("settings") << "Setari"
                              << "19200,N,8,1";
    // An empty text must come back as empty and not as the fallback, which is meant for a missing
    // value.
    QTest::newRow("empty") << "Setari"
                           << "";
    // The second letter lies outside Latin-1, so a store that went through an 8-bit conversion
    // would lose it.
    QTest::newRow("not ASCII") << "Setari" << QStringLiteral("9600,N,8,1 \u00e9\u0219");
}

void TestWindowsPort::storeKeepsText()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    const QByteArray name = key.toLatin1();
    // Writing and reading use separate temporary stores, so the result does not rest on state kept
    // inside one object.
    QVERIFY(!SettingsStore().write(name.constData(), text));
    QCOMPARE(SettingsStore().read(name.constData(), QStringLiteral("fallback")), text);
    // In the user's registry, as a text value of section "Acces".
    const RawValue raw = readRaw(key);
    QVERIFY(raw.found);
    QCOMPARE(raw.type, DWORD(REG_SZ));
    QCOMPARE(raw.text, text);
    QVERIFY2(SettingsStore().location().contains(QStringLiteral("Software\\Tervalo\\Tervalo")),
             qPrintable(SettingsStore().location()));
}

void TestWindowsPort::storeGivesFallback()
{
    // init has just removed the store, so the key is missing; the check after this one shows that
    // reading with a fallback does not create it.
    QCOMPARE(SettingsStore().read(store::kPortKey, QStringLiteral("7")), QStringLiteral("7"));
    QVERIFY(!readRaw(QStringLiteral("PortS")).found);
}

void TestWindowsPort::portWritesBytes()
{
    MSComm comm(PortMap::forUser());
    QVERIFY(!comm.setCommPort(std::int16_t(m_port)));
    QVERIFY(!comm.setSettings(QStringLiteral("9600,N,8,1")));
    QVERIFY(!comm.setInputLen(0));
    const Fault opened = comm.setPortOpen(true);
    QVERIFY2(!opened, opened ? opened->description.c_str() : "");
    QVERIFY(comm.PortOpen());
    for (const std::uint8_t byte : {255, 3, 1})
        QVERIFY(!comm.setOutput(byte));
    // Reading stops at three bytes, the length of one command line: 255, relay 3, state 1.
    QCOMPARE(m_peer->read(3), line(255, 3, 1));
    QVERIFY(!comm.setPortOpen(false));
    QVERIFY(!comm.PortOpen());
    // Closed: a byte is refused and nothing arrives.
    QVERIFY(comm.setOutput(7));
    QCOMPARE(m_peer->rest(), QByteArray());
}

void TestWindowsPort::portWithoutDevice_data()
{
    QTest::addColumn<int>("port");
    QTest::newRow("link to nothing") << m_deadPort;
    QTest::newRow("no link") << 200;
}

void TestWindowsPort::portWithoutDevice()
{
    QFETCH(int, port);
    MSComm comm(PortMap::forUser());
    QVERIFY(!comm.setCommPort(std::int16_t(port)));
    const Fault opened = comm.setPortOpen(true);
    QVERIFY(opened);
    // The text must also name the port that failed, for example "Port 200: " in the second row.
    QCOMPARE(opened->number, errc::PortUnusable);
    QVERIFY2(QString::fromStdString(opened->description)
                 .startsWith(QStringLiteral("Port %1: ").arg(port)),
             opened->description.c_str());
    QVERIFY(!comm.PortOpen());
}

void TestWindowsPort::oneAndHalfStopBits()
{
    // Only the parsing is checked, so no port has to support this stop bit setting.
    const auto settings = PortSettings::parse(QStringLiteral("9600,N,8,1.5"));
    QVERIFY(settings);
    QCOMPARE(settings->stopBits, QSerialPort::OneAndHalfStop);
}

// The port goes into the store before the window exists, so that loading can pick it up. Messages
// from loading are cleared at the end, and a test then sees just those that its own actions cause.
std::unique_ptr<Form1> TestWindowsPort::startWindow(const QString &port, MessageCatcher &messages)
{
    SettingsStore().write(store::kPortKey, port);
    Form1::Platform platform{PortMap::forUser(), [] { return std::uint8_t(0); }};
    auto form = std::make_unique<Form1>(std::move(platform));
    form->Form_Load();
    form->show();
    messages.clear();
    return form;
}

void TestWindowsPort::windowSwitchesAndCloses()
{
    MessageCatcher messages;
    auto form = startWindow(QString::number(m_port), messages);
    QCOMPARE(form->Text1->currentText(), QString::number(m_port));
    QCOMPARE(readRaw(QStringLiteral("PortS")).text, QString::number(m_port));

    // The controls count from 0 and the relays from 1, so Releu[2] sends relay number 3 and its
    // state is found in Tag(2).
    QTest::mouseClick(form->Releu[2], Qt::LeftButton);
    QCOMPARE(m_peer->read(3), line(255, 3, 1));
    QCOMPARE(form->Tag(2), QStringLiteral("1"));
    QVERIFY(form->portOpen());

    form->ON_Click();
    QCOMPARE(m_peer->read(3), line(255, 0, 1));
    form->OFF_Click();
    QCOMPARE(m_peer->read(3), line(255, 0, 0));

    form->close();
    // Closing sends two lines, 255 1 0 and then 255 0 0, and both must arrive although the port is
    // closed afterwards.
    QCOMPARE(m_peer->read(6), line(255, 1, 0) + line(255, 0, 0));
    QVERIFY(!form->portOpen());
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(QLatin1Char('\n'))));
}

void TestWindowsPort::windowOnUnusablePort()
{
    MessageCatcher messages;
    auto form = startWindow(QString::number(m_deadPort), messages);
    QTest::mouseClick(form->Releu[4], Qt::LeftButton);
    // QTRY_COMPARE keeps the event loop running while it retries, so a message that appears only
    // after the click has returned is still caught.
    QTRY_COMPARE(messages.numbers(), QList<int>{errc::PortUnusable});
    QCOMPARE(messages.titles, QStringList{QStringLiteral("Tervalo")});
    // A click that could not be sent must leave the eight tags at "0", the clicked one included.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(form->Tag(i), QStringLiteral("0"));
    QVERIFY(!form->portOpen());
    form->close();
    QCOMPARE(m_peer->rest(), QByteArray());
}

QTEST_MAIN(TestWindowsPort)
#include "tst_windows_port.moc"
