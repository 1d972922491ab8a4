// SPDX-License-Identifier: MIT
// Serving in a shared folder: whom the holder takes (as the kernel tells it, also from another
// user's connection), which folders and holders a requester trusts there, and which state files
// it believes.

#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "pseudo_terminal.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace endpoint = tervalo::endpoint;
using Groups = std::vector<quint32>;

Q_DECLARE_METATYPE(Groups)

namespace {

QByteArray path(const QString &text)
{
    return QFile::encodeName(text);
}

// A holder that writes nothing: only where it serves and whom it takes matter here.
endpoint::Holder::WriteLine writesNothing()
{
    return [](const endpoint::SwitchLine &) { return tervalo::Fault{}; };
}

// A holder of a pseudo-terminal serving in a shared folder made in a temporary folder.
struct ServedInSharedFolder
{
    Pty pty;
    QTemporaryDir dir;
    QString shared = dir.path() + QStringLiteral("/shared");
    endpoint::Holder holder{pty.slavePath(), writesNothing()};
    QString fault;

    bool serve()
    {
        if (!pty.isValid() || !dir.isValid() || ::mkdir(path(shared).constData(), 0770) != 0)
            return false;
        holder.setSharedFolder(shared);
        return holder.serve(&fault);
    }
};

} // namespace

class TestSharedFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void trustedPeer_data();
    void trustedPeer();
    void credentialsOfAnotherUser();
    void folderTrusted_data();
    void folderTrusted();
    void stateFileBelieved_data();
    void stateFileBelieved();
    void squattedNamesAreWorkedAround_data();
    void squattedNamesAreWorkedAround();
    void membersIdlePeersMakeRoom();

private:
    QTemporaryDir m_runtime;
};

void TestSharedFolder::initTestCase()
{
    // The user's own runtime folder is a throw-away one: nobody serves there.
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", path(m_runtime.path()));
}

void TestSharedFolder::trustedPeer_data()
{
    QTest::addColumn<quint32>("uid");
    QTest::addColumn<quint32>("gid");
    QTest::addColumn<Groups>("groups");
    QTest::addColumn<bool>("shared"); // the holder serves in a folder of group 20
    QTest::addColumn<bool>("trusted");

    // The holder runs as user 1000.
    QTest::newRow("root") << 0u << 0u << Groups{} << false << true;
    QTest::newRow("itself") << 1000u << 1000u << Groups{} << false << true;
    QTest::newRow("another user") << 1001u << 1001u << Groups{20} << false << false;
    QTest::newRow("another user, shared") << 1001u << 1001u << Groups{} << true << false;
    QTest::newRow("the group as primary") << 1001u << 20u << Groups{} << true << true;
    QTest::newRow("the group as supplementary")
        << 1001u << 1001u << Groups{4, 20, 24} << true << true;
    QTest::newRow("other groups") << 1001u << 1001u << Groups{4, 24, 1000} << true << false;
    // A group named like the holder's user number is nothing.
    QTest::newRow("group 1000") << 1001u << 1000u << Groups{1000} << true << false;
}

void TestSharedFolder::trustedPeer()
{
    QFETCH(quint32, uid);
    QFETCH(quint32, gid);
    QFETCH(Groups, groups);
    QFETCH(bool, shared);
    QFETCH(bool, trusted);
    const endpoint::PeerCredentials peer{uid, gid, groups};
    QCOMPARE(
        endpoint::isTrustedPeer(peer, 1000, shared ? std::optional<quint32>(20) : std::nullopt),
        trusted);
}

void TestSharedFolder::credentialsOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("connects as another user: needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(::chmod(path(dir.path()).constData(), 0711) == 0);
    const QByteArray socketPath = path(dir.path() + QStringLiteral("/s"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()) + 1);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::chmod(socketPath.constData(), 0777) == 0);
    QVERIFY(::listen(listener, 1) == 0);

    // A peer in user 4711, group 4712, with supplementary groups 20 and 4713: set in a child
    // before it connects, with nothing but system calls.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const gid_t groups[] = {20, 4713};
        if (::setgroups(2, groups) != 0 || ::setresgid(4712, 4712, 4712) != 0 ||
            ::setresuid(4711, 4711, 4711) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(3);
        char byte = 0;
        (void)::read(fd, &byte, 1); // until the test has looked and closes its end
        ::_exit(0);
    }
    pollfd ready{listener, POLLIN, 0};
    const bool came = ::poll(&ready, 1, 10000) == 1;
    const int connection = came ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    const auto credentials = endpoint::peerCredentials(connection);
    if (connection >= 0)
        ::close(connection);
    ::close(listener);
    int status = 0;
    ::waitpid(child, &status, 0);
    QVERIFY2(came, "the child did not connect");
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY(credentials);
    QCOMPARE(credentials->uid, 4711u);
    QCOMPARE(credentials->gid, 4712u);
    Groups groups = credentials->groups;
    std::sort(groups.begin(), groups.end());
    QCOMPARE(groups, (Groups{20, 4713}));
    QVERIFY(endpoint::isTrustedPeer(*credentials, 1000, 20));
    QVERIFY(!endpoint::isTrustedPeer(*credentials, 1000, 21));
}

