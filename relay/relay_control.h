// SPDX-License-Identifier: MIT
#pragma once
// Relay control: the two command lines and their sending, and the switching of single relays
// and of all relays with their indicators. No widgets here: the window plugs in as the Panel.

#include "port_session.h"

#include <QString>

#include <array>
#include <cstdint>

namespace tervalo {

class RelayControl
{
public:
    static constexpr int kRelays = 8;
    static constexpr int kFields = 3;     // bytes of a command line
    static constexpr int kNumberSlot = 1; // the field that carries the relay number
    static constexpr std::int16_t kOn = -1;
    static constexpr std::int16_t kOff = 0;

    enum class Line
    {
        Off,
        On
    }; // the off line is Text4, the on line Text5

    // What relay control needs of the window on top of what the opening needs.
    class Panel : public PortSession::Panel
    {
    public:
        virtual QString lineText(Line line, int field) const = 0;
        virtual void setLineText(Line line, int field, const QString &text) = 0;
        // Shows indicator `index` on or off: its picture and its menu check.
        virtual void showIndicator(int index, bool on) = 0;
    };

    RelayControl(PortSession &session, Panel &panel) : m_session(session), m_panel(panel) {}

    // Sending: the on line stops at its first failing byte, the off line tries every byte.
    void Cm_Deschide();
    void Cm_Inchide();

    // Switching: the relay number goes into both lines' slots, the indicator follows the
    // request, then one line is sent. When the line does not go out whole, every indicator the
    // action changed shows again what it showed before, so that the window never claims what
    // the board was not told and the next click asks for the same switch again. A reset by a
    // port that names nothing usable stands: it is not undone.
    void SwitchRelay(std::uint8_t relay, std::int16_t state);
    void Releu_Click(std::int16_t index);
    void ON_Click();
    void OFF_Click();

    // Relay 1 off, all relays off, then the port closed if it is open: the "Inchide port"
    // command and the shut-down both run these steps, each of them whatever happened in the
    // one before (an exception included, which is shown as an internal error).
    void switchOffAndClose();

    // Sets every indicator without sending anything (a failed opening uses it).
    void setAllIndicators(bool on);
    // The marker of indicator `index`: "1" after on, "0" after off, empty at start.
    const QString &marker(int index) const { return m_markers.at(index); }

private:
    using Markers = std::array<QString, kRelays>;

    void setIndicator(int index, bool on);
    void setNumberSlots(const QString &number);
    // Whether the whole line went out.
    bool sendLine(Line line);
    // Sets indicators `first` to `last` to `on`, sends `line`, and puts those indicators back as
    // they were when the line did not go out whole.
    void switchIndicators(int first, int last, bool on, Line line);
    template <typename Step> void runStep(Step &&step);

    PortSession &m_session;
    Panel &m_panel;
    std::array<QString, kRelays> m_markers;
};

} // namespace tervalo
