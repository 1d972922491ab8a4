// SPDX-License-Identifier: MIT
// The holder's serving: the endpoint it listens at (in a shared folder, or a folder of its own
// there), its start and its stop. Taking connections and making room are in
// holder_connections.cpp, turns and lines in holder_turns.cpp, what it knows and tells in
// holder_known.cpp.
#include "endpoint_holder.h"

#include "device_record.h"
#include "endpoint_listener.h"
#include "endpoint_location.h"
#include "holder_peer.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

#ifdef Q_OS_WIN
#include "pipe_identity.h"
#endif
#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervalo::endpoint {

namespace {

// How often idle and slow peers are looked for, and whether the server still listens.
constexpr int kSweepMs = 250;

RuntimeError stoppedServing()
{
    return RuntimeError{errc::NotTaken, "The program that held the device stopped serving it "
                                        "before the line was sent"};
}

} // namespace

Holder::Holder(QString devicePath, WriteLine writeLine, QObject *parent)
    : QObject(parent), m_device(std::move(devicePath)), m_writeLine(std::move(writeLine))
{
    m_stateFileTimer.setSingleShot(true);
    m_stateFileTimer.setInterval(kStateFileDelayMs);
    connect(&m_stateFileTimer, &QTimer::timeout, this, [this] {
        if (isServing())
            leaveStateFile(true);
    });
}

Holder::~Holder()
{
    stop();
    m_closed.clear();
}

bool Holder::serve(QString *fault)
{
    if (isServing())
        return true;
    QString why;
    QString address;
    m_sharedGroup.reset();
    m_elsewhere = false;
    if (m_sharedFolder.isEmpty()) {
        address = endpointAddress(m_device, &why);
    } else if (const SharedFolder shared = inspectSharedFolder(m_sharedFolder);
               shared.fault.isEmpty()) {
        address = m_sharedFolder + QLatin1Char('/') + endpointName(m_device);
        m_sharedGroup = shared.group;
        // A member of the folder's group may have made something at the endpoint's name, or
        // at its state file's, that this program may not remove: it serves in a folder of its
        // own there instead, where the requesters look too.
        if (const QString taken = unusableEntry(address); !taken.isEmpty())
            address = servingElsewhere(taken, &why);
    } else {
        why = shared.fault;
    }
    if (address.isEmpty()) {
        if (fault)
            *fault = QStringLiteral("no folder for the endpoint: %1").arg(why);
        return false;
    }
    m_server = std::make_unique<Listener>();
    // Qt sets the socket's mode itself, whatever the umask (a service's is 0077).
    m_server->setSocketOptions(m_sharedGroup ? QLocalServer::UserAccessOption |
                                                   QLocalServer::GroupAccessOption
                                             : QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(kMaxPeers);
    connect(m_server.get(), &Listener::newConnection, this, &Holder::acceptPeers);
    connect(m_server.get(), &Listener::roomNeeded, this, [this] { makeRoom(std::nullopt, false); });
    m_listenAddress = address;
#ifdef Q_OS_WIN
    // The pipe is made first, for this user alone; a name someone already has is not served.
    QLocalServer::removeServer(address);
    if (!claimPipeName(address, m_server.get(), fault)) {
        m_server.reset();
        return false;
    }
#endif
    QString failed;
    bool listening = listen(&failed);
    if (!listening && m_sharedGroup && !m_elsewhere) {
        // In a shared folder a name this program cannot listen at (a member's socket there)
        // is worked around as well.
        if (const QString elsewhere = servingElsewhere(failed, &failed); !elsewhere.isEmpty()) {
            m_listenAddress = elsewhere;
            listening = listen(&failed);
        }
    }
    if (!listening) {
        if (fault)
            *fault = failed;
        m_server.reset();
        return false;
    }
    if (!m_sweep) {
        m_sweep = new QTimer(this);
        m_sweep->setInterval(kSweepMs);
        connect(m_sweep, &QTimer::timeout, this, &Holder::sweep);
    }
    m_sweep->start();
    // What the last program to hold the device left: a relay this one has not switched yet is
    // still what that one told it.
    QStringList addresses = endpointAddresses(m_device);
    if (!addresses.contains(m_address))
        addresses.prepend(m_address);
    const auto left = newestLeftStates(addresses, m_device);
    m_known = left ? left->states : RelayStates{};
    m_knownRead = false;
    // The device served is the one open now: the state file names it, whatever its path names
    // by the time serving stops.
    m_node = deviceNode(m_device);
    // Soon the file says a holder serves: one that is killed leaves that behind. Not at once: a
    // short-lived holder's lines go out first, and its stop writes the file anyway.
    knownChanged();
    return true;
}

QString Holder::unusableEntry(const QString &address) const
{
#ifdef Q_OS_UNIX
    // The endpoint may replace a socket (one left by a holder that is gone); the state file is
    // renamed over a file of this user's. Anything else is not this program's to remove.
    for (const QString &path : {address, stateFile(address)}) {
        struct stat entry
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &entry) != 0)
            continue;
        const bool usable = path == address ? S_ISSOCK(entry.st_mode)
                                            : S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid();
        if (!usable)
            return QStringLiteral("%1 is %2 of user %3 that this program may not replace")
                .arg(path, S_ISDIR(entry.st_mode)    ? QStringLiteral("a folder")
                           : S_ISLNK(entry.st_mode)  ? QStringLiteral("a link")
                           : S_ISSOCK(entry.st_mode) ? QStringLiteral("a socket")
                                                     : QStringLiteral("a file"))
                .arg(entry.st_uid);
    }
