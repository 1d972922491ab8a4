// SPDX-License-Identifier: MIT
#include "keeper.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <map>

namespace tervalo::keeper {

namespace {

using endpoint::SwitchLine;

class SystemClock : public Clock
{
public:
    std::int64_t nowMs() const override { return QDeadlineTimer::current().deadline(); }
    quint64 after(int delayMs, std::function<void()> due) override
    {
        const quint64 id = ++m_next;
        auto *timer = new QTimer(&m_timerParent);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, due] {
            const auto call = due; // the timer goes before the call, which may make others
            cancel(id);
            call();
        });
        timer->start(std::max(0, delayMs));
        m_timers.emplace(id, timer);
        return id;
    }
    void cancel(quint64 id) override
    {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        // Perhaps inside its own signal: deleted once that has returned, or with its parent.
        it->second->stop();
        it->second->deleteLater();
        m_timers.erase(it);
    }

private:
    QObject m_timerParent;
    quint64 m_next = 0;
    std::map<quint64, QTimer *> m_timers;
};

std::uint8_t bit(int relay)
{
    return std::uint8_t(1u << (relay - 1));
}

RuntimeError endingError()
{
    return RuntimeError{errc::NotTaken,
                        "The program that holds the device is ending: the line was not sent"};
}

RuntimeError interlockError(int relay, int other, const RuntimeError &failure)
{
    return RuntimeError{errc::InterlockFailed,
                        QStringLiteral("Relay %1 was not switched on: relay %2 of its interlock "
                                       "group could not be switched off first (%3 %4)")
                            .arg(relay)
                            .arg(other)
                            .arg(failure.number)
                            .arg(QString::fromStdString(failure.description))
                            .toStdString()};
}

RuntimeError durationError(int ms)
{
    return RuntimeError{errc::InvalidArgument,
                        QStringLiteral("A timed line lasts %1 to %2, not %3 ms")
                            .arg(formatDuration(kShortestMs), formatDuration(kLongestMs))
                            .arg(ms)
                            .toStdString()};
}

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
    if (!clock) {
        m_ownClock = systemClock();
        clock = m_ownClock.get();
    }
    m_clock = clock;
}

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
    if (m_refusal)
        cancelPending(allRelays(), true);
    changed();
}

void Keeper::setBoard(const board::Board &board, int answerTimeMs)
{
    m_board = board;
    m_answerTimeMs = answerTimeMs;
    setRelayCount(board.relays);
}

void Keeper::setRelayCount(int relays)
{
    m_relayCount = std::clamp(relays, 1, kRelays);
    m_board.relays = std::uint8_t(m_relayCount);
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

std::uint8_t Keeper::groupRelays(const InterlockGroup &group) const
{
    std::uint8_t relays = 0;
    for (const int relay : group.relays) {
        if (relay <= m_relayCount)
            relays |= bit(relay);
    }
    return relays;
}

std::uint8_t Keeper::allRelays() const
{
    return std::uint8_t((1u << m_relayCount) - 1);
}

std::uint8_t Keeper::relaysOf(const SwitchLine &line) const
{
    if (line.relay == 0)
        return allRelays();
    return line.relay <= m_relayCount ? bit(line.relay) : 0;
}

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
        if (!state)
            continue;
        m_known[std::size_t(relay - 1)] = state;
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
    time.limitTimer = 0;
    if (m_ended)
        return;
    // It stays counted (onSinceMs) until its off goes out: an off that fails is owed.
    m_urgent.emplace_back(makeLine(relay, false), Cause::Limit);
    pump();
}

void Keeper::halfDue(quint64 id)
{
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [id](const Pending &pending) { return pending.id == id; });
    if (it == m_pending.end() || m_ended)
        return;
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

void Keeper::submit(const Request &request, Done done, Admit admit, QObject *context)
{
    const auto refuse = [&](const RuntimeError &error) {
        if (done)
            done(Outcome{error, false, std::nullopt});
    };
    if (m_ended || m_endWanted)
        return refuse(endingError());
    if (m_refusal && (request.line.on || request.forMs))
        return refuse(*m_refusal);
    if (request.forMs) {
        if (*request.forMs < kShortestMs || *request.forMs > kLongestMs)
            return refuse(durationError(*request.forMs));
        if (const Fault tooShort =
                pulseFault(*request.forMs, m_board, m_answerTimeMs, request.line.relay == 0))
            return refuse(*tooShort);
    }
    m_queue.push_back(
        Job{request, std::move(done), std::move(admit), context, context != nullptr, {}});
    pump();
}

Keeper::Outcome Keeper::submitAndWait(const Request &request)
{
    QEventLoop loop;
    std::optional<Outcome> outcome;
    submit(request, [&](const Outcome &result) {
        outcome = result;
        loop.quit();
    });
    if (!outcome)
        loop.exec();
    return outcome.value_or(Outcome{endingError(), false, std::nullopt});
}

