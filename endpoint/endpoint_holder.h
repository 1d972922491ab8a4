// SPDX-License-Identifier: MIT
#pragma once
// The holder's side: the program that has a device open serves it on the device's endpoint.
//
// Use (any program with a Qt event loop; no widgets needed):
//
//   endpoint::Holder holder(devicePath, [&](const endpoint::SwitchLine &line) -> Fault {
//       // write line.bytes through the program's own PortSession, exactly as its own action
//       // would, and return the failure (empty when the line went out whole)
//   });
//   holder.serve();            // once the device is open: peers may now send
//   ...
//   holder.announce(line);     // a line of the owner's own went out whole: watchers hear of it
//   connect(&holder, &endpoint::Holder::lineSwitched, ...);  // a peer's line went out whole
//   holder.stop();             // before the device is closed
//
// Nothing a peer does blocks the owner or another peer for longer than one line:
// - Peers take turns, one line each, and each turn is a pass of the event loop of its own, so
//   the owner's own events (a click, a keep-alive) come between.
// - Each peer has at most kPeerQueue lines waiting; past that nothing more is read from it, and
//   the system's socket buffer makes it wait (back-pressure). Its partial line is at most
//   kMaxLineLength long; a longer one is refused with error 5 and ends the connection.
// - A peer with more than kMostUnread bytes of answers and notices unread is dropped, and so is
//   one that has gone: its lines waiting are never written.
// - A line with a deadline ("until") is written only before it, and only after "taken" has
//   reached the peer's socket: a requester that has no "taken" by its deadline knows the line
//   will never go out.
// - A peer that does not watch and has had no line waiting or being served for kIdleMs is idle,
//   and one that holds a partial line for kPartialLineMs is slow: both are dropped. A watcher is
//   never idle (it may be slow).
// - At most kMaxPeers connections, and kMostPerProcess of one process (on Linux, as the kernel
//   tells it). A newcomer past either finds room at once: a peer of the whole holder, or of that
//   process, is dropped, in this order (see dropRank): those quiet for kPartialLineMs or more,
//   the longest quiet first; those dribbling a line; floods (more than one line waiting); those
//   quiet for less (newcomers that have not sent their first line, requesters between lines);
//   those with one line waiting for its turn. Watchers and
//   the peer whose line is being written are never dropped for room. Since watchers hold at
//   most kMostWatchers connections (and kMostWatchersPerProcess of one process: a "watch" past
//   either is answered 8042 or 8043 and the connection goes on, not watching), there is always
//   a peer to drop. Should there be none, a trusted newcomer is answered, to each of its first
//   lines, with error 8042 (8043) and then disconnected; a stranger never gets a byte.
// - On Linux a peer that runs as another user (root excepted) is disconnected before anything
//   is read or sent. A holder that serves in a shared folder (setSharedFolder) also takes
//   members of the folder's group, as the kernel tells them.
// - A connection that cannot be taken (no descriptor left) costs the holder nothing for good:
//   a peer is dropped for it, in the order above (see Listener).
// The writer is never called again before it has returned, also when it runs an event loop of
// its own. While the owner writes a line of its own it calls setSuspended(true) first and false
// after, so that no peer's line comes between.
//
// The holder remembers what it knows of each relay: on, off, or unknown (a line that failed, or
// never switched by a Tervalo program that left a state file). It begins with what the last
// holder of the device left in its state file (state_file.h), so that a relay it has not
// switched keeps what that one told it. A peer gets it with "state" and at the start of
// "watch". It keeps what it knows in the state file while it serves (a change within
// kStateFileDelayMs), and leaves it there when it stops, for programs that were not connected.
//
// With a keeper (setKeeper, keeper/keeper.h) every peer's line goes through it: timed lines
// ("for S"), longest on-times and interlocks hold for every program. A line that waits in the
// keeper (an interlock's dead time) is answered once its own line is written: meanwhile the
// holder goes on taking connections and answering, and that peer's later requests wait behind
// it. "taken" and the deadline are the line's own write's, its first half's for a timed line,
// and a requester that goes after its "ok" does not stop the second half. Every line the keeper
// writes of its own (a second half, a longest on-time's off, an interlock's off) is told to
// watchers as the owner's own are.

#include "keeper.h"
#include "line_protocol.h"
#include "runtime_error.h"
#include "state_file.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QLocalSocket;
class QTimer;