#else
    Q_UNUSED(address)
#endif
    return {};
}

QString Holder::servingElsewhere(const QString &reason, QString *fault)
{
    QString why;
    const QString folder = ownServingFolder(m_sharedFolder, m_sharedGroup.value_or(0), &why);
    if (folder.isEmpty()) {
        if (fault)
            *fault =
                QStringLiteral("%1, and no folder of its own can be made: %2").arg(reason, why);
        return {};
    }
    const QString address = folder + QLatin1Char('/') + endpointName(m_device);
    const QString notice = QStringLiteral("%1: serving at %2 instead").arg(reason, address);
    m_elsewhere = true;
    if (notice != m_notice) {
        m_notice = notice;
        qWarning("%s", qPrintable(notice));
    }
    return address;
}

bool Holder::listen(QString *fault)
{
#ifndef Q_OS_WIN
    // This program holds the device, so whatever is left at the address belongs to a holder
    // that is gone.
    QLocalServer::removeServer(m_listenAddress);
#endif
    if (!m_server->listen(m_listenAddress)) {
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(m_listenAddress, m_server->errorString());
        return false;
    }
    m_address = m_server->fullServerName();
#ifdef Q_OS_UNIX
    // The folder's group may connect, also when it is not this program's own group.
    if (m_sharedGroup && ::getegid() != *m_sharedGroup)
        (void)::lchown(QFile::encodeName(m_address).constData(), uid_t(-1), gid_t(*m_sharedGroup));
#endif
    return true;
}

void Holder::stop()
{
    if (m_sweep)
        m_sweep->stop();
    if (m_keeper)
        m_keeper->withdraw(this); // what waits there was not taken
    if (m_server) {
        m_server->close();
        m_server.reset();
        m_stateFileTimer.stop();
        leaveStateFile(false);
    }
    // Lines not taken are not written: their requesters may send them elsewhere.
    const QByteArray notSent = formatAnswer(stoppedServing());
    while (!m_peers.empty()) {
        Peer *peer = m_peers.back().get();
        // A line that waits in the keeper was not taken; one being written now (the writer runs
        // an event loop) may still go out.
        if (peer->awaiting && peer->id != m_serving)
            peer->socket->write(notSent);
        for (const QByteArray &line : peer->lines) {
            const auto request = parseRequest(line);
            if (const auto *parsed = std::get_if<Request>(&request);
                parsed && (std::holds_alternative<SwitchLine>(*parsed) ||
                           std::holds_alternative<LineRequest>(*parsed))) {
                peer->socket->write(notSent);
            }
        }
        peer->lines.clear();
        const quint64 id = peer->id;
        peer->socket->flush(); // may drop it on the spot
        dropPeer(id);
    }
    m_address.clear();
}

bool Holder::isServing() const
{
    return m_server && m_server->isListening();
}

QString Holder::address() const
{
    return isServing() ? m_address : QString();
}

int Holder::linesWaiting() const
{
    int lines = 0;
    for (const auto &peer : m_peers)
        lines += int(peer->lines.size());
    return lines;
}

int Holder::peersMidLine() const
{
    return int(std::count_if(m_peers.begin(), m_peers.end(),
                             [](const auto &peer) { return !peer->partial.isEmpty(); }));
}

} // namespace tervalo::endpoint