bool Keeper::wouldWait() const
{
    return m_busy || m_deadWait != 0 || !m_queue.empty();
}

void Keeper::withdraw(QObject *context)
{
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [context](const Job &job) {
                                     return job.hasContext && job.context == context;
                                 }),
                  m_queue.end());
    changed();
}

void Keeper::pump()
{
    if (m_busy) {
        m_again = true; // the writer is running: this comes once it has returned
        return;
    }
    m_busy = true;
    do {
        m_again = false;
        for (;;) {
            while (!m_urgent.empty() && !m_endWanted) {
                const auto [line, cause] = m_urgent.front();
                m_urgent.pop_front();
                (void)writeOwn(line, cause);
            }
            if (m_endWanted || m_deadWait != 0 || m_queue.empty() || !runHead())
                break;
        }
    } while (m_again && !m_endWanted);
    m_busy = false;
    if (m_endWanted)
        runEnd();
    changed();
}

bool Keeper::runHead()
{
    Job &head = m_queue.front();
    if (head.hasContext && !head.context) {
        m_queue.pop_front();
        return true;
    }
    const SwitchLine &line = head.request.line;
    if (line.on && line.relay != 0 && line.relay <= m_relayCount) {
        if (const InterlockGroup *group = m_rules.groupOf(line.relay)) {
            const std::int64_t now = m_clock->nowMs();
            std::int64_t ready = now;
            for (const int other : group->relays) {
                if (other == line.relay || other > m_relayCount)
                    continue;
                if (m_known[std::size_t(other - 1)] != false) {
                    if (const Fault failed = writeOwn(makeLine(other, false), Cause::Interlock)) {
                        const Job job = std::move(m_queue.front());
                        m_queue.pop_front();
                        finish(job, Outcome{interlockError(line.relay, other, *failed), false,
                                            std::nullopt});
                        return true;
                    }
                }
                if (const auto offAt = m_relays[std::size_t(other - 1)].offAtMs)
                    ready = std::max(ready, *offAt + group->deadMs);
            }
            const std::int64_t wait = ready - now;
            if (wait > 0) {
                // Looked at again when it has passed: what went on meanwhile goes off first.
                m_deadWait = m_clock->after(int(wait), [this] {
                    m_deadWait = 0;
                    pump();
                });
                return false;
            }
        }
    }
    const Job job = std::move(m_queue.front());
    m_queue.pop_front();
    if (job.admit) {
        Fault refused;
        if (const Fault thrown = catchInternalError([&] { refused = job.admit(); }))
            refused = thrown;
        if (refused) {
            finish(job, Outcome{refused, false, std::nullopt});
            return true;
        }
    }
    finish(job, writeRequest(job));
    return true;
}

Keeper::Outcome Keeper::writeRequest(const Job &job)
{
    const SwitchLine &line = job.request.line;
    const std::uint8_t relays = relaysOf(line);
    // A newer line for a relay cancels its pending half; one that switches a relay of a group on
    // also the "on" halves of the others, which would switch it off again.
    cancelPending(relays);
    std::uint8_t grouped = 0;
    for (const InterlockGroup &group : m_rules.groups)
        grouped |= groupRelays(group);
    if (line.on && line.relay != 0 && (grouped & relays))
        cancelPending(std::uint8_t(groupRelays(*m_rules.groupOf(line.relay)) & ~relays), true);

    Outcome outcome;
    if (line.relay == 0 && line.on && grouped != 0) {
        // The board's own "all on" would break the groups: the others, one line each.
        for (int relay = 1; relay <= m_relayCount; ++relay) {
            if (grouped & bit(relay))
                continue;
            if (const Fault failed = writeOwn(makeLine(relay, true), Cause::AllOnPart)) {
                outcome.result = failed; // an "on" stops at its first failure
                break;
            }
        }
    } else {
        outcome.written = true;
        outcome.result = callWriter(line);
        noteWritten(line, outcome.result, job.own.has_value());
    }
    if (outcome.result)
        return outcome;
    const std::int64_t now = m_clock->nowMs();
    if (job.request.forMs && relays != 0) {
        Pending pending;
        pending.relays = relays;
        pending.on = !line.on;
        pending.all = line.relay == 0;
        pending.dueMs = now + *job.request.forMs;
        pending.id = ++m_nextPending;
        pending.timer =
            m_clock->after(*job.request.forMs, [this, id = pending.id] { halfDue(id); });
        m_pending.push_back(pending);
        outcome.secondHalfMs = *job.request.forMs;
    }
    if (line.on) {
        for (int relay = 1; relay <= m_relayCount; ++relay) {
            const RelayTime &time = m_relays[std::size_t(relay - 1)];
            const auto longest = m_rules.relay(relay).longestMs;
            if (!(relays & bit(relay)) || !time.onSinceMs || !longest)
                continue;
            const int left = int(std::max<std::int64_t>(0, *time.onSinceMs + *longest - now));
            if (!outcome.secondHalfMs || left < *outcome.secondHalfMs)
                outcome.secondHalfMs = left;
        }
    }
    return outcome;
}

