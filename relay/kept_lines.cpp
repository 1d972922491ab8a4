// SPDX-License-Identifier: MIT
// The lines that go through the keeper: a click's own, the ones it writes of its own, and what
// it learns of the lines that go straight to the port.
#include "relay_control.h"

#include "command_byte.h"

#include <utility>

namespace tervalo {

namespace {

// Nothing to keep and no rule that needs keeping: a line without a time is the port's alone.
bool isQuiet(const keeper::Keeper &keeper)
{
    return !keeper.isKeeping() && !keeper.wouldWait() && !keeper.rules().needsKeeping() &&
           !keeper.refusal();
}

} // namespace

bool RelayControl::goesThroughKeeper(std::optional<int> forMs) const
{
    return m_keeper && !m_keeper->hasEnded() && (forMs || !isQuiet(*m_keeper));
}

void RelayControl::tellKeeper(const endpoint::SwitchLine &line, bool wentOut)
{
    if (m_keeper && !m_keeper->hasEnded())
        m_keeper->learn(line, wentOut);
}

void RelayControl::endKeeping()
{
    if (m_keeper && !m_keeper->hasEnded())
        m_keeper->end();
}

RelayControl::Sent RelayControl::sendKept(const LineBytes &bytes, bool on, std::optional<int> forMs)
{
    const endpoint::SwitchLine line{bytes[kNumberSlot], on, bytes};
    const std::uint64_t ticket = m_nextTicket + 1;
    m_keptNow.reset();
    m_submitting = ticket;
    m_keeper->submit(
        {line, forMs},
        [this, ticket, line](const keeper::Keeper::Outcome &outcome) {
            if (m_submitting == ticket)
                m_keptNow = outcome;
            else
                keptLater(ticket, line, outcome);
        },
        [this, ticket, line]() -> Fault {
            // The interlock's offs have gone out and its dead time has passed: the next line
            // the writer gets is this one.
            if (m_submitting == ticket)
                m_ownLine = line;
            return std::nullopt;
        });
    m_submitting = 0;
    m_ownLine.reset();
    if (!m_keptNow) {
        // It waits (an interlock's dead time, lines before it): shown as on its way meanwhile.
        m_nextTicket = ticket;
        return Sent::HandedOver;
    }
    const keeper::Keeper::Outcome outcome = *std::exchange(m_keptNow, std::nullopt);
    if (!outcome.written) {
        if (!outcome.result)
            return Sent::Parts;
        m_session.report(*outcome.result);
        return Sent::Refused;
    }
    // writeOwnLine has told the route and shown the failure.
    return outcome.result ? Sent::NotWhole : Sent::Whole;
}

void RelayControl::keptLater(std::uint64_t ticket, const endpoint::SwitchLine &line,
                             const keeper::Keeper::Outcome &outcome)
{
    // It was written as another program's line is (sendRequested): the route hears of it here.
    if (outcome.written && m_route) {
        if (outcome.result)
            m_route->failed(line.relay, line.on, line.bytes);
        else
            m_route->sent(line.relay, line.on, line.bytes);
    }
    // A line the closing dropped is no news to the operator who closed.
    const bool dropped = !outcome.written && m_keeper && m_keeper->hasEnded();
    if (outcome.result && !dropped)
        m_panel.showFaultLater(*outcome.result);
    // An "all on" beside interlock groups was told relay by relay: the board's state stands.
    forwarded(ticket, outcome.written && !outcome.result ? Outcome::WentOut : Outcome::Failed);
}

bool RelayControl::takeOwnLine(const endpoint::SwitchLine &line)
{
    if (!m_ownLine || !(*m_ownLine == line))
        return false;
    m_ownLine.reset();
    return true;
}

Fault RelayControl::writeOwnLine(const endpoint::SwitchLine &line)
{
    RuntimeError failure;
    const auto switched = m_session.switchRelays(
        line.relay, line.on, line.bytes, offLineFor(line.relay)[kFields - 1], false, &failure);
    m_lastTold = switched.told;
    m_lastUncertain = switched.uncertain;
    noteCompletion();
    if (m_route) {
        if (switched.whole)
            m_route->sent(line.relay, line.on, line.bytes);
        else
            m_route->failed(line.relay, line.on, line.bytes);
    }
    if (switched.whole)
        return std::nullopt;
    if (failure.number == 0)
        failure = RuntimeError{errc::WriteFailed, "The line did not go out whole"};
    return failure;
}

void RelayControl::showKept(const endpoint::SwitchLine &line, const Fault &result)
{
    if (!result) {
        showSwitched(line.relay, line.on);
        return;
    }
    // A board that can be read was read after the failure, or its relays that may have switched
    // are unknown already (settleFailure).
    if (board::isModbus(m_session.board().kind) || line.relay > kRelays)
        return;
    const int first = line.relay == 0 ? 0 : line.relay - 1;
    const int last = line.relay == 0 ? m_session.relayCount() - 1 : line.relay - 1;
    for (int index = first; index <= last; ++index)
        showKnown(index, std::nullopt);
}

RelayControl::LineBytes RelayControl::lineFor(std::uint8_t relay, bool on) const
{
    LineBytes bytes{255, relay, std::uint8_t(on ? 1 : 0)};
    if (m_session.board().kind != board::Kind::Ff)
        return bytes; // the board's frames are Tervalo's own
    for (const int field : {0, kFields - 1}) {
        const auto value = byteValue(m_panel.lineText(on ? Line::On : Line::Off, field));
        if (const auto *byte = std::get_if<std::uint8_t>(&value))
            bytes[std::size_t(field)] = *byte;
    }
    return bytes;
}

Fault RelayControl::sendHere(bool on, const LineBytes &bytes, std::optional<int> forMs,
                             bool *asAsked)
{
    if (asAsked)
        *asAsked = true;
    const endpoint::SwitchLine line{bytes[kNumberSlot], on, bytes};
    if (!goesThroughKeeper(forMs)) {
        if (forMs) {
            const RuntimeError refused{
                errc::NotKept, "This window keeps no time now: the timed line was not sent"};
            m_session.report(refused);
            return refused;
        }
        // Its failures are shown as it goes; the keeper learns of it as of every line.
        const Fault result = sendRequested(on, bytes);
        tellKeeper(line, !result);
        return result;
    }
    // Opened first, as a click opens it before its line: the lines the keeper writes for it (an
    // interlock's offs, an "all on" relay by relay) belong to this action.
    if (const Fault unopened = openForLine()) {
        if (asAsked)
            *asAsked = false;
        return unopened;
    }
    // The keeper's writer writes it as another program's line, whose failures are not shown
    // on the way: they are shown here, with its refusals.
    const keeper::Keeper::Outcome outcome = m_keeper->submitAndWait({line, forMs});
    if (asAsked)
        *asAsked = outcome.written;
    if (outcome.result)
        m_session.report(*outcome.result);
    return outcome.result;
}

} // namespace tervalo
