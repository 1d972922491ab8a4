// SPDX-License-Identifier: MIT
// Serving in a shared folder: whom the holder takes (as the kernel tells it, also from another
// user's connection), which folders and holders a requester trusts there, and which state files
// it believes.

#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "pseudo_terminal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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

QTEST_GUILESS_MAIN(TestSharedFolder)
#include "tst_shared_folder.moc"