Fault Keeper::callWriter(const SwitchLine &line)
{
    Fault result;
    if (const Fault thrown = catchInternalError([&] { result = m_writeLine(line); }))
        result = thrown;
    return result;
}

Fault Keeper::writeOwn(const SwitchLine &line, Cause cause)
{
    // An off of its own ends what was pending for the relay: an "on" half would undo it.
    if (cause == Cause::Limit || cause == Cause::Interlock || cause == Cause::Ending)
        cancelPending(relaysOf(line));
    const Fault result = callWriter(line);
    noteWritten(line, result, true);
    emit wrote(line, result, cause);
    return result;
}

void Keeper::noteWritten(const SwitchLine &line, const Fault &result, bool own)
{
    const std::uint8_t relays = relaysOf(line);
    const std::int64_t now = m_clock->nowMs();
    for (int relay = 1; relay <= m_relayCount; ++relay) {
        if (!(relays & bit(relay)))
            continue;
        RelayTime &time = m_relays[std::size_t(relay - 1)];
        auto &known = m_known[std::size_t(relay - 1)];
        if (!result) {
            known = line.on;
            time.owedOff = false;
            if (line.on) {
                startLimit(relay, now);
            } else {
                stopLimit(relay);
                time.offAtMs = now;
            }
        } else {
            known.reset();
            if (line.on)
                startLimit(relay, now); // it may have gone on
            else if (own || time.onSinceMs)
                time.owedOff = true;
        }
    }
}

void Keeper::finish(const Job &job, const Outcome &outcome)
{
    if (job.own) {
        if (outcome.written)
            emit wrote(job.request.line, outcome.result, *job.own);
        return;
    }
    if (job.done && (!job.hasContext || job.context))
        job.done(outcome);
}

bool Keeper::isKeeping() const
{
    if (!m_pending.empty() || !m_queue.empty() || m_deadWait != 0 || !m_urgent.empty())
        return true;
    // A limit whose off failed is owed to the ending, not waited for.
    return std::any_of(m_relays.begin(), m_relays.end(),
                       [](const RelayTime &time) { return time.limitTimer != 0; });
}

Keeper::Keeping Keeper::keeping(int relay) const
{
    Keeping keeping;
    if (relay < 1 || relay > m_relayCount)
        return keeping;
    const std::int64_t now = m_clock->nowMs();
    const auto left = [now](std::int64_t at) { return int(std::max<std::int64_t>(0, at - now)); };
    for (const Pending &pending : m_pending) {
        if (!(pending.relays & bit(relay)))
            continue;
        (pending.on ? keeping.onInMs : keeping.offInMs) = left(pending.dueMs);
    }
    const RelayTime &time = m_relays[std::size_t(relay - 1)];
    if (time.onSinceMs && time.limitTimer)
        keeping.limitInMs = left(*time.onSinceMs + *m_rules.relay(relay).longestMs);
    return keeping;
}

std::vector<SwitchLine> Keeper::endLines() const
{
    std::uint8_t owed = 0;
    for (const Pending &pending : m_pending) {
        if (!pending.on)
            owed |= pending.relays;
    }
    for (int relay = 1; relay <= m_relayCount; ++relay) {
        const RelayTime &time = m_relays[std::size_t(relay - 1)];
        if (time.onSinceMs || time.owedOff)
            owed |= bit(relay);
    }
    return linesFor(owed, false, true);
}

void Keeper::end()
{
    if (m_ended)
        return;
    m_endWanted = true;
    if (!m_busy)
        runEnd();
}

void Keeper::runEnd()
{
    m_endWanted = false;
    m_ended = true;
    const std::vector<SwitchLine> lines = endLines();
    if (m_deadWait)
        m_clock->cancel(m_deadWait);
    m_deadWait = 0;
    m_urgent.clear();
    std::deque<Job> waiting;
    waiting.swap(m_queue);
    for (const Job &job : waiting)
        finish(job, Outcome{endingError(), false, std::nullopt});
    for (const Pending &pending : m_pending)
        m_clock->cancel(pending.timer);
    m_pending.clear();
    m_busy = true; // nothing may come between the ending's lines
    for (const SwitchLine &line : lines)
        (void)writeOwn(line, Cause::Ending);
    m_busy = false;
    for (int relay = 1; relay <= kRelays; ++relay)
        stopLimit(relay);
    changed();
}

void Keeper::changed()
{
    const bool keepingNow = isKeeping();
    if (keepingNow || m_wasKeeping)
        emit keepingChanged();
    m_wasKeeping = keepingNow;
}

} // namespace tervalo::keeper