namespace tervalo::endpoint {

class Listener;

class Holder : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxPeers = 64;
    // Connections one process may hold (a window's watch and its last switch-off, a
    // tervalo-switch, a script).
    static constexpr int kMostPerProcess = 4;
    // Watching connections, in all and of one process (a window's watch, which also carries
    // its lines and its last switch-off, and one more).
    static constexpr int kMostWatchers = kMaxPeers / 2;
    static constexpr int kMostWatchersPerProcess = 2;
    // How long a peer that does not watch may send nothing, and how long anyone may take to end
    // a line it began.
    static constexpr int kIdleMs = 30000;
    static constexpr int kPartialLineMs = 2000;
    // Lines a peer may have waiting before it is read no further.
    static constexpr int kPeerQueue = 16;
    // Answers and notices that may wait for a peer that does not read them.
    static constexpr qint64 kMostUnread = 64 * 1024;

    // Writes one line for a peer and says how it went (empty: the whole line went out).
    using WriteLine = std::function<Fault(const SwitchLine &line)>;

    Holder(QString devicePath, WriteLine writeLine, QObject *parent = nullptr);
    ~Holder() override;

    // Serves in `folder` (a service's shared folder, see sharedFolder()) instead of the user's
    // runtime folder: the endpoint is made open to the folder's group, and a peer in that group
    // is served as well. Call it before serve().
    void setSharedFolder(const QString &folder) { m_sharedFolder = folder; }

    // Listens on the device's endpoint. Call it once the device is open: holding the device is
    // what makes this program the one to serve it, so an endpoint left behind by a holder that
    // was killed is replaced. False (with the reason in `fault`) when no endpoint can be had;
    // the owner then goes on unshared.
    bool serve(QString *fault = nullptr);
    // Stops listening and drops every peer; a line not yet taken is answered that it was not
    // written, so its requester may send it elsewhere. Call it before the device is closed.
    void stop();
    bool isServing() const;

    QString devicePath() const { return m_device; }
    // Where it listens (a socket path or a pipe name); empty while not serving.
    QString address() const;
    // Why it serves in a folder of its own in the shared folder, not at the endpoint's name
    // there (said once on Qt's warning channel as well); empty when it does not.
    QString notice() const { return isServing() && m_elsewhere ? m_notice : QString(); }
    // Connections now open.
    int peerCount() const { return int(m_peers.size()); }
    // Lines waiting in every peer's queue (for tests and benchmarks of the bound).
    int linesWaiting() const;
    // Peers that have begun a line and not ended it (for tests).
    int peersMidLine() const;

    // The owner's own line went out whole: every watcher is told.
    void announce(const SwitchLine &line);
    // The owner's own line did not go out whole: what the holder knows of its relays is lost.
    void announceFailed(const SwitchLine &line);
    // The owner read its relays from the board: every watcher gets the states, marked as read.
    void announceRead(const RelayStates &states);
    // A read of the board knows every relay.
    void announceRead(const std::array<bool, std::tuple_size_v<RelayStates>> &relays);
    const RelayStates &knownStates() const { return m_known; }
    // What the owner knows itself when it begins to serve (its own lines went out before): a
    // relay it knows takes its state; one it does not know keeps what the holder knew.
    void setKnownStates(const RelayStates &states);
    // The relays the board has (1 to 8): the others are "absent" in every state line.
    void setRelayCount(int relays) { m_relayCount = relays; }

    // Other limits than kIdleMs and kPartialLineMs (tests and benchmarks).
    void setIdleLimits(int idleMs, int partialLineMs)
    {
        m_idleMs = idleMs;
        m_partialLineMs = partialLineMs;
    }

    // While suspended, requests wait in order; they are taken up again once it is lifted.
    void setSuspended(bool suspended);

