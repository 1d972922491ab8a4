// SPDX-License-Identifier: MIT
#pragma once
// Relay control: the two command lines and their sending, and the switching of single relays
// and of all relays with their indicators. No widgets here: the window plugs in as the Panel.

#include "port_session.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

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
        // Shows that what the board was told of relay `index + 1` is not known (another
        // program's line failed, or its outcome never came back).
        virtual void showUnknown(int index) { showIndicator(index, false); }
        // Shows indicator `index` as a board that can be read says it is, marked as read.
        virtual void showReadFromBoard(int index, bool on) { showIndicator(index, on); }
        // Whether indicator `index`'s line is on its way to another program that holds the
        // device (its answer not yet back).
        virtual void showPending(int index, bool pending)
        {
            (void)index;
            (void)pending;
        }
    };

    using LineBytes = std::array<std::uint8_t, kFields>;

    // Where a line goes when another program holds the device, and who hears of the lines that
    // go out here. The window plugs in the sharing of its port; without it every line is sent
    // here.
    class Route
    {
    public:
        virtual ~Route() = default;
        // Asked before a line is sent while the port is closed, or while lines handed over
        // earlier are still on their way. False: nobody else holds the device, so the line is
        // sent here (the port is opened for it). True: the line is on its way, after those
        // before it; its outcome comes through RelayControl::forwarded() with `ticket`.
        virtual bool forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                             const LineBytes &bytes) = 0;
        // Whether lines handed over are still on their way: a new one then goes after them.
        virtual bool isForwarding() const = 0;
        // A line went out whole through this program's own port.
        virtual void sent(std::uint8_t relay, bool on, const LineBytes &bytes) = 0;
        // What a board that can be read says of its relays (read at opening and after a
        // failure).
        virtual void read(const std::array<bool, kRelays> &relays) { (void)relays; }
        // A line of this program's own did not go out whole through its own port.
        virtual void failed(std::uint8_t relay, bool on, const LineBytes &bytes)
        {
            (void)relay;
            (void)on;
            (void)bytes;
        }
    };

    // The outcome of a line handed over to another program.
    enum class Outcome
    {
        WentOut, // whole
        Failed,  // not sent, or not whole: nothing changed that the board was told
        Unknown  // the holder took it and no answer came
    };

    RelayControl(PortSession &session, Panel &panel) : m_session(session), m_panel(panel) {}
    // The relays the board has (PortSession::relayCount): "all" is these.
    int relayCount() const { return m_session.relayCount(); }

    void setRoute(Route *route) { m_route = route; }

    // A line that went out through another program (relay 1 to 8, or 0 for all): the
    // indicators follow as they follow a click of one's own; nothing is sent.
    void showSwitched(std::uint8_t relay, bool on);
    // What another program that holds the device knows of relay `index + 1`: on, off, or not
    // known (empty).
    void showKnown(int index, std::optional<bool> on);

    // The outcome of a line handed over with `ticket`. Its indicators show the board's state
    // from now on: the requested one when it went out, what they showed before when it failed,
    // unknown when nobody can say. A relay with a later line still on its way goes on showing
    // that line's state.
    void forwarded(std::uint64_t ticket, Outcome outcome);
    // Whether a line handed over for indicator `index` is still on its way.
    bool isPending(int index) const;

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

    enum class ReadAt
    {
        Opening, // a relay that reads otherwise than it was last told is reported
        Failure  // the failure has been shown: the read only settles the indicators
    };
    // A Modbus board's relays read back into the indicators (all but `keepFirst` to `keepLast`,
    // which the action under way sets, and those with a line on its way elsewhere). False when
    // they could not be read (`failure`, if given, then says why; not a Modbus board or the port
    // closed: nothing).
    bool readBack(ReadAt when, int keepFirst = 0, int keepLast = -1,
                  RuntimeError *failure = nullptr);
    // After a line that did not go out whole: what the board says now, read unless the board
    // has just left a request unanswered (a click waits one answer time at most). Relays whose
    // request may have been carried out (`uncertain`) are unknown when the board cannot say,
    // and a read is owed until one succeeds.
    void settleFailure(const std::array<bool, kRelays> &uncertain);
    // The read at opening of a closed port, unless the board is known silent. False when the
    // board left it unanswered: the line is then not sent (one answer time a click), and
    // `failure` says why.
    bool readAtOpening(RuntimeError *failure);
    // The bytes of `line` as they go to the port: the fields on an ff board, the shipped line
    // for the relay number slot on the others.
    std::variant<LineBytes, RuntimeError> lineBytes(Line line) const;
    void setIndicator(int index, bool on);
    void setNumberSlots(const QString &number);
    enum class Sent
    {
        Whole,
        NotWhole,
        HandedOver // to the holder: the outcome comes later
    };
    Sent sendLine(Line line);
    // The off line's bytes for `relay`, as its fields stand (255 and 0 for a field that is not a
    // byte): what a cut line is completed toward.
    LineBytes offLineFor(std::uint8_t relay) const;
    // After a line of the port's own: a cut line before it that was completed toward off. The
    // route hears of it at once; its indicators go to off in applyCompletion().
    void noteCompletion();
    // Shows the relays of a completed cut line as off, but for indicators `keepFirst` to
    // `keepLast`, which a whole line after it has set.
    void applyCompletion(int keepFirst = 0, int keepLast = -1);
    // Shows indicator `index` as the board was last told, unless a line is on its way for it.
    void showSettled(int index);
    // Sets indicators `first` to `last` to `on`, sends `line`, and puts those indicators back as
    // they were when the line did not go out whole.
    void switchIndicators(int first, int last, bool on, Line line);
    template <typename Step> void runStep(Step &&step);

    PortSession &m_session;
    Panel &m_panel;
    std::array<QString, kRelays> m_markers;
    Route *m_route = nullptr;

    // Lines handed over and not yet answered, in the order they went, with the indicators they
    // set; and what the board was told last of each relay (its marker) under them.
    struct HandedOver
    {
        std::uint64_t ticket = 0;
        int first = 0;
        int last = 0;
        bool on = false;
    };
    std::vector<HandedOver> m_handedOver;
    Markers m_told;                        // meaningful while a line for the relay is on its way
    std::array<bool, kRelays> m_unknown{}; // likewise: nobody knows what the board was told
    std::uint64_t m_nextTicket = 0;
    std::optional<std::uint8_t> m_completed; // the relay of a cut line completed, until shown
    std::array<bool, kRelays> m_lastTold{};  // the relays the last line of the port's own told
    // The relays of the last line of the port's own that the board may have carried out
    // though its answer was lost or wrong.
    std::array<bool, kRelays> m_lastUncertain{};
    bool m_owedRead = false; // relays are unknown since a failed line: the board is read next
    std::pair<int, int> m_acting{0, -1}; // the indicators the action under way has set
};

} // namespace tervalo
