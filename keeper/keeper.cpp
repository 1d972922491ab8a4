// SPDX-License-Identifier: MIT
// The keeper's clock, its setting up (rules, board, what it knows), the relays a line switches,
// and its timers: a longest on-time's and a timed line's second half. The queue and the lines it
// writes are in keeper_queue.cpp, what it keeps and its ending in keeper_ending.cpp.
#include "keeper.h"

#include "keeper_private.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <map>

namespace tervalo::keeper {

namespace {

using endpoint::SwitchLine;

// Keeps one single-shot QTimer for each call still due, found by its id. The calls come from the
// event loop of the thread the clock lives in, so nothing falls due while that loop is not
// running.
class SystemClock : public Clock
{
public:
    // A monotonic time, so setting the system's date or time does not stretch or shorten an
    // on-time. Its values mean something only against one another.
    std::int64_t nowMs() const override { return QDeadlineTimer::current().deadline(); }
    quint64 after(int delayMs, std::function<void()> due) override
    {
        // Ids begin at 1, which leaves 0 free: the keeper uses 0 in `limitTimer` and `m_deadWait`
        // for no timer.
        const quint64 id = ++m_next;
        auto *timer = new QTimer(&m_timerParent);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, due] {
            const auto call = due; // the timer goes before the call, which may make others
            cancel(id);
            call();
        });
        // A time already past is due at once, but still through the event loop and not inside
        // after(): the caller has stored the id before its call runs.
        timer->start(std::max(0, delayMs));
        m_timers.emplace(id, timer);
        return id;
    }
    void cancel(quint64 id) override
    {
        // An id that has fired or was cancelled before is passed over, so cancelling twice does no
        // harm.
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        // Perhaps inside its own signal: deleted once that has returned, or with its parent.
        it->second->stop();
        it->second->deleteLater();
        m_timers.erase(it);
    }

private:
    // Parent of the timers: those still waiting when the clock is destroyed go with it, and their
    // calls are not made.
    QObject m_timerParent;
    quint64 m_next = 0;
    std::map<quint64, QTimer *> m_timers;
};

using detail::bit;

} // namespace

std::unique_ptr<Clock> systemClock()
{
    return std::make_unique<SystemClock>();
}

QString causeText(Keeper::Cause cause)
{
    switch (cause) {
    case Keeper::Cause::SecondHalf:
        return QStringLiteral("the second half of a timed line");
    case Keeper::Cause::Limit:
        return QStringLiteral("its longest on-time is up");
    case Keeper::Cause::Interlock:
        return QStringLiteral("another relay of its interlock group goes on");
    case Keeper::Cause::AllOnPart:
        return QStringLiteral("all on, its interlock groups left as they are");
    case Keeper::Cause::Ending:
        return QStringLiteral("the program that kept its time is ending");
    }
    return {};
}

Keeper::Keeper(WriteLine writeLine, Clock *clock, QObject *parent)
    : QObject(parent), m_writeLine(std::move(writeLine)),
      m_owner(QCoreApplication::applicationName())
{
    // A clock passed in stays the caller's and must outlive the keeper, whose destructor still
    // cancels timers on it.
    if (!clock) {
        m_ownClock = systemClock();
        clock = m_ownClock.get();
    }
    m_clock = clock;
}

// The clock may outlive the keeper, and a limit's call holds `this`: a timer left running would
// call into a destroyed object.
Keeper::~Keeper()
{
    for (const Pending &pending : m_pending)
        m_clock->cancel(pending.timer);
    for (const RelayTime &relay : m_relays) {
        if (relay.limitTimer)
            m_clock->cancel(relay.limitTimer);
    }
    if (m_deadWait)
        m_clock->cancel(m_deadWait);
}

void Keeper::setRules(const RelayRules &rules)
{
    m_rules = rules;
    // A limit taken away is no longer kept; one that is new counts from now for a relay known
    // on (one that is unknown is not counted: nothing says it is on).
    const std::int64_t now = m_clock->nowMs();
    // Goes past the board's own relays so that a limit taken away is stopped there too, while
    // counting starts only on relays the board has. An unknown state is an empty optional and does
    // not compare equal to true.
    for (int relay = 1; relay <= kRelays; ++relay) {
        const bool limited = m_rules.relay(relay).longestMs.has_value();
        RelayTime &time = m_relays[std::size_t(relay - 1)];
        if (!limited && time.onSinceMs)
            stopLimit(relay);
        else if (limited && !time.onSinceMs && relay <= m_relayCount &&
                 m_known[std::size_t(relay - 1)] == true)
            startLimit(relay, now);
    }
    changed();
}

void Keeper::setRefusal(const Fault &refusal)
{
    m_refusal = refusal;
    // Halves that would switch a relay on are dropped. Those that switch one off stay, so a relay
    // already on in a pulse still gets its off.
    if (m_refusal)
        cancelPending(allRelays(), true);
    changed();
}

void Keeper::setBoard(const board::Board &board, int answerTimeMs)
{
    m_board = board;
    m_answerTimeMs = answerTimeMs;
    // Comes after `m_board` is stored, because it writes the clamped count back into it; the other
    // way round the unclamped one would stay.
    setRelayCount(board.relays);
}

void Keeper::setRelayCount(int relays)
{
    m_relayCount = std::clamp(relays, 1, kRelays);
    m_board.relays = std::uint8_t(m_relayCount);
    // Relays the board does not have lose their limit and their part in a waiting half. A half for
    // all 8 cut to 4 relays then equals allRelays() and can still go as one line.
    for (int relay = m_relayCount + 1; relay <= kRelays; ++relay) {
        stopLimit(relay);
        cancelPending(bit(relay));
    }
    changed();
}

