// SPDX-License-Identifier: MIT
// A held device's named pipe on Windows, in process: named for the user's SID whatever USERNAME
// says, made first and for the user alone, never served by a second program while another has
// the name, and trusted by a requester once it has seen that the server runs as the same user.
// Run under Wine by tools/windows-tests.sh; what Wine cannot show (another user, remote clients,
// an access list that is enforced) is listed in the README.

#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "pipe_identity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

using namespace tervalo;

namespace {

// Only a name here: the holders' writers record lines, nothing is opened.
const QString kDevice = QStringLiteral("COM5");
constexpr int kConnectMs = 2000;
constexpr int kAnswerMs = 8000;

QString pipePath()
{
    return QStringLiteral("\\\\.\\pipe\\") + endpoint::endpointName(kDevice);
}

QString sidText(PSID sid)
{
    wchar_t *text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text))
        return {};
    const QString result = QString::fromWCharArray(text);
    LocalFree(text);
    return result;
}

// The user's SID as the system gives it, read here apart from the code under test.
QString sidOfThisUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    QString text;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        text = sidText(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
    CloseHandle(token);
    return text;
}

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A holder whose writer records the lines it is given.
struct RecordingHolder
{
    RecordingHolder()
        : holder(kDevice, [this](const endpoint::SwitchLine &line) -> Fault {
              lines.push_back(line);
              return std::nullopt;
          })
    {
    }
    std::vector<endpoint::SwitchLine> lines;
    endpoint::Holder holder;
};

// What a requester on a thread of its own (as another program) made of one line.
struct Asked
{
    bool connected = false;
    bool delivered = false;
    Fault fault;
    QString refusal;
};

// Sends `line` as another program would, while this thread's event loop serves the holder. The
// requester's own time limits end the thread.
Asked ask(const endpoint::SwitchLine &line)
{
    Asked asked;
    std::unique_ptr<QThread> thread(QThread::create([&asked, line] {
        endpoint::Requester requester(kDevice);
        asked.connected = requester.connectToHolder(kConnectMs);
        asked.refusal = requester.refusal();
        if (asked.connected) {
            const auto result = requester.send(line, QDeadlineTimer(kAnswerMs));
            asked.delivered = result.delivered();
            asked.fault = result.fault;
        }
    }));
    thread->start();
    while (!thread->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    thread->wait();
    return asked;
}

// A peer as a script makes one: a plain connection to the pipe, read with the event loop
// running so that the holder in this thread serves it meanwhile.
struct Peer
{
    Peer()
    {
        socket.connectToServer(endpoint::endpointAddress(kDevice));
        socket.waitForConnected(kConnectMs);
    }
    bool isConnected() const { return socket.state() == QLocalSocket::ConnectedState; }
    QByteArray answer(const QByteArray &request)
    {
        socket.write(request);
        socket.flush();
        const QDeadlineTimer deadline(kAnswerMs);
        while (!socket.canReadLine() && isConnected() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            socket.waitForReadyRead(5);
        }
        return socket.canReadLine() ? socket.readLine().trimmed() : QByteArray();
    }
    QLocalSocket socket;
};

enum class Taker
{
    Holder,
    PlainPipe,
    FirstInstance
};

} // namespace

Q_DECLARE_METATYPE(Taker)

class TestWindowsPipe : public QObject
{
    Q_OBJECT
private slots:
    void nameIsTheUsersSid_data();
    void nameIsTheUsersSid();
    void takenNameIsNotServed_data();
    void takenNameIsNotServed();
    void requesterTrustsTheRealHolder();
    void pipeIsTheUsersAlone();
    void everyClientReachesAServedInstance();
    void claimTakesNoClientAndEndsWithItsOwner();
    void serverCheckFailsClosed_data();
    void serverCheckFailsClosed();
};

void TestWindowsPipe::nameIsTheUsersSid_data()
{
    QTest::addColumn<QByteArray>("userName");
    QTest::newRow("another user's name") << QByteArray("someone-else");
    QTest::newRow("none") << QByteArray();
    QTest::newRow("an administrator's") << QByteArray("Administrator");
}