void TestSharedFolder::folderTrusted_data()
{
    QTest::addColumn<QString>("change"); // what becomes of the folder once the holder serves
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("as served") << QString() << true << QString();
    QTest::newRow("open to everyone") << "chmod 0777" << false << "open to every user";
    QTest::newRow("a link to it") << "link" << false << "symbolic link";
    QTest::newRow("none") << "none" << false << QString();
}

void TestSharedFolder::folderTrusted()
{
    QFETCH(QString, change);
    QFETCH(bool, connects);
    QFETCH(QString, refusal);
    ServedInSharedFolder served;
    QVERIFY2(served.serve(), qPrintable(served.fault));
    const Pty &pty = served.pty;
    const QTemporaryDir &dir = served.dir;
    const QString &shared = served.shared;
    endpoint::Holder &holder = served.holder;
    QString fault;
    QVERIFY(holder.address().startsWith(shared + QLatin1Char('/')));
    // The group may connect, whatever the umask.
    struct stat socket
    {
    };
    QVERIFY(::stat(path(holder.address()).constData(), &socket) == 0);
    QCOMPARE(socket.st_mode & 0777, mode_t(0770));

    QString lookIn = shared;
    if (change == QLatin1String("chmod 0777")) {
        QVERIFY(::chmod(path(shared).constData(), 0777) == 0);
    } else if (change == QLatin1String("link")) {
        lookIn = dir.path() + QStringLiteral("/link");
        QVERIFY(QFile::link(shared, lookIn));
    } else if (change == QLatin1String("none")) {
        lookIn = dir.path() + QStringLiteral("/none");
    }
    endpoint::Requester requester(pty.slavePath());
    requester.setSharedFolder(lookIn);
    QCOMPARE(requester.connectToHolder(1000), connects);
    QVERIFY2(requester.refusal().contains(refusal), qPrintable(requester.refusal()));
    QCOMPARE(requester.refusal().isEmpty(), refusal.isEmpty());
    if (connects)
        QCOMPARE(requester.address(), holder.address());

    // A holder does not serve in such a folder either.
    if (!change.isEmpty()) {
        holder.stop();
        endpoint::Holder another(pty.slavePath(), writesNothing());
        another.setSharedFolder(lookIn);
        QVERIFY(!another.serve(&fault));
        QVERIFY(!fault.isEmpty());
    }
}

void TestSharedFolder::stateFileBelieved_data()
{
    QTest::addColumn<QString>("change"); // what is done to the state file the holder left
    QTest::addColumn<bool>("believed");

    QTest::newRow("as left") << QString() << true;
    QTest::newRow("the folder owner's") << "folder owner" << true;
    QTest::newRow("another user's") << "another user" << false;
    QTest::newRow("a link to a copy") << "link" << false;
    QTest::newRow("a FIFO") << "fifo" << false;
}

