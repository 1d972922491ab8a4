// SPDX-License-Identifier: MIT
#include "endpoint_listener.h"

#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tervalo::endpoint {

#ifdef Q_OS_LINUX

namespace {

// How long taking connections rests when no descriptor can be had even after room was asked for.
constexpr int kRestMs = 100;

// Only the descriptor matters, not what it is open on: closing it later frees one place for a
// connection. When this open fails, -1 is kept until takeConnections() meets a shortage and tries
// again.
int reserveDescriptor()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

Listener::Listener(QObject *parent) : QObject(parent) {}

Listener::~Listener()
{
    close();
}

void Listener::setSocketOptions(QLocalServer::SocketOptions options)
{
    m_options = options;
}

// One number has two uses: the system's backlog, fixed when listen() runs, and the most sockets
// takeConnections() keeps in m_pending, looked at on each round.
void Listener::setMaxPendingConnections(int most)
{
    m_backlog = most;
}

// Whatever was listened on before is closed first, even if the new address then fails. After false
// the listener is closed, and m_error says why.
bool Listener::listen(const QString &address)
{
    close();
    const QByteArray path = QFile::encodeName(address);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path must leave room for its ending zero: with the 108 bytes Linux gives sun_path, 107
    // fit and 108 do not. The zero itself is there already, as `where` starts zeroed.
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof where.sun_path) {
        m_error = QStringLiteral("the name is too long for a socket");
        return false;
    }
    std::memcpy(where.sun_path, path.constData(), std::size_t(path.size()));
    // Without SOCK_NONBLOCK the last accept4() in takeConnections() would wait for another client
    // and hold up the event loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Made with no access for anyone but this user (the folder may be the group's), opened to
    // whom the options say once it is there, then listened on.
    const mode_t mode = m_options.testFlag(QLocalServer::GroupAccessOption) ? 0770 : 0700;
    struct stat made
    {
    };
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 ||
        ::chmod(path.constData(), mode) != 0 || ::lstat(path.constData(), &made) != 0 ||
        ::listen(fd, m_backlog) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_inode = qulonglong(made.st_ino);
    m_address = address;
    m_reserve = reserveDescriptor();
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(fd), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &Listener::takeConnections);
    return true;
}

void Listener::close()
{
    // Before the descriptor is closed: its number may be given out again, and the notifier would
    // then watch something else.
    m_notifier.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        // Removed only while it is still this listener's socket.
        const QByteArray path = QFile::encodeName(m_address);
        struct stat there
        {
        };
        if (::lstat(path.constData(), &there) == 0 && S_ISSOCK(there.st_mode) &&
            qulonglong(there.st_ino) == m_inode)
            ::unlink(path.constData());
    }
    if (m_reserve >= 0) {
        ::close(m_reserve);
        m_reserve = -1;
    }
    // Nobody else owns these: they have no parent, and only nextPendingConnection() hands them on.
    for (QLocalSocket *socket : m_pending)
        delete socket;
    m_pending.clear();
    m_address.clear();
}

bool Listener::isListening() const
{
    return m_fd >= 0;
}

QString Listener::fullServerName() const
{
    return m_address;
}

QString Listener::errorString() const
{
    return m_error;
}

bool Listener::hasPendingConnections() const
{
    return !m_pending.empty();
}

QLocalSocket *Listener::nextPendingConnection()
{
    if (m_pending.empty())
        return nullptr;
    QLocalSocket *socket = m_pending.front();
    m_pending.pop_front();
    return socket;
}

// Gives a descriptor, or -1 with errno left for takeConnections() to read. An interrupted call or
// a client that gave up says nothing about the next one, so accept4() is called again at once.
int Listener::takeOne()
{
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED))
            return fd;
    }
}

// Runs until the backlog is empty, m_pending is full or no descriptor can be had. newConnection()
// comes once, after the loop: three clients taken together give one signal, so its slot must call
// nextPendingConnection() until it gives null.
void Listener::takeConnections()
{
    bool taken = false;
    while (m_fd >= 0 && int(m_pending.size()) < m_backlog) {
        int fd = takeOne();
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // No descriptor left: the owner drops one of its own, else the reserve is used.
            emit roomNeeded();
            fd = takeOne();
            if (fd < 0 && m_reserve >= 0) {
                ::close(m_reserve);
                m_reserve = -1;
                fd = takeOne();
            }
            // Renewed only after the connection has had its try. This may fail while the shortage
            // lasts; m_reserve then stays -1 until a later pass through here.
            if (m_reserve < 0)
                m_reserve = reserveDescriptor();
            if (fd < 0 && m_fd >= 0 && m_notifier) {
                // Still none: the connections wait in the backlog, and are taken a little later.
                m_notifier->setEnabled(false);
                // Waiting connections keep the descriptor readable, so a notifier left on would
                // fire without pause. close() may come before the timer does: m_notifier is then
                // null and m_fd is -1, and nothing is taken.
                QTimer::singleShot(kRestMs, this, [this] {
                    if (m_notifier)
                        m_notifier->setEnabled(true);
                    takeConnections();
                });
                break;
            }
        }
        if (fd < 0)
            break;
        auto *socket = new QLocalSocket;
        if (!socket->setSocketDescriptor(qintptr(fd), QLocalSocket::ConnectedState,
                                         QIODevice::ReadWrite)) {
            delete socket;
            ::close(fd);
            continue;
        }
        m_pending.push_back(socket);
        taken = true;
    }
    if (taken)
        emit newConnection();
}

#else

Listener::Listener(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QLocalServer::newConnection, this, &Listener::newConnection);
}

Listener::~Listener() = default;

void Listener::setSocketOptions(QLocalServer::SocketOptions options)
{
    m_server.setSocketOptions(options);
}

void Listener::setMaxPendingConnections(int most)
{
    m_server.setMaxPendingConnections(most);
}

bool Listener::listen(const QString &address)
{
    return m_server.listen(address);
}

void Listener::close()
{
    m_server.close();
}

bool Listener::isListening() const
{
    return m_server.isListening();
}

QString Listener::fullServerName() const
{
    return m_server.fullServerName();
}

QString Listener::errorString() const
{
    return m_server.errorString();
}

bool Listener::hasPendingConnections() const
{
    return m_server.hasPendingConnections();
}

// QLocalServer makes the socket its child and would delete it with itself; without a parent it
// belongs to the caller, as on Linux.
QLocalSocket *Listener::nextPendingConnection()
{
    QLocalSocket *socket = m_server.nextPendingConnection();
    if (socket)
        socket->setParent(nullptr);
    return socket;
}

#endif

} // namespace tervalo::endpoint
