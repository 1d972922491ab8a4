// SPDX-License-Identifier: MIT
// Switching single relays and all relays, with their indicators.
#include "relay_control.h"

namespace tervalo {

void RelayControl::setIndicator(int index, bool on)
{
    // Marker, picture and menu check always change together.
    m_markers[index] = on ? QStringLiteral("1") : QStringLiteral("0");
    m_panel.showIndicator(index, on);
}

void RelayControl::setAllIndicators(bool on)
{
    for (int index = 0; index < kRelays; ++index)
        setIndicator(index, on);
}

void RelayControl::showSwitched(std::uint8_t relay, bool on)
{
    if (relay == 0)
        setAllIndicators(on);
    else if (relay <= kRelays)
        setIndicator(relay - 1, on);
}

void RelayControl::setNumberSlots(const QString &number)
{
    m_panel.setLineText(Line::On, kNumberSlot, number);
    m_panel.setLineText(Line::Off, kNumberSlot, number);
}

void RelayControl::switchIndicators(int first, int last, bool on, Line line)
{
    const Markers before = m_markers;
    const int resets = m_session.indicatorResets();
    for (int index = first; index <= last; ++index)
        setIndicator(index, on);
    if (sendLine(line) || m_session.indicatorResets() != resets)
        return;
    for (int index = first; index <= last; ++index) {
        m_markers[index] = before[index];
        m_panel.showIndicator(index, before[index] == QLatin1String("1"));
    }
}

void RelayControl::SwitchRelay(std::uint8_t relay, std::int16_t state)
{
    if (relay < 1 || relay > kRelays)
        return; // no caller passes another number; nothing is sent for one
    setNumberSlots(QString::number(relay));
    const int index = relay - 1;
    if (state == kOn)
        switchIndicators(index, index, true, Line::On);
    else
        switchIndicators(index, index, false, Line::Off);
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
    switchIndicators(0, kRelays - 1, true, Line::On);
}

void RelayControl::OFF_Click()
{
    setNumberSlots(QStringLiteral("0"));
    switchIndicators(0, kRelays - 1, false, Line::Off);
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
    runStep([this] { SwitchRelay(1, kOff); });
    runStep([this] { OFF_Click(); });
    runStep([this] {
        if (m_session.comm().PortOpen())
            m_session.cmdClose_Click();
    });
}

} // namespace tervalo
