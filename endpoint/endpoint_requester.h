// SPDX-License-Identifier: MIT
#pragma once
// The requester's side: a program that wants a device another Tervalo program holds sends its
// lines to the holder's endpoint, each with a deadline.
//
//   endpoint::Requester requester(devicePath);
//   if (requester.connectToHolder(200)) {                 // a holder serves the device
//       const auto result = requester.send(line, QDeadlineTimer(3000));   // waits
//       // or: requester.request(line, deadline) and the answered() signal, without waiting
//   }
//   requester.watch();   // the holder's states, then notices of every line that goes out
//
// Every outcome is true: Answered is the holder's own word (empty fault: the line went out
// whole); NotTaken means the line did not and never will go out (the holder did not take it by
// the deadline, went away before it, or stopped serving), so it may be sent elsewhere;
// Unknown means the holder took the line and then gave no answer in time (it vanished or
// stopped in the middle), error 8041. After NotTaken or Unknown by time the connection is let
// go, so that a late answer can never be taken for the next line's.
// Notices that arrive while waiting for an answer are kept and signalled after it, in order.

#include "line_protocol.h"
#include "runtime_error.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QLocalSocket;

namespace tervalo::endpoint {

class Requester : public QObject
{
    Q_OBJECT
public:
    // How long an answer is waited for after the deadline once the holder has taken the line.
    static constexpr int kTakenGraceMs = 500;

    explicit Requester(QString devicePath, QObject *parent = nullptr);
    ~Requester() override;

    // Where a holder is looked for after the user's own runtime folder (default: sharedFolder();
    // empty: nowhere else). Before connectToHolder().
    void setSharedFolder(const QString &folder) { m_sharedFolder = folder; }

    // Connects to the holder of the device, in the user's runtime folder or else in the shared
    // folder; false when nobody serves it (no endpoint, an endpoint left behind by a holder that
    // is gone, no runtime folder). In the shared folder only a holder that runs as root, as this
    // user or as the folder's owner is taken, and only from a folder that is not a link and not
    // open to every user: anything else there may be anyone's.
    bool connectToHolder(int timeoutMs);
    // Why the last connectToHolder() refused the endpoint it reached or was refused by it (on
    // Windows: a pipe served by another user, or one whose server cannot be told; on Linux: a
    // shared folder or its holder that cannot be trusted, or one not open to this user); empty
    // otherwise.
    QString refusal() const { return m_refusal; }
    // The endpoint connected to (empty while not connected).
    QString address() const { return isConnected() ? m_address : QString(); }
    bool isConnected() const;
    void disconnectFromHolder();

    struct Result
    {
        enum class Outcome
        {
            Answered,
            NotTaken,
            Unknown
        };
        Outcome outcome = Outcome::NotTaken;
        Fault fault; // the holder's failure, or what NotTaken and Unknown mean to the operator
        bool delivered() const { return outcome == Outcome::Answered; }
    };

    // Sends one line and waits for its outcome, at most until the deadline (and kTakenGraceMs
    // after it for a line the holder has taken). With `forMs` a timed line: its outcome is the
    // first half's, and the holder writes the second half itself.
    Result send(const SwitchLine &line, QDeadlineTimer deadline,
                std::optional<int> forMs = std::nullopt);
    // The same without waiting: the outcome comes as answered(). One line at a time: false (and
    // nothing sent) while one is on its way or when not connected.
    bool request(const SwitchLine &line, QDeadlineTimer deadline,
                 std::optional<int> forMs = std::nullopt);
    bool isBusy() const { return m_inFlight; }
    // Waits here for the outcome of the line on its way (as send() waits), then signals it as
    // answered().
    void waitForAnswer();