    // Every peer's line goes through `keeper` instead of the writer given above, and its own
    // lines are told to watchers; "rules" tells peers its rules. Without one a timed line is
    // refused (8073). The holder forgets a keeper that is deleted.
    void setKeeper(keeper::Keeper *keeper);
    keeper::Keeper *keeper() const { return m_keeper; }

signals:
    // A peer's line went out whole (the owner updates its indicators from it).
    void lineSwitched(const tervalo::endpoint::SwitchLine &line);

private:
    struct Peer;
    // Which peer goes first when room is needed (see holder_connections.cpp); none for one
    // never dropped.
    static std::optional<std::tuple<int, qint64, qint64>>
    dropRank(const Peer &peer, quint64 serving, qint64 newcomerMs);
    bool listen(QString *fault);
    void acceptPeers();
    // Room for a newcomer of process `pid`: drops the peer idle longest (of that process when
    // `sameProcess`); false when none may be dropped.
    bool makeRoom(std::optional<qint64> pid, bool sameProcess);
    // Watchers (of process `pid`, when given).
    int watcherCount(std::optional<qint64> pid) const;
    // Drops idle and slow peers.
    void sweep();
    void refuse(quint64 id, const QByteArray &answer);
    void readPeer(quint64 id);
    void scheduleTurn();
    bool hasWaitingLines() const;
    void takeTurn();
    // Serves one line of the peer.
    void serveLine(quint64 id, const QByteArray &text);
    void writeFor(quint64 id, const LineRequest &request);
    // The same through the keeper, perhaps answered later.
    void submitFor(quint64 id, const LineRequest &request);
    // `readsBefore`: m_readsAnnounced when the line was taken up (a read announced after it
    // keeps what it read).
    void answerLine(quint64 id, const SwitchLine &line, const Fault &result, bool written,
                    std::uint64_t readsBefore);
    // Checks a line's deadline after telling its peer "taken"; a failure when it may not go out.
    Fault admit(quint64 id, const std::optional<std::int64_t> &until);
    void send(quint64 id, const QByteArray &text);
    void dropPeer(quint64 id);
    void closeWhenAnswered(quint64 id);
    void learn(const SwitchLine &line, bool wentOut);
    // The ids of the peers that watch, taken before sending: a send may drop a peer.
    std::vector<quint64> watcherIds() const;
    void notifyWatchers(const SwitchLine &line);
    // Writes the state file: `serving` while the holder serves, else for good. A failure is
    // said once (on Qt's warning channel).
    void leaveStateFile(bool serving);
    // What is at `address` or its state file's name that this program may not replace (empty:
    // nothing).
    QString unusableEntry(const QString &address) const;
    // The endpoint in a serving folder of its own (see servingFolders), said once with
    // `reason`; empty, with why in `fault`, when none can be had.
    QString servingElsewhere(const QString &reason, QString *fault);
    // What the holder knows changed: the state file follows within kStateFileDelayMs.
    void knownChanged();
    Peer *findPeer(quint64 id) const;

    QString m_device;
    QString m_sharedFolder;
    std::optional<quint32> m_sharedGroup; // while serving in a shared folder
    WriteLine m_writeLine;
    std::unique_ptr<Listener> m_server;
    QTimer *m_sweep = nullptr;
    QString m_address;
    QByteArray m_node;        // the device's record line when serving began
    QString m_listenAddress;  // where serve() listens, to listen there again
    QString m_notice;         // why it serves in a folder of its own, as last said
    bool m_elsewhere = false; // it does now
    QString m_stateFileFault; // why the state file could not be written, as last said
    std::vector<std::unique_ptr<Peer>> m_peers;
    // Connections let go, deleted once it is safe: one may be inside its own signal now.
    std::vector<std::unique_ptr<QLocalSocket>> m_closed;
    quint64 m_lastServed = 0; // the peer whose turn it was last
    quint64 m_nextId = 0;
    RelayStates m_known{};
    QTimer m_stateFileTimer;
    bool m_knownRead = false; // m_known as read from the board, nothing told since
    std::uint64_t m_readsAnnounced = 0;
    int m_relayCount = 8;
    bool m_suspended = false;
    bool m_writing = false;
    bool m_turnScheduled = false;
    quint64 m_serving = 0; // the peer whose line is being written
    QPointer<keeper::Keeper> m_keeper;
    int m_idleMs = kIdleMs;
    int m_partialLineMs = kPartialLineMs;
};

// Who is at the other end of a local connection, as the kernel recorded it when the peer
// connected: its user, its group and its supplementary groups.
struct PeerCredentials
{
    quint32 uid = 0;
    quint32 gid = 0;
    std::vector<quint32> groups;
    qint64 pid = 0; // its process when it connected
};
// The credentials of the peer on a connected local socket; empty where they cannot be read.
std::optional<PeerCredentials> peerCredentials(qintptr socketDescriptor);
// Whether a holder running as `holderUid` serves `peer`: root and its own user always; the
// members of `sharedGroup` (its primary group or a supplementary one) when it serves in a shared
// folder of that group; nobody else.
bool isTrustedPeer(const PeerCredentials &peer, quint32 holderUid,
                   std::optional<quint32> sharedGroup);

} // namespace tervalo::endpoint
