// SPDX-License-Identifier: MIT
#pragma once
// The keeper: what the program that holds a device does about time. Every line for the board, the
// owner's own, its peers' (through endpoint::Holder) and a bridge's commands, goes through it to
// the owner's writer; it writes timed lines in two halves, keeps each relay's longest on-time,
// keeps interlock groups, and says what an ending must still write. Timers on the owner's event
// loop, no thread.
//
// Use (any program with a Qt event loop; no widgets needed):
//
//   keeper::Keeper keeper([&](const endpoint::SwitchLine &line) -> Fault {
//       // write the line through the program's own PortSession, as before there was a keeper
//   });
//   keeper.setRules(rules);                 // relay_rules.h, from the store or the bridge's file
//   keeper.setBoard(board, answerTimeMs);   // the relays it has; the shortest pulse it takes
//   keeper.setKnownStates(states);          // what the owner knows when it begins
//   holder.setKeeper(&keeper);              // peers' lines go through it, its own lines are told
//   connect(&keeper, &keeper::Keeper::wrote, ...);  // a line of its own: show it, publish it
//   keeper.submit({line, forMs}, [](const keeper::Keeper::Outcome &outcome) { ... });
//   ...
//   keeper.end();                           // on the way out: the offs still owed go out
//
// - Timed lines. "On for D": on, and D after it went out, off. "Off for D": off, and D later on
//   again. The second half is a line of the keeper's own (Cause::SecondHalf). Any newer line for
//   a relay, from anyone, cancels its pending half when it is written; "all" cancels every
//   pending half.
// - The longest on-time (RelayRule::longestMs). A relay that goes on, by any line, goes off that
//   long after it went on (Cause::Limit). Another "on" meanwhile does not start it again, and a
//   longer "on for D" ends at the limit (Outcome::secondHalfMs says when).
// - Interlock groups. A line that switches a relay of a group on first switches off the others of
//   the group that are not known to be off (Cause::Interlock), then waits until the dead time has
//   passed since the last of them went off: a timer, not a wait, so the owner keeps serving. Lines
//   that come meanwhile wait their turn behind it, in order, and the request's outcome comes once
//   its own line is written. It also cancels the pending "on" halves of the others of its group.
//   "All on" where the rules have groups switches on every relay that is in no group, each with a
//   line of its own (Cause::AllOnPart), and leaves the groups' relays as they are.
// - Ending. end() writes an off for every relay with a pending "off" half, every relay on under a
//   longest on-time and every relay whose off of the keeper's own failed (endLines()); a pending
//   "on" half is never written. A bridge that keeps its relays at its stop writes endLines()
//   alone.
// - Failures. A line that does not go out whole leaves its relays unknown. A second half, a
//   limit's off or an interlock's off that fails is reported (wrote() with the failure) and not
//   tried again by itself; the relay is unknown, an off it owes is written at the ending, and a
//   relay under a longest on-time still goes off at its limit (a failed "on" may have gone on).
//   A relay whose interlock off fails is not switched on: the request fails with 8071.
// The writer is never called again before it has returned, also when it runs an event loop of
// its own: whatever comes meanwhile waits.

#include "durations.h"
#include "line_protocol.h"
#include "relay_rules.h"
#include "runtime_error.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tervalo::keeper {

// The time a keeper goes by: the system's monotonic clock and Qt's timers (systemClock()), or a
// test's own.
class Clock
{
public:
    virtual ~Clock() = default;
    // Milliseconds on a clock that never goes back.
    virtual std::int64_t nowMs() const = 0;
    // Calls `due` from the event loop once `delayMs` has passed; the id given cancels it.
    virtual quint64 after(int delayMs, std::function<void()> due) = 0;
    virtual void cancel(quint64 id) = 0;
};

class Keeper : public QObject
{
    Q_OBJECT
public:
    using WriteLine = std::function<Fault(const endpoint::SwitchLine &line)>;
    // The line that switches `relay` (0: all) on or off, as the owner writes it (its own bytes).
    using MakeLine = std::function<endpoint::SwitchLine(std::uint8_t relay, bool on)>;

    // Why the keeper wrote a line of its own.
    enum class Cause
    {
        SecondHalf, // the second half of a timed line
        Limit,      // the relay's longest on-time is up
        Interlock,  // another relay of its group goes on
        AllOnPart,  // one relay of an "all on" where the rules have interlock groups
        Ending,     // end(): an off still owed
    };

    struct Request
    {
        endpoint::SwitchLine line;
        std::optional<int> forMs; // a timed line: the second half this long after the first
    };
    struct Outcome
    {
        Fault result;         // empty: done
        bool written = false; // the request's own line went to the writer (whole when no result)
        // When the relay goes back by itself (its second half, or its longest on-time's off,
        // whichever is first), in ms from now.
        std::optional<int> secondHalfMs;
    };
    // Called right before the request's own line is written, after any interlock's offs and
    // dead time: a failure keeps it unwritten and is its outcome (a peer's deadline that passed).
    using Admit = std::function<Fault()>;
    using Done = std::function<void(const Outcome &outcome)>;

    // What the keeper keeps of one relay, in ms from now.
    struct Keeping
    {
        std::optional<int> offInMs;   // a pending "off" half
        std::optional<int> onInMs;    // a pending "on" half
        std::optional<int> limitInMs; // on under its longest on-time
    };

    // `clock` (if given) must outlive the keeper.
    explicit Keeper(WriteLine writeLine, Clock *clock = nullptr, QObject *parent = nullptr);
    ~Keeper() override;

