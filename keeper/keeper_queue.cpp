// SPDX-License-Identifier: MIT
// The keeper's queue: requests taken in turn, an interlock's offs and dead time before a line
// that switches a relay of a group on, and every line it hands to the writer.
#include "keeper.h"

#include "keeper_private.h"

#include <QEventLoop>

#include <algorithm>

namespace tervalo::keeper {

namespace {

using endpoint::SwitchLine;

using detail::bit;
using detail::endingError;

// Puts the number and text of the writer's failure into the message, so the cause is still
// readable behind the one InterlockFailed number.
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

// A refusal is answered at once, ahead of any lines that wait; only a request that passes the
// checks joins the queue. When the writer is idle and no dead time runs, pump() may write the line
// and call `done` before this returns.
void Keeper::submit(const Request &request, Done done, Admit admit, QObject *context)
{
    const auto refuse = [&](const RuntimeError &error) {
        if (done)
            done(Outcome{error, false, std::nullopt});
    };
    // m_endWanted covers the time between an end() called from within the writer and runEnd(),
    // when m_ended is not set yet.
    if (m_ended || m_endWanted)
        return refuse(endingError());
    // forMs alone is enough to refuse: an "off for D" would switch the relay on again with its
    // second half.
    if (m_refusal && (request.line.on || request.forMs))
        return refuse(*m_refusal);
    if (request.forMs) {
        if (*request.forMs < kShortestMs || *request.forMs > kLongestMs)
            return refuse(durationError(*request.forMs));
        if (const Fault tooShort =
                pulseFault(*request.forMs, m_board, m_answerTimeMs, request.line.relay == 0))
            return refuse(*tooShort);
    }
    // Whether a context was given is stored apart, because a QPointer whose object is gone looks
    // the same as one that never had any.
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
    // The outcome may have come during submit(). quit() does nothing on a loop that has not
    // started, so exec() would then wait with nothing left to end it.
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
                                     // hasContext keeps a null `context` from matching the
                                     // requests submitted without one.
                                     return job.hasContext && job.context == context;
                                 }),
                  m_queue.end());
    changed();
}

// The one place that takes lines from the queues. m_busy makes a nested call, such as a submit()
// from the writer's own event loop, return at once with m_again set, and the outer call then goes
// on with what was added. A wanted end stops the loops; runEnd() answers whatever is still queued.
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
            // These are written before the next request and also while a dead time runs, since
            // m_deadWait is tested only after this loop.
            while (!m_urgent.empty() && !m_endWanted) {
                const auto [line, cause] = m_urgent.front();
                m_urgent.pop_front();
                (void)writeOwn(line, cause);
            }
            // runHead() returns false only after starting the dead-time timer, which calls pump()
            // again when it is due.
            if (m_endWanted || m_deadWait != 0 || m_queue.empty() || !runHead())
                break;
        }
    } while (m_again && !m_endWanted);
    m_busy = false;
    if (m_endWanted)
        runEnd();
    changed();
}

// Returns true whenever the first job has left the queue, whether written, refused or dropped. On
// false the job stays at the front, so later lines keep their place behind it, and the whole group
// is checked again on the next run.
bool Keeper::runHead()
{
    Job &head = m_queue.front();
    if (head.hasContext && !head.context) {
        m_queue.pop_front();
        return true;
    }
    const SwitchLine &line = head.request.line;
    // An "all on" passes by here; writeRequest() deals with the groups for it.
    if (line.on && line.relay != 0 && line.relay <= m_relayCount) {
        if (const InterlockGroup *group = m_rules.groupOf(line.relay)) {
            const std::int64_t now = m_clock->nowMs();
            // The latest moment at which the dead time of every other relay in the group is over.
            // With now at 5000, relay 2 off at 4800 and a dead time of 500, ready is 5300 and the
            // wait 300.
            std::int64_t ready = now;
            for (const int other : group->relays) {
                if (other == line.relay || other > m_relayCount)
                    continue;
                // The state is an optional, and an empty one is not equal to false, so a relay in
                // an unknown state is switched off like one that is on.
                if (m_known[std::size_t(other - 1)] != false) {
                    if (const Fault failed = writeOwn(makeLine(other, false), Cause::Interlock)) {
                        const Job job = std::move(m_queue.front());
                        m_queue.pop_front();
                        finish(job, Outcome{interlockError(line.relay, other, *failed), false,
                                            std::nullopt});
                        return true;
                    }
                }
                // Applies also to a relay already known to be off, as it may have gone off just
                // now. One with no recorded time adds no wait.
                if (const auto offAt = m_relays[std::size_t(other - 1)].offAtMs)
                    ready = std::max(ready, *offAt + group->deadMs);
            }
            // `now` was read before the offs were written, so a slow writer makes the wait a
            // little longer, never shorter.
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
    // The job leaves the queue before admit or the writer runs, since both call outside code that
    // may submit or withdraw.
    const Job job = std::move(m_queue.front());
    m_queue.pop_front();
    if (job.admit) {
        Fault refused;
        // A fault from catchInternalError takes the place of admit's answer, so the line stays
        // unwritten in that case too.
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

// Cancels the older halves, writes, and only after a line that went out whole sets up its own
// second half. After a failure the older halves stay cancelled and no new one is made.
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
    // For relay 1 of a group 1,2,3 the mask is 111 without 001, so 110: relays 2 and 3 lose their
    // "on" halves but keep their "off" halves.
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
        // Set before the result is known: a line that failed in the writer still counts as
        // written, unlike one that was refused.
        outcome.written = true;
        outcome.result = callWriter(line);
        noteWritten(line, outcome.result, job.own.has_value());
    }
    if (outcome.result)
        return outcome;
    // Read again after the write, so the second half counts from when the writer returned.
    const std::int64_t now = m_clock->nowMs();
    if (job.request.forMs && relays != 0) {
        Pending pending;
        pending.relays = relays;
        pending.on = !line.on;
        pending.all = line.relay == 0;
        pending.dueMs = now + *job.request.forMs;
        // The timer carries an id and no pointer, because entries of the m_pending vector move
        // when others are added or removed.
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
            // The earlier end is reported: "on for 10 s" on a relay with 4 s left of its longest
            // on-time gives 4000.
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

// The states are brought up to date before wrote() is emitted, so a slot that asks the keeper sees
// the result of this line.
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

// Updates state, limit and owed off for each relay the line covers. After a failure the relay may
// be in either state, so the code takes the less favourable one: a failed "on" starts the limit,
// and a failed "off" can leave an off owed.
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
            // Any line that went out whole settles the debt, an "on" too: from then on the relay
            // follows that newer line.
            time.owedOff = false;
            if (line.on) {
                startLimit(relay, now);
            } else {
                stopLimit(relay);
                time.offAtMs = now;
            }
        } else {
            // Unknown makes runHead() switch this relay off before another of its group goes on.
            // offAtMs is left alone, so no dead time is counted from an off that failed.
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
    // A line of the keeper's own has no caller to answer, so it is reported by wrote(), and only
    // if it reached the writer; one dropped at the ending passes silently.
    if (job.own) {
        if (outcome.written)
            emit wrote(job.request.line, outcome.result, *job.own);
        return;
    }
    if (job.done && (!job.hasContext || job.context))
        job.done(outcome);
}

} // namespace tervalo::keeper