SwitchLine Keeper::makeLine(int relay, bool on) const
{
    return m_makeLine ? m_makeLine(std::uint8_t(relay), on)
                      : SwitchLine::shipped(std::uint8_t(relay), on);
}

// A rule may name relays beyond the board's count; they are left out of the mask.
std::uint8_t Keeper::groupRelays(const InterlockGroup &group) const
{
    std::uint8_t relays = 0;
    for (const int relay : group.relays) {
        if (relay <= m_relayCount)
            relays |= bit(relay);
    }
    return relays;
}

// One bit a relay, from the lowest up: 4 relays give 0x0F, 8 give 0xFF.
std::uint8_t Keeper::allRelays() const
{
    return std::uint8_t((1u << m_relayCount) - 1);
}

// Relay 0 in a line means all of them. A relay the board does not have gives an empty mask.
std::uint8_t Keeper::relaysOf(const SwitchLine &line) const
{
    if (line.relay == 0)
        return allRelays();
    return line.relay <= m_relayCount ? bit(line.relay) : 0;
}

// One line for everything is used only if `all` was asked for and the mask still covers the whole
// board. With 4 relays, 0x0F gives a single line for relay 0, but 0x07 gives three, for relays 1
// to 3, so that relay 4 is not touched.
std::vector<SwitchLine> Keeper::linesFor(std::uint8_t relays, bool on, bool all) const
{
    if (relays == 0)
        return {};
    if (all && relays == allRelays())
        return {makeLine(0, on)};
    std::vector<SwitchLine> lines;
    for (int relay = 1; relay <= m_relayCount; ++relay) {
        if (relays & bit(relay))
            lines.push_back(makeLine(relay, on));
    }
    return lines;
}

void Keeper::setKnownStates(const endpoint::RelayStates &states)
{
    const std::int64_t now = m_clock->nowMs();
    for (int relay = 1; relay <= m_relayCount; ++relay) {
        const auto &state = states[std::size_t(relay - 1)];
        // Unknown here does not wipe out what was known before, nor stop a count that runs.
        if (!state)
            continue;
        m_known[std::size_t(relay - 1)] = state;
        // A relay already counted keeps its start: being told again that it is on does not
        // lengthen its on-time.
        if (*state && m_rules.relay(relay).longestMs && !m_relays[std::size_t(relay - 1)].onSinceMs)
            startLimit(relay, now);
        else if (!*state)
            stopLimit(relay);
    }
    changed();
}

void Keeper::learn(const SwitchLine &line, bool wentOut)
{
    noteWritten(line,
                wentOut ? Fault() : Fault(RuntimeError{errc::WriteFailed, "not written whole"}),
                false);
    changed();
}

// `sinceMs` may lie in the past: with a longest of 10000 ms and a start 4000 ms ago the timer gets
// 6000 ms, and a limit already passed gets 0. Does nothing for a relay without a limit or one
// already counted.
void Keeper::startLimit(int relay, std::int64_t sinceMs)
{
    RelayTime &time = m_relays[std::size_t(relay - 1)];
    const auto longest = m_rules.relay(relay).longestMs;
    if (!longest || time.onSinceMs)
        return;
    time.onSinceMs = sinceMs;
    const auto left = std::max<std::int64_t>(0, sinceMs + *longest - m_clock->nowMs());
    time.limitTimer = m_clock->after(int(left), [this, relay] { limitReached(relay); });
}

void Keeper::stopLimit(int relay)
{
    RelayTime &time = m_relays[std::size_t(relay - 1)];
    if (time.limitTimer)
        m_clock->cancel(time.limitTimer);
    time.limitTimer = 0;
    time.onSinceMs.reset();
}

void Keeper::limitReached(int relay)
{
    RelayTime &time = m_relays[std::size_t(relay - 1)];
    // This timer has just fired, so its id is spent; 0 tells stopLimit and the destructor that
    // there is none to cancel.
    time.limitTimer = 0;
    if (m_ended)
        return;
    // It stays counted (onSinceMs) until its off goes out: an off that fails is owed.
    m_urgent.emplace_back(makeLine(relay, false), Cause::Limit);
    pump();
}

void Keeper::halfDue(quint64 id)
{
    // Looked up by id instead of held by reference, as the vector may have changed since the timer
    // was set; a half cancelled meanwhile is simply not found.
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [id](const Pending &pending) { return pending.id == id; });
    if (it == m_pending.end() || m_ended)
        return;
    // Copied because the erase ends the entry's life, and its relays are needed after it. They may
    // be fewer than at first, if cancelPending took some out.
    const Pending due = *it;
    m_pending.erase(it);
    for (const SwitchLine &line : linesFor(due.relays, due.on, due.all)) {
        if (line.on) // an "on" keeps the interlocks, in turn with every other line
            m_queue.push_back(Job{{line, std::nullopt}, {}, {}, {}, false, Cause::SecondHalf});
        else // an off never waits
            m_urgent.emplace_back(line, Cause::SecondHalf);
    }
    pump();
}

// Takes `relays` out of each waiting half; one that has others left keeps its timer and its time.
// Taking 0x02 from 0x07 leaves 0x05, due as before. With `onHalvesOnly` the halves that switch off
// are left whole.
void Keeper::cancelPending(std::uint8_t relays, bool onHalvesOnly)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (onHalvesOnly && !it->on) {
            ++it;
            continue;
        }
        it->relays &= std::uint8_t(~relays);
        if (it->relays == 0) {
            m_clock->cancel(it->timer);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace tervalo::keeper
