// SPDX-License-Identifier: MIT
#pragma once
// Relay control: the two command lines and their sending, and the switching of single relays
// and of all relays with their indicators. No widgets here: the window plugs in as the Panel.
//
// With a keeper (setKeeper, keeper/keeper.h) every line written here goes through it: timed
// lines, longest on-times and interlock groups hold for the window's own lines as for its
// peers'. A line that waits in the keeper (an interlock's dead time) is shown as on its way, as
// a line handed to another program is, until it is written; the lines the keeper writes of its
// own move the indicators (showKept). While the keeper has nothing to keep and no rule that
// needs it, a line without a time goes straight to the port, as before there was a keeper, and
// the keeper only learns of it.

#include "keeper.h"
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
        // Shows a failure once what runs now is over: a line written from a timer, or one that
        // the keeper wrote, which must not wait for a person to read the message.
        virtual void showFaultLater(const RuntimeError &error) { showFault(error); }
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
        // before it; its outcome comes through RelayControl::forwarded() with `ticket`. With
        // `forMs` a timed line, whose second half is the holder's to write.
        virtual bool forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                             const LineBytes &bytes, std::optional<int> forMs) = 0;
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

    // The keeper every line written here goes through from now on (none: none); it must
    // outlive its use here. Its writer is the owner's: for the line a click gives it now
    // (takeOwnLine) writeOwnLine, for every other line sendRequested.
    void setKeeper(keeper::Keeper *keeper) { m_keeper = keeper; }
    keeper::Keeper *keeper() const { return m_keeper; }
    // Ends what the keeper keeps, once (keeper::Keeper::end): the offs it owes go out, a
    // pending "on" half never. Lines sent afterwards go straight to the port.
    void endKeeping();
    // A line the keeper wrote of its own went out (its indicators follow, as for another
    // program's line), or did not go out whole (its relays are unknown, unless a board that
    // can be read has been read after it).
    void showKept(const endpoint::SwitchLine &line, const Fault &result);
    // For the keeper's writer: whether `line` is the one a click gives the keeper now, which
    // is then written by writeOwnLine. True once.
    bool takeOwnLine(const endpoint::SwitchLine &line);
    // Writes a click's own line as a click writes it (the port is open by now), telling the
    // route; its failures are shown through the panel. Empty: it went out whole.
    Fault writeOwnLine(const endpoint::SwitchLine &line);
    // The bytes of the line that switches `relay` (0: all) on or off as the command fields
    // stand (255, the relay and 1 or 0 for a field that is not a byte, and on a board that is not
    // an ff board): the lines the keeper writes of its own.
    LineBytes lineFor(std::uint8_t relay, bool on) const;
    // Writes one of this program's own lines here after all (no other program took it): as
    // sendRequested, through the keeper when it keeps time, waiting here (an event loop of its
    // own) while an interlock's dead time runs. Failures are shown. `asAsked` (when given) says
    // whether the line went out as asked or the keeper wrote it otherwise, line by line (an "all
    // on" beside interlock groups), each of which it has told.
    Fault sendHere(bool on, const LineBytes &bytes, std::optional<int> forMs,
                   bool *asAsked = nullptr);
    // Opens the closed port for a line, as a click does (a Modbus board read at its opening);
    // the failure when it cannot be, or when the board does not answer that read.
    Fault openForLine();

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
    // With `forMs` a timed line: the relay goes back that long after it went out (the keeper
    // writes the second half); without a keeper it is refused (8073), unsent.
    void SwitchRelay(std::uint8_t relay, std::int16_t state,
                     std::optional<int> forMs = std::nullopt);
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
        HandedOver, // to the holder, or waiting in the keeper: the outcome comes later
        Parts,      // "all on" beside interlock groups: the keeper told each relay it switched
        Refused     // refused unwritten (shown): nothing changed
    };
    Sent sendLine(Line line, std::optional<int> forMs = std::nullopt);
    // Whether the keeper must see a line before it goes out: it keeps time or rules, or the line
    // is timed. False with no keeper, and with one that has ended.
    bool goesThroughKeeper(std::optional<int> forMs) const;
    // The line through the keeper (goesThroughKeeper), the port open.
    Sent sendKept(const LineBytes &bytes, bool on, std::optional<int> forMs);
    // A click's line that waited in the keeper has been written, or refused.
    void keptLater(std::uint64_t ticket, const endpoint::SwitchLine &line,
                   const keeper::Keeper::Outcome &outcome);
    // The keeper learns of a line that went straight to the port.
    void tellKeeper(const endpoint::SwitchLine &line, bool wentOut);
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
    void switchIndicators(int first, int last, bool on, Line line,
                          std::optional<int> forMs = std::nullopt);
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
    keeper::Keeper *m_keeper = nullptr;
    // While a click's line is submitted: its ticket, its outcome when it came at once, and the
    // line once the keeper admits it (the writer takes it with takeOwnLine).
    std::uint64_t m_submitting = 0;
    std::optional<keeper::Keeper::Outcome> m_keptNow;
    std::optional<endpoint::SwitchLine> m_ownLine;
    std::pair<int, int> m_acting{0, -1}; // the indicators the action under way has set
};

} // namespace tervalo
