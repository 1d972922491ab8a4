// SPDX-License-Identifier: MIT
#pragma once
// Relay control: the two command lines and their sending, and the switching of single relays
// and of all relays with their indicators. No widgets here: the window plugs in as the Panel.

#include "port_session.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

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

    using LineBytes = std::array<std::uint8_t, kFields>;

    // Where a line goes when another program holds the device, and who hears of the lines that
    // go out here. The window plugs in the sharing of its port; without it every line is sent
    // here.
    class Route
    {
    public:
        virtual ~Route() = default;
        // Asked before a line is sent while the port is closed. Empty: nobody else holds the
        // device, so the line is sent here (the port is opened for it). Otherwise the line has
        // been handed to the holder and this is its outcome (an empty fault: it went out whole).
        virtual std::optional<Fault> forward(std::uint8_t relay, bool on,
                                             const LineBytes &bytes) = 0;
        // A line went out whole through this program's own port.
        virtual void sent(std::uint8_t relay, bool on, const LineBytes &bytes) = 0;
    };

    RelayControl(PortSession &session, Panel &panel) : m_session(session), m_panel(panel) {}

    void setRoute(Route *route) { m_route = route; }

    // A line that went out through another program (relay 1 to 8, or 0 for all): the
    // indicators follow as they follow a click of one's own; nothing is sent.
    void showSwitched(std::uint8_t relay, bool on);

    // Writes a line another program asked for, as a click writes its line (the port opened when
    // closed, the on line stopping at its first failing byte, the off line trying every byte),
    // without touching any indicator. Returns the failure when the line did not go out whole.
    Fault sendRequested(bool on, const LineBytes &bytes);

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
    Route *m_route = nullptr;
};

} // namespace tervalo