void TestWindowsPipe::nameIsTheUsersSid()
{
    QFETCH(QByteArray, userName);
    const QString sid = sidOfThisUser();
    QVERIFY2(sid.startsWith(QLatin1String("S-1-")), qPrintable(sid));
    QCOMPARE(endpoint::currentUserSid(), sid);

    const QByteArray saved = qgetenv("USERNAME");
    if (userName.isEmpty())
        qunsetenv("USERNAME");
    else
        qputenv("USERNAME", userName);
    const QString name = endpoint::endpointName(QStringLiteral("com5"));
    QString fault = QStringLiteral("untouched");
    const QString address = endpoint::endpointAddress(kDevice, &fault);
    qputenv("USERNAME", saved);

    QCOMPARE(name, QStringLiteral("tervalo-%1-COM5").arg(sid));
    QCOMPARE(address, name);
    QVERIFY(fault.isEmpty());
}

void TestWindowsPipe::takenNameIsNotServed_data()
{
    QTest::addColumn<Taker>("taker");
    QTest::newRow("another holder") << Taker::Holder;
    QTest::newRow("a plain pipe of another program") << Taker::PlainPipe;
    QTest::newRow("a first instance open to everyone") << Taker::FirstInstance;
}

void TestWindowsPipe::takenNameIsNotServed()
{
    QFETCH(Taker, taker);
    const std::wstring path = pipePath().toStdWString();
    std::unique_ptr<RecordingHolder> first;
    Handle other;
    QString fault;
    if (taker == Taker::Holder) {
        first = std::make_unique<RecordingHolder>();
        QVERIFY2(first->holder.serve(&fault), qPrintable(fault));
    } else {
        // As a program of someone else would make it: QLocalServer's way, or an impostor's own
        // first instance that lets anyone in.
        PSECURITY_DESCRIPTOR everyone = nullptr;
        QVERIFY(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, everyone, FALSE};
        const bool impostor = taker == Taker::FirstInstance;
        other.reset(CreateNamedPipeW(
            path.c_str(),
            PIPE_ACCESS_DUPLEX | (impostor ? FILE_FLAG_FIRST_PIPE_INSTANCE : FILE_FLAG_OVERLAPPED),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0, 0, 3000,
            impostor ? &attributes : nullptr));
        LocalFree(everyone);
        QVERIFY(other.get() != INVALID_HANDLE_VALUE);
    }

    RecordingHolder second;
    QVERIFY(!second.holder.serve(&fault));
    QVERIFY(!second.holder.isServing());
    QVERIFY2(fault.contains(endpoint::endpointName(kDevice)) && fault.contains("taken"),
             qPrintable(fault));

    if (first) {
        // The first serves on, and alone.
        const auto line = endpoint::SwitchLine::shipped(2, true);
        const Asked asked = ask(line);
        QVERIFY2(asked.connected, qPrintable(asked.refusal));
        QVERIFY(asked.delivered);
        QVERIFY(!asked.fault);
        QCOMPARE(first->lines, std::vector{line});
        QVERIFY(second.lines.empty());
        first->holder.stop();
    } else {
        other.reset();
    }
    // Once the name is free, it is served again.
    QVERIFY2(second.holder.serve(&fault), qPrintable(fault));
    const auto line = endpoint::SwitchLine::shipped(0, false);
    const Asked asked = ask(line);
    QVERIFY2(asked.connected && asked.delivered, qPrintable(asked.refusal));
    QCOMPARE(second.lines, std::vector{line});
}

void TestWindowsPipe::requesterTrustsTheRealHolder()
{
    RecordingHolder holder;
    QString fault;
    QVERIFY2(holder.holder.serve(&fault), qPrintable(fault));
    QCOMPARE(holder.holder.address(), pipePath());

    const auto line = endpoint::SwitchLine::shipped(3, true);
    const Asked asked = ask(line);
    QVERIFY2(asked.connected, qPrintable(asked.refusal));
    QVERIFY(asked.refusal.isEmpty());
    QVERIFY(asked.delivered);
    QVERIFY(!asked.fault);
    QCOMPARE(holder.lines, std::vector{line});

    // What the requester looked at: the user of the program at the other end, this one.
    Peer peer;
    QVERIFY(peer.isConnected());
    QCOMPARE(endpoint::pipeServerUser(peer.socket.socketDescriptor(), &fault), sidOfThisUser());
    QVERIFY(fault.isEmpty());
    QVERIFY2(endpoint::isServedByCurrentUser(peer.socket.socketDescriptor(), pipePath(), &fault),
             qPrintable(fault));
    QCOMPARE(peer.answer("relay 4 off\n"), QByteArray("ok"));
    QCOMPARE(holder.lines.size(), std::size_t(2));
}