    void setRules(const RelayRules &rules);
    const RelayRules &rules() const { return m_rules; }
    // Who keeps these rules, as a holder tells its peers ("tervalo-mqtt"): one word.
    void setOwner(const QString &owner) { m_owner = owner; }
    QString owner() const { return m_owner; }
    // The board: its relays, and the shortest pulse it takes (durations.h).
    void setBoard(const board::Board &board, int answerTimeMs);
    // Fewer relays than the board's kind says (a Modbus board's read found fewer).
    void setRelayCount(int relays);
    int relayCount() const { return m_relayCount; }
    void setLineMaker(MakeLine makeLine) { m_makeLine = std::move(makeLine); }
    // While set, every request that would switch a relay on (an "on", a timed line of either
    // kind) is refused unwritten with it, and the pending "on" halves are dropped; offs go out
    // as before. An owner whose rules cannot be read keeps nothing from switching on that way.
    void setRefusal(const Fault &refusal);
    const Fault &refusal() const { return m_refusal; }

    // What the owner knows when it begins (a relay found on under a longest on-time counts from
    // now), and what it learns of lines it wrote itself without the keeper (a cut line completed
    // toward off) or read from a Modbus board.
    void setKnownStates(const endpoint::RelayStates &states);
    void learn(const endpoint::SwitchLine &line, bool wentOut);
    const endpoint::RelayStates &knownStates() const { return m_known; }

    // Writes the request, now or after the lines before it; `done` is called once, perhaps before
    // submit returns, and never when `context` (if given) has gone by then. A timed line
    // shorter than the board takes, or outside 50 ms to 24 h, is refused unwritten.
    void submit(const Request &request, Done done, Admit admit = {}, QObject *context = nullptr);
    // The same, waiting here (an event loop of its own) while an interlock's dead time runs.
    Outcome submitAndWait(const Request &request);
    // Whether a line submitted now would wait for others (a dead time runs, lines wait).
    bool wouldWait() const;
    // Drops the requests of `context` not yet written; their `done` is never called.
    void withdraw(QObject *context);

    // Whether it has anything to do later: a pending half, a relay under its longest on-time, a
    // line waiting. A program that holds the device only for its own lines stays while it does.
    bool isKeeping() const;
    Keeping keeping(int relay) const;
    // The offs an ending owes, in the owner's own lines ("all off" when every relay owes one).
    std::vector<endpoint::SwitchLine> endLines() const;
    // Writes endLines() and keeps nothing more: lines waiting are answered 8040 and later ones
    // refused. From within the writer (an event loop it runs) it happens once the writer returns.
    void end();
    bool hasEnded() const { return m_ended; }

signals:
    // A line of the keeper's own went to the writer, with its failure if it did not go out whole.
    void wrote(const tervalo::endpoint::SwitchLine &line, const tervalo::Fault &result,
               tervalo::keeper::Keeper::Cause cause);
    // What it keeps changed (a half pending or written, a limit started or over).
    void keepingChanged();

private:
    struct Pending
    {
        quint64 id = 0;
        quint64 timer = 0;
        std::uint8_t relays = 0; // bit N-1 for relay N
        bool on = false;
        bool all = false; // from an "all" line: one line again while it covers every relay
        std::int64_t dueMs = 0;
    };
    struct RelayTime
    {
        std::optional<std::int64_t> onSinceMs; // under a longest on-time: since it went on
        quint64 limitTimer = 0;
        std::optional<std::int64_t> offAtMs; // when it last went off (the dead time counts from it)
        bool owedOff = false;
    };
    struct Job
    {
        Request request;
        Done done;
        Admit admit;
        QPointer<QObject> context;
        bool hasContext = false;
        std::optional<Cause> own; // a line of the keeper's own (an "on" half)
    };

    void pump();
    // Runs the first job; false when it waits for a dead time.
    bool runHead();
    Outcome writeRequest(const Job &job);
    Fault callWriter(const endpoint::SwitchLine &line);
    Fault writeOwn(const endpoint::SwitchLine &line, Cause cause);
    void noteWritten(const endpoint::SwitchLine &line, const Fault &result, bool own);
    void startLimit(int relay, std::int64_t sinceMs);
    void stopLimit(int relay);
    void limitReached(int relay);
    void halfDue(quint64 id);
    void cancelPending(std::uint8_t relays, bool onHalvesOnly = false);
    void finish(const Job &job, const Outcome &outcome);
    void runEnd();
    void changed();
    std::uint8_t relaysOf(const endpoint::SwitchLine &line) const;
    std::uint8_t allRelays() const;
    std::uint8_t groupRelays(const InterlockGroup &group) const;
    std::vector<endpoint::SwitchLine> linesFor(std::uint8_t relays, bool on, bool all) const;
    endpoint::SwitchLine makeLine(int relay, bool on) const;

    WriteLine m_writeLine;
    std::unique_ptr<Clock> m_ownClock;
    Clock *m_clock = nullptr;
    RelayRules m_rules;
    QString m_owner;
    MakeLine m_makeLine;
    Fault m_refusal;
    board::Board m_board;
    int m_answerTimeMs = 0;
    int m_relayCount = kRelays;
    endpoint::RelayStates m_known{};
    std::array<RelayTime, kRelays> m_relays{};
    std::vector<Pending> m_pending;
    quint64 m_nextPending = 0;
    std::deque<Job> m_queue;
    std::deque<std::pair<endpoint::SwitchLine, Cause>> m_urgent; // offs due, written first
    quint64 m_deadWait = 0; // the timer of a dead time that runs
    bool m_busy = false;
    bool m_again = false;
    bool m_ended = false;
    bool m_endWanted = false;
    bool m_wasKeeping = false;
};

// The system's monotonic clock with Qt's precise timers.
std::unique_ptr<Clock> systemClock();

// "the second half of a timed line", "its longest on-time", ...: for the owner's messages.
QString causeText(Keeper::Cause cause);

} // namespace tervalo::keeper
