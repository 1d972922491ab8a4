// SPDX-License-Identifier: MIT
// What the keeper keeps (isKeeping, keeping), and its ending: the offs it still owes.
#include "keeper.h"

#include "keeper_private.h"

#include <algorithm>

namespace tervalo::keeper {

namespace {

using endpoint::SwitchLine;

using detail::bit;
using detail::endingError;

} // namespace

// Tells whether a timer or a waiting line still needs the event loop. It looks at limitTimer and
// not at onSinceMs or owedOff, so a relay whose failed off is merely owed does not count here,
// though endLines() still includes it.
bool Keeper::isKeeping() const
{
    if (!m_pending.empty() || !m_queue.empty() || m_deadWait != 0 || !m_urgent.empty())
        return true;
    // A limit whose off failed is owed to the ending, not waited for.
    return std::any_of(m_relays.begin(), m_relays.end(),
                       [](const RelayTime &time) { return time.limitTimer != 0; });
}

// Turns the stored due times into ms left from now. A relay outside 1 to m_relayCount gets an
// empty Keeping.
Keeper::Keeping Keeper::keeping(int relay) const
{
    Keeping keeping;
    if (relay < 1 || relay > m_relayCount)
        return keeping;
    const std::int64_t now = m_clock->nowMs();
    // A timer can be due but not yet served by the event loop; the time left is then 0, never
    // negative.
    const auto left = [now](std::int64_t at) { return int(std::max<std::int64_t>(0, at - now)); };
    for (const Pending &pending : m_pending) {
        if (!(pending.relays & bit(relay)))
            continue;
        (pending.on ? keeping.onInMs : keeping.offInMs) = left(pending.dueMs);
    }
    const RelayTime &time = m_relays[std::size_t(relay - 1)];
    // Counted from when the relay went on: on since 10000 with a longest of 60000, asked at 25000,
    // leaves 45000.
    if (time.onSinceMs && time.limitTimer)
        keeping.limitInMs = left(*time.onSinceMs + *m_rules.relay(relay).longestMs);
    return keeping;
}

std::vector<SwitchLine> Keeper::endLines() const
{
    std::uint8_t owed = 0;
    for (const Pending &pending : m_pending) {
        // Pending "on" halves are passed over, as they need no off.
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

// m_ended is set first, so a request submitted from a callback below is refused. endLines() is
// called before the pending halves are cleared, because it reads them.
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
    // The queue is emptied by the swap before any answer is given, so a callback that touches
    // m_queue cannot disturb this loop.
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

// Also emits once when the last thing kept is gone, which m_wasKeeping remembers; while nothing is
// kept before or after, it stays silent.
void Keeper::changed()
{
    const bool keepingNow = isKeeping();
    if (keepingNow || m_wasKeeping)
        emit keepingChanged();
    m_wasKeeping = keepingNow;
}

} // namespace tervalo::keeper
