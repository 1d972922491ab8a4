// SPDX-License-Identifier: MIT
// Switching single relays and all relays, with their indicators.
#include "relay_control.h"

#include <algorithm>
#include <utility>

namespace tervalo {

void RelayControl::setIndicator(int index, bool on)
{
    // Marker, picture and menu check always change together.
    m_markers[index] = on ? QStringLiteral("1") : QStringLiteral("0");
    m_panel.showIndicator(index, on);
}

void RelayControl::setAllIndicators(bool on)
{
    m_unknown.fill(false);
    m_owedRead = false;
    for (int index = 0; index < kRelays; ++index)
        setIndicator(index, on);
}

void RelayControl::showSwitched(std::uint8_t relay, bool on)
{
    if (relay > kRelays)
        return;
    const int first = relay == 0 ? 0 : relay - 1;
    const int last = relay == 0 ? m_session.relayCount() - 1 : relay - 1;
    for (int index = first; index <= last; ++index)
        showKnown(index, on);
}

void RelayControl::showKnown(int index, std::optional<bool> on)
{
    if (index < 0 || index >= kRelays)
        return;
    // Under a line still on its way this is what the board was told before it.
    m_told[index] = on ? (*on ? QStringLiteral("1") : QStringLiteral("0")) : QString();
    m_unknown[index] = !on;
    if (!isPending(index))
        showSettled(index);
}

bool RelayControl::isPending(int index) const
{
    for (const HandedOver &line : m_handedOver) {
        if (index >= line.first && index <= line.last)
            return true;
    }
    return false;
}

void RelayControl::showSettled(int index)
{
    // The last line on its way decides what shows; without one, what the board was told.
    for (auto line = m_handedOver.rbegin(); line != m_handedOver.rend(); ++line) {
        if (index >= line->first && index <= line->last) {
            setIndicator(index, line->on);
            return;
        }
    }
    if (m_unknown[index]) {
        m_markers[index].clear(); // the next click switches it on
        m_panel.showUnknown(index);
    } else if (m_told[index].isEmpty()) {
        m_markers[index].clear();
        m_panel.showIndicator(index, false);
    } else {
        setIndicator(index, m_told[index] == QLatin1String("1"));
    }
}

void RelayControl::forwarded(std::uint64_t ticket, Outcome outcome)
{
    const auto it =
        std::find_if(m_handedOver.begin(), m_handedOver.end(),
                     [ticket](const HandedOver &line) { return line.ticket == ticket; });
    if (it == m_handedOver.end())
        return;
    const HandedOver line = *it;
    m_handedOver.erase(it);
    for (int index = line.first; index <= line.last; ++index) {
        if (outcome == Outcome::WentOut) {
            m_told[index] = line.on ? QStringLiteral("1") : QStringLiteral("0");
            m_unknown[index] = false;
        } else if (outcome == Outcome::Unknown) {
            m_told[index].clear();
            m_unknown[index] = true;
        }
        showSettled(index);
        m_panel.showPending(index, isPending(index));
    }
}

void RelayControl::setNumberSlots(const QString &number)
{
    m_panel.setLineText(Line::On, kNumberSlot, number);
    m_panel.setLineText(Line::Off, kNumberSlot, number);
}

void RelayControl::switchIndicators(int first, int last, bool on, Line line,
                                    std::optional<int> forMs)
{
    const Markers before = m_markers;
    const int resets = m_session.indicatorResets();
    for (int index = first; index <= last; ++index) {
        if (!isPending(index))
            m_told[index] = before[index];
        setIndicator(index, on);
    }
    m_acting = {first, last};
    const Sent sent = sendLine(line, forMs);
    m_acting = {0, -1};
    // The read at opening may have found the board smaller than chosen: the relays it lacks
    // were not switched, and show what they showed before.
    const int count = m_session.relayCount();
    for (int index = std::max(first, count); index <= last; ++index) {
        m_markers[index] = before[index];
        m_panel.showIndicator(index, before[index] == QLatin1String("1"));
    }
    last = std::min(last, count - 1);
    if (last < first)
        return;
    // A cut line completed before this one switched its relays off; a whole line after it
    // decides for its own relays.
    if (sent == Sent::Whole)
        applyCompletion(first, last);
    if (sent == Sent::HandedOver) {
        // Shown as asked for, marked as on its way, until the holder's answer settles it.
        m_handedOver.push_back(HandedOver{m_nextTicket, first, last, on});
        for (int index = first; index <= last; ++index)
            m_panel.showPending(index, true);
        return;
    }
    if (sent == Sent::Parts) {
        // The relays the keeper switched have been shown one by one; the others show again what
        // the board was told.
        for (int index = first; index <= last; ++index) {
            if (!isPending(index))
                showSettled(index);
        }
        applyCompletion();
        return;
    }
    if (sent == Sent::Whole || m_session.indicatorResets() != resets) {
        for (int index = first; index <= last; ++index)
            m_unknown[index] = false;
        applyCompletion();
        // Relays left unknown by a line before: the board has answered again, so it is read.
        if (sent == Sent::Whole && m_owedRead)
            readBack(ReadAt::Failure, first, last);
        return;
    }
    for (int index = first; index <= last; ++index) {
        if (m_lastTold[std::size_t(index)]) {
            // Its own frame went out (an a0 board's "all" goes relay by relay).
            m_unknown[index] = false;
            continue;
        }
        m_markers[index] = before[index];
        if (m_unknown[index])
            m_panel.showUnknown(index);
        else
            m_panel.showIndicator(index, before[index] == QLatin1String("1"));
    }
    applyCompletion();
    // What a board that can be read says now, whatever the failure left it at; unknown where
    // it may have acted and cannot say. A line refused unwritten changed nothing.
    if (sent == Sent::NotWhole)
        settleFailure(m_lastUncertain);
}

void RelayControl::applyCompletion(int keepFirst, int keepLast)
{
    const auto relay = std::exchange(m_completed, std::nullopt);
    if (!relay || *relay > kRelays)
        return;
    const int first = *relay == 0 ? 0 : *relay - 1;
    const int last = *relay == 0 ? m_session.relayCount() - 1 : *relay - 1;
    for (int index = first; index <= last; ++index) {
        if (index >= keepFirst && index <= keepLast)
            continue;
        m_told[index] = QStringLiteral("0");
        m_unknown[index] = false;
        if (!isPending(index))
            setIndicator(index, false);
    }
}

void RelayControl::SwitchRelay(std::uint8_t relay, std::int16_t state, std::optional<int> forMs)
{
    if (relay < 1 || relay > kRelays)
        return; // no caller passes another number; nothing is sent for one
    if (relay > m_session.relayCount()) {
        // Its picture is disabled; a menu or key that still reaches it is told why.
        m_session.report(m_session.absentRelay(relay));
        return;
    }
    setNumberSlots(QString::number(relay));
    const int index = relay - 1;
    if (state == kOn)
        switchIndicators(index, index, true, Line::On, forMs);
    else
        switchIndicators(index, index, false, Line::Off, forMs);
}

void RelayControl::Releu_Click(std::int16_t index)
{
    if (index < 0 || index >= kRelays)
        return;
    const auto relay = static_cast<std::uint8_t>(index + 1);
    SwitchRelay(relay, m_markers[index] == QLatin1String("1") ? kOff : kOn);
}

void RelayControl::ON_Click()
{
    setNumberSlots(QStringLiteral("0"));
    // "All" is the board's relays: a smaller board's absent ones are left as they show.
    switchIndicators(0, m_session.relayCount() - 1, true, Line::On);
}

void RelayControl::OFF_Click()
{
    setNumberSlots(QStringLiteral("0"));
    switchIndicators(0, m_session.relayCount() - 1, false, Line::Off);
}

template <typename Step> void RelayControl::runStep(Step &&step)
{
    if (const Fault fault = catchInternalError(step)) {
        try {
            m_session.report(*fault);
        } catch (...) { // showing it failed as well: the next step matters more
        }
    }
}

void RelayControl::switchOffAndClose()
{
    // A device the port refused as another one is the board from now on: the operator closing
    // the port says so. Nothing could be written to it before, so no off line is tried.
    if (!m_session.comm().PortOpen() && m_session.comm().acceptRefusedDevice())
        return;
    // What the keeper owes first (a pending "off" half, a relay under its longest on-time); a
    // pending "on" half is dropped. The lines below then go straight out.
    runStep([this] { endKeeping(); });
    runStep([this] { SwitchRelay(1, kOff); });
    runStep([this] { OFF_Click(); });
    runStep([this] {
        if (m_session.comm().PortOpen())
            m_session.cmdClose_Click();
    });
}

} // namespace tervalo