    // Asks for the holder's states and notices; they come as statesKnown() and lineSwitched()
    // while an event loop runs. A holder that has too many watchers answers with an error: then
    // watchRefused() comes, and the connection goes on, not watching. False (nothing sent) while
    // a line is on its way or when not connected.
    bool watch();
    // The holder has answered a watch with "ok" (and nothing has ended it since).
    bool isWatching() const { return m_watching; }
    // A watch is on its way, not yet answered.
    bool isWatchAsked() const
    {
        return std::find(m_asked.begin(), m_asked.end(), Asked::Watch) != m_asked.end();
    }

    // Told the connection's descriptor and how many answers the holder still owes on it,
    // whenever either changes; -1 before the connection is let go. For the last switch-off,
    // which sends its lines on the same connection from a signal handler.
    using ConnectionHook = std::function<void(qintptr descriptor, int answersOwed)>;
    // It is told the connection as it is now at once.
    void setConnectionHook(ConnectionHook hook);
    // Asks who keeps the rules in force and what they are: rulesKnown() while an event loop
    // runs. A holder of an older version does not know the word, and its refusal is passed over.
    bool askRules();

    QString devicePath() const { return m_device; }
    // The relays the holder's board has, as its last state line said (the others absent).
    int knownRelays() const { return m_knownRelays; }

    // For tests: called each time the socket has been read while a line's outcome is awaited,
    // so that a test can act between the reading and the look at the clock.
    void setAfterDrainForTests(std::function<void()> hook) { m_afterDrain = std::move(hook); }

signals:
    void answered(const tervalo::endpoint::Requester::Result &result);
    void lineSwitched(const tervalo::endpoint::SwitchLine &line);
    void statesKnown(const tervalo::endpoint::RelayStates &states);
    // The holder answered a watch with an error (it has too many watchers).
    void watchRefused(const tervalo::RuntimeError &error);
    // The holder's "rules": `owner` keeps them, `rules` in keeper/relay_rules.h's text (no names).
    void rulesKnown(const QByteArray &owner, const QByteArray &rules);
    // The holder went away (its program ended or stopped serving).
    void holderGone();

private:
    void readReplies();
    // Pulls what the system has for us without waiting; false when the holder is gone.
    bool drain();
    // Takes the whole lines of what Qt has read; false when the holder broke the bound and was
    // dropped.
    bool takeAvailable();
    void takeLines();
    void deadlineReached();
    // Decides the outcome of the line on its way when it can be decided now (`holderSilent`:
    // the holder can say nothing more).
    void settle(bool holderSilent);
    Result settledResult();
    Result waitHere();
    Result finish(Result::Outcome outcome, Fault fault);
    void emitNotices();
    void dropConnection();
    bool connectTo(const QString &address, bool shared, int timeoutMs);
    void tellConnection();

    QString m_device;
    QString m_sharedFolder;
    QString m_address;
    std::unique_ptr<QLocalSocket> m_socket;
    // The connection let go last, deleted once it is safe: it may be inside its own signal now.
    std::unique_ptr<QLocalSocket> m_closed;
    QByteArray m_buffer;
    QString m_refusal;
    std::function<void()> m_afterDrain;
    std::vector<SwitchLine> m_pendingNotices;
    std::vector<RelayStates> m_pendingStates;
    std::vector<RuntimeError> m_pendingRefusals;
    ConnectionHook m_connectionHook;
    int m_toldOwed = -1;
    qintptr m_toldDescriptor = -1;
    std::vector<RulesNotice> m_pendingRules;
    int m_knownRelays = 8;
    QTimer m_deadlineTimer;
    QDeadlineTimer m_deadline;
    std::optional<Result> m_outcome; // of the line on its way, once known
    bool m_inFlight = false;
    bool m_taken = false;
    bool m_inGrace = false;
    bool m_async = false;
    bool m_gone = false;
    // Answers still to come for watch and rules requests: they come first, in order, and are no
    // line's.
    enum class Asked
    {
        Watch,
        Rules
    };
    std::deque<Asked> m_asked;
    bool m_watching = false;
};

} // namespace tervalo::endpoint