void TestSharedFolder::stateFileBelieved()
{
    QFETCH(QString, change);
    QFETCH(bool, believed);
    ServedInSharedFolder served;
    QVERIFY2(served.serve(), qPrintable(served.fault));
    const Pty &pty = served.pty;
    const QTemporaryDir &dir = served.dir;
    const QString &shared = served.shared;
    endpoint::Holder &holder = served.holder;
    const QString address = holder.address();
    endpoint::RelayStates known{};
    known[2] = true;
    known[5] = false;
    holder.setKnownStates(known);
    holder.stop();
    const QString state = endpoint::stateFile(address);
    struct stat left
    {
    };
    QVERIFY(::lstat(path(state).constData(), &left) == 0);
    QCOMPARE(left.st_mode & 0777, mode_t(0640));
    QCOMPARE(endpoint::readStateFile(address, pty.slavePath()), std::optional(known));

    const bool root = ::geteuid() == 0;
    if (change == QLatin1String("folder owner") || change == QLatin1String("another user")) {
        if (!root)
            QSKIP("gives files to other users: needs root");
        // The folder is user 4721's, as /run/tervalo is the service's.
        QVERIFY(::chown(path(shared).constData(), 4721, gid_t(-1)) == 0);
        const uid_t owner = change == QLatin1String("folder owner") ? 4721 : 4722;
        QVERIFY(::chown(path(state).constData(), owner, gid_t(-1)) == 0);
    } else if (change == QLatin1String("link")) {
        const QString copy = dir.path() + QStringLiteral("/copy");
        QVERIFY(QFile::copy(state, copy));
        QVERIFY(QFile::remove(state));
        QVERIFY(QFile::link(copy, state));
    } else if (change == QLatin1String("fifo")) {
        QVERIFY(QFile::remove(state));
        QVERIFY(::mkfifo(path(state).constData(), 0660) == 0);
    }
    // Read at once, whatever it is: a FIFO with no writer must not hold the reader.
    const auto read = endpoint::readStateFile(address, pty.slavePath());
    QCOMPARE(read.has_value(), believed);
    if (believed)
        QCOMPARE(*read, known);
}

namespace {

constexpr uid_t kMember = 4731;
constexpr gid_t kGroup = 4732;

// A shared folder as the service's unit makes it (sticky, the group may make entries), in a
// temporary folder, with the group kGroup.
bool makeSharedFolder(const QTemporaryDir &dir, const QString &shared)
{
    return ::chmod(path(dir.path()).constData(), 0711) == 0 &&
           ::mkdir(path(shared).constData(), 0770) == 0 &&
           ::chown(path(shared).constData(), 0, kGroup) == 0 &&
           ::chmod(path(shared).constData(), 01770) == 0;
}

// Runs `work` in a child as kMember of kGroup, with system calls only; its exit status.
template <typename Work> int asMember(Work &&work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
            ::setresuid(kMember, kMember, kMember) != 0)
            ::_exit(2);
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int connectTo(const QString &address)
{
    const QByteArray name = path(address);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, name.constData(), std::size_t(name.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void TestSharedFolder::squattedNamesAreWorkedAround_data()
{
    QTest::addColumn<QStringList>("taken"); // what a member made: at "endpoint", at "state"
    QTest::addColumn<QString>("kind");      // "folder" or "file"
    QTest::newRow("a folder at the endpoint's name") << QStringList{"endpoint"} << "folder";
    QTest::newRow("a file at the endpoint's name") << QStringList{"endpoint"} << "file";
    QTest::newRow("a folder at the state file's name") << QStringList{"state"} << "folder";
    QTest::newRow("both") << QStringList{"endpoint", "state"} << "folder";
}

void TestSharedFolder::squattedNamesAreWorkedAround()
{
    // A member of the shared folder's group made something at the endpoint's name (or the
    // state file's) that the holder may not remove: the holder serves in a folder of its own
    // there, says so, the requesters find it, and its state file is found too.
    QFETCH(QStringList, taken);
    QFETCH(QString, kind);
    if (::geteuid() != 0)
        QSKIP("makes entries as another user: needs root");
    Pty pty;
    QTemporaryDir dir;
    QVERIFY(pty.isValid() && dir.isValid());
    const QString shared = dir.path() + QStringLiteral("/shared");
    QVERIFY(makeSharedFolder(dir, shared));
    const QString plain = shared + QLatin1Char('/') + endpoint::endpointName(pty.slavePath());
    QStringList squatted;
    for (const QString &where : taken)
        squatted << (where == QLatin1String("endpoint") ? plain : endpoint::stateFile(plain));
    QCOMPARE(asMember([&] {
                 for (const QString &entry : squatted) {
                     // A folder with something in it: nobody removes that in passing.
                     const QByteArray name = path(entry);
                     const int made =
                         kind == QLatin1String("folder")
                             ? (::mkdir(name.constData(), 0700) == 0 &&
                                        ::close(::open((name + "/x").constData(),
                                                       O_CREAT | O_WRONLY, 0600)) == 0
                                    ? 0
                                    : -1)
                             : ::close(::open(name.constData(), O_CREAT | O_WRONLY, 0600));
                     if (made != 0)
                         return 3;
                 }
                 return 0;
             }),
             0);

    endpoint::Holder holder(pty.slavePath(), writesNothing());
    holder.setSharedFolder(shared);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("may not replace: serving at .*/"
                                                           "tervalo-serving\\.")));
    QString fault;
    QVERIFY2(holder.serve(&fault), qPrintable(fault));
    const QString address = holder.address();
    QVERIFY2(address.startsWith(shared + QStringLiteral("/tervalo-serving.")), qPrintable(address));
    QVERIFY2(holder.notice().contains(squatted.first()), qPrintable(holder.notice()));
    // The folder of its own: the group may look in and connect, and make nothing.
    struct stat folder
    {
    };
    QVERIFY(::lstat(path(QFileInfo(address).path()).constData(), &folder) == 0);
    QCOMPARE(folder.st_mode & 07777, mode_t(0750));
    QCOMPARE(folder.st_gid, kGroup);
    QCOMPARE(asMember([&] {
                 const int fd = connectTo(address);
                 const bool made =
                     ::mkdir(path(QFileInfo(address).path() + "/y").constData(), 0700) == 0;
                 return fd >= 0 && !made ? 0 : 3;
             }),
             0);

    endpoint::Requester requester(pty.slavePath());
    requester.setSharedFolder(shared);
    QVERIFY2(requester.connectToHolder(1000), qPrintable(requester.refusal()));
    QCOMPARE(requester.address(), address);
    QSignalSpy answered(&requester, &endpoint::Requester::answered);
    QVERIFY(requester.request(endpoint::SwitchLine::shipped(3, true), QDeadlineTimer(5000)));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 5000);
    const auto result = answered[0][0].value<endpoint::Requester::Result>();
    QCOMPARE(result.outcome, endpoint::Requester::Result::Outcome::Answered);
    QVERIFY(!result.fault);

