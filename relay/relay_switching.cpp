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

void RelayControl::setNumberSlots(const QString &number)
{
    m_panel.setLineText(Line::On, kNumberSlot, number);
    m_panel.setLineText(Line::Off, kNumberSlot, number);
}

void RelayControl::SwitchRelay(std::uint8_t relay, std::int16_t state)
{
    if (relay < 1 || relay > kRelays)
        return; // no caller passes another number; nothing is sent for one
    setNumberSlots(QString::number(relay));
    if (state == kOn) {
        setIndicator(relay - 1, true);
        Cm_Deschide();
    } else {
        setIndicator(relay - 1, false);
        Cm_Inchide();
    }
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
    setAllIndicators(true);
    Cm_Deschide();
}

void RelayControl::OFF_Click()
{
    setNumberSlots(QStringLiteral("0"));
    setAllIndicators(false);
    Cm_Inchide();
}

void RelayControl::switchOffAndClose()
{
    SwitchRelay(1, kOff);
    OFF_Click();
    if (m_session.comm().PortOpen())
        m_session.cmdClose_Click();
}

} // namespace tervalo