void TestWindowsPipe::pipeIsTheUsersAlone()
{
    RecordingHolder holder;
    QString fault;
    QVERIFY2(holder.holder.serve(&fault), qPrintable(fault));
    Peer peer;
    QVERIFY(peer.isConnected());

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QCOMPARE(GetSecurityInfo(reinterpret_cast<HANDLE>(peer.socket.socketDescriptor()),
                             SE_KERNEL_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &descriptor),
             DWORD(ERROR_SUCCESS));
    const std::unique_ptr<void, decltype(&LocalFree)> keep(descriptor, &LocalFree);
    const QString user = sidOfThisUser();
    QCOMPARE(sidText(owner), user);
    QVERIFY(dacl);
    QCOMPARE(int(dacl->AceCount), 1);
    void *entry = nullptr;
    QVERIFY(GetAce(dacl, 0, &entry));
    const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
    QCOMPARE(int(allowed->Header.AceType), int(ACCESS_ALLOWED_ACE_TYPE));
    QCOMPARE(sidText(const_cast<DWORD *>(&allowed->SidStart)), user);
    QCOMPARE(allowed->Mask, DWORD(FILE_ALL_ACCESS));
    // The list is the one of the instance made first: QLocalServer's own would not be protected
    // from inherited entries.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    QVERIFY(GetSecurityDescriptorControl(descriptor, &control, &revision));
    QVERIFY(control & SE_DACL_PROTECTED);
}

void TestWindowsPipe::everyClientReachesAServedInstance()
{
    // Whichever instance the system gives each client, it is one that is served.
    RecordingHolder holder;
    QString fault;
    QVERIFY2(holder.holder.serve(&fault), qPrintable(fault));
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 12; ++i) {
        peers.push_back(std::make_unique<Peer>());
        QVERIFY(peers.back()->isConnected());
        // Served: a watch begins with the holder's states.
        QVERIFY(peers.back()->answer("watch\n").startsWith("state "));
    }
    QCOMPARE(holder.holder.peerCount(), 12);
}

void TestWindowsPipe::claimTakesNoClientAndEndsWithItsOwner()
{
    const QString name = QStringLiteral("tervalo-test-claim-%1").arg(GetCurrentProcessId());
    const std::wstring path = (QStringLiteral("\\\\.\\pipe\\") + name).toStdWString();
    auto owner = std::make_unique<QObject>();
    QString fault;
    QVERIFY2(endpoint::claimPipeName(name, owner.get(), &fault), qPrintable(fault));
    QVERIFY(!endpoint::claimPipeName(name, owner.get(), &fault));

    // The name exists, but its only instance takes nobody.
    Handle client(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr));
    QCOMPARE(client.get(), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), DWORD(ERROR_PIPE_BUSY));

    owner.reset();
    client.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr));
    QCOMPARE(client.get(), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

void TestWindowsPipe::serverCheckFailsClosed_data()
{
    QTest::addColumn<bool>("file");
    QTest::newRow("a file") << true;
    QTest::newRow("no handle") << false;
}

void TestWindowsPipe::serverCheckFailsClosed()
{
    QFETCH(bool, file);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Handle opened;
    if (file) {
        const std::wstring path =
            QDir::toNativeSeparators(folder.filePath(QStringLiteral("f"))).toStdWString();
        opened.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        QVERIFY(opened.get() != INVALID_HANDLE_VALUE);
    }
    const auto handle = reinterpret_cast<qintptr>(opened.get());
    QString fault;
    QVERIFY(endpoint::pipeServerUser(handle, &fault).isEmpty());
    QVERIFY(!fault.isEmpty());
    QVERIFY(!endpoint::isServedByCurrentUser(handle, QStringLiteral("tervalo-x"), &fault));
    QVERIFY2(fault.startsWith(QLatin1String("\\\\.\\pipe\\tervalo-x: ")) &&
                 fault.endsWith(QLatin1String("nothing was sent to it")),
             qPrintable(fault));
}

QTEST_GUILESS_MAIN(TestWindowsPipe)
#include "tst_windows_pipe.moc"