    // What it leaves is found where the requesters look.
    requester.disconnectFromHolder();
    holder.stop();
    QVERIFY(QFileInfo::exists(endpoint::stateFile(address)));
    const auto left = endpoint::newestLeftStates(
        endpoint::endpointAddresses(pty.slavePath(), shared), pty.slavePath());
    QVERIFY(left);
    QCOMPARE(left->states[2], std::optional<bool>(true));
    // The next holder serves in the same folder of its own, and says it again only as it is.
    endpoint::Holder next(pty.slavePath(), writesNothing());
    next.setSharedFolder(shared);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("serving at ")));
    QVERIFY(next.serve(&fault));
    QCOMPARE(next.address(), address);
}

void TestSharedFolder::membersIdlePeersMakeRoom()
{
    // Members of the group hold every connection of a holder in the shared folder, idle, from
    // processes of their own: a newcomer is served at once all the same.
    if (::geteuid() != 0)
        QSKIP("connects as another user: needs root");
    ServedInSharedFolder served;
    QVERIFY(served.pty.isValid() && served.dir.isValid());
    QVERIFY(makeSharedFolder(served.dir, served.shared));
    served.holder.setSharedFolder(served.shared);
    QVERIFY2(served.holder.serve(&served.fault), qPrintable(served.fault));
    const QString address = served.holder.address();
    std::vector<pid_t> members;
    auto reap = qScopeGuard([&members] {
        for (const pid_t member : members) {
            ::kill(member, SIGKILL);
            ::waitpid(member, nullptr, 0);
        }
    });
    constexpr int kProcesses = endpoint::Holder::kMaxPeers / endpoint::Holder::kMostPerProcess;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t member = ::fork();
        if (member == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
                ::setresuid(kMember, kMember, kMember) != 0)
                ::_exit(2);
            for (int c = 0; c < endpoint::Holder::kMostPerProcess; ++c)
                (void)connectTo(address);
            for (;;)
                ::pause();
        }
        QVERIFY(member > 0);
        members.push_back(member);
    }
    QTRY_COMPARE_WITH_TIMEOUT(served.holder.peerCount(), endpoint::Holder::kMaxPeers, 20000);
    endpoint::Requester requester(served.pty.slavePath());
    requester.setSharedFolder(served.shared);
    QVERIFY(requester.connectToHolder(1000));
    QSignalSpy answered(&requester, &endpoint::Requester::answered);
    QVERIFY(requester.request(endpoint::SwitchLine::shipped(2, true), QDeadlineTimer(5000)));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 5000);
    const auto result = answered[0][0].value<endpoint::Requester::Result>();
    QCOMPARE(result.outcome, endpoint::Requester::Result::Outcome::Answered);
    QVERIFY(!result.fault);
    QCOMPARE(served.holder.peerCount(), endpoint::Holder::kMaxPeers);
}

QTEST_GUILESS_MAIN(TestSharedFolder)
#include "tst_shared_folder.moc"
