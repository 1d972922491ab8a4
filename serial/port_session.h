// SPDX-License-Identifier: MIT
#pragma once
// Opening and closing the port. An opening takes the port number and the settings text from the
// window's fields as they stand, reports every failing step and goes on with the next one, so
// that the operator sees every fault at once.

#include "board_kind.h"
#include "mscomm.h"

#include <QDeadlineTimer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace tervalo {

class PortSession
{
public:
    // What the opening needs of the window.
    class Panel
    {
    public:
        virtual ~Panel() = default;
        virtual QString portNumberText() const = 0; // the port field
        virtual QString settingsText() const = 0;   // the settings field
        // Shows a failure and returns when the operator has dismissed it.
        virtual void showFault(const RuntimeError &error) = 0;
        // A port number that names no usable port: every relay indicator goes to off.
        virtual void resetIndicators() = 0;
        // A Modbus board has left kMostUnanswered requests in a row unanswered (false), or has
        // answered again (true). `why` is the last request's failure.
        virtual void showAnswering(bool answering, const RuntimeError &why)
        {
            (void)answering;
            (void)why;
        }
        // An opening has opened the port (the number it took is MSComm::CommPort()).
        virtual void portOpened() {}
    };

    PortSession(MSComm &comm, Panel &panel) : m_comm(comm), m_panel(panel) {}

    // Port number, settings, input length, open: four steps, each failure shown on its own.
    void OpenPort();
    // Closes the port; failures are of no interest here.
    void cmdClose_Click();
    // Entering the settings field closes an open port, so new settings apply at the next opening.
    void Text2_GotFocus();

    // What a line does at a byte that cannot be written.
    enum class LinePolicy
    {
        StopAtFailure, // the rest of the line is not written
        TryEveryByte   // the next byte is tried all the same
    };

    // Writes one command line to the open port, one byte per write, and says whether every byte
    // went out. A device that went away (unplugged and perhaps plugged in again) gets one more
    // chance: the port is opened afresh from the fields as they stand and the whole line is
    // written again from its first byte. Only a failure that remains is shown, once, and not at
    // all when `failureShown` (an opening that failed has said why already). When the line does
    // not go out whole, `failure` (if given) receives the failure that stopped it.
    //
    // Step: a line cut after its first byte or two (the device stopped taking bytes) leaves the
    // board waiting for the rest, and it would read the next line's first bytes as that rest.
    // So the port remembers the cut, and before the next line it completes the cut line toward
    // off: the rest of the same relay's off line (its relay byte if only the first byte went,
    // then `offEnd`, the off line's last byte). The board then switches that relay off, and
    // takeCompleted() says so. When the completion fails too, the port is out of step: this line
    // and every later one are refused with 8019, unwritten, until the port is closed on purpose
    // and opened again. A line that goes out whole is written exactly as asked, nothing added.
    bool writeLine(std::span<const std::uint8_t> bytes, LinePolicy policy, bool failureShown,
                   RuntimeError *failure = nullptr, std::uint8_t offEnd = 0);

    // The board on the port: how a switch is framed, and whether it is answered and read back.
    // An open port is closed when the kind changes, so that it opens for the new kind.
    void setBoard(const board::Board &board);
    const board::Board &board() const { return m_board; }
    // The relays the board has: its kind's, or fewer when the read at opening found fewer.
    int relayCount() const { return m_found.value_or(m_board.relays); }
    // The refusal of a relay past relayCount() (8066).
    RuntimeError absentRelay(int relay) const;
    // The board as it is driven: its kind with relayCount() relays.
    board::Board drivenBoard() const;
    // Called when a read finds the board smaller than its kind says, with the board as it is
    // driven from then on (the last switch-off at exit follows it).
    void setSizeFound(std::function<void(const board::Board &)> found)
    {
        m_sizeFound = std::move(found);
    }

    // How long a Modbus board has to answer each request (board::parseAnswerTime's range;
    // board::kDefaultAnswerTimeMs unless set). Kept across setBoard.
    void setAnswerTime(int ms);
    int answerTimeMs() const { return m_answerTimeMs; }

    // A Modbus board that has left this many requests in a row unanswered is not answering.
    static constexpr int kMostUnanswered = 3;
    // Requests in a row that got no answer at all (8050), until one is answered, whatever it
    // says; 0 after setBoard.
    int unanswered() const { return m_unanswered; }
    // The last request got no answer: a read now would most likely wait its answer time for
    // nothing.
    bool knownSilent() const { return m_unanswered > 0; }
    bool answering() const { return m_unanswered < kMostUnanswered; }
    // Shows a Modbus board's silence as switchRelays shows it: once, until it answers again.
    void reportSilence(const RuntimeError &error);

    struct Switched
    {
        bool whole = false; // every frame went out (and a Modbus board answered that it acted)
        // The relays whose frame went out whole: an a0 board's "all" goes relay by relay.
        std::array<bool, board::kRelays> told{};
        // The relays whose Modbus request went out and whose answer was lost or wrong (8050,
        // 8051, 8052): the board may have acted or not, nobody knows until it is read.
        std::array<bool, board::kRelays> uncertain{};
    };
    // Switches relay 1 to 8 (0: all) on or off, framed for the board. ff: writeLine with
    // `ffLine` and the off line's last byte `offEnd`. a0: the relays' frames in turn through
    // writeLine, each at least the board's frame gap after the one before, on frames stopping at
    // the first that fails, off frames trying each. Modbus: each request's answer must come
    // within answerTimeMs(), the input drained before it (a register board's "all" is a
    // request per relay, in turn as an a0 board's frames). A coil board that refuses the all-off
    // write of its coils with exception 2 (it is smaller than it is driven as) gets each relay's
    // own off write instead, and the first it refuses so is past its last relay (8065, as a read
    // finds it). A relay the board does not have (past relayCount()) is refused with 8066,
    // unsent. A
    // line whose bytes are not the shipped ones (255 N S) is refused with 8055 on a board that
    // is not an ff board, unsent and unshown. Failures are shown as writeLine shows them; a
    // Modbus board that does not answer is said to be silent once, until it answers again.
    Switched switchRelays(std::uint8_t relay, bool on, const std::array<std::uint8_t, 3> &ffLine,
                          std::uint8_t offEnd, bool failureShown, RuntimeError *failure = nullptr);

    // A Modbus board's relays as it reads them (relays past relayCount() read off), the port
    // opened for it when closed. Empty when they cannot be read; `failure` then says why. A
    // board that refuses the read with exception 2 (illegal data address) is asked for fewer
    // relays, and what was found is shown once (8065); nothing else is shown.
    std::optional<std::array<bool, board::kRelays>> readRelays(RuntimeError *failure = nullptr);

    // The relay number (0: all) of a cut line that the last writeLine completed toward off before
    // its own line, once; empty when there was none. The caller shows that relay off.
    std::optional<std::uint8_t> takeCompleted() { return std::exchange(m_completed, {}); }

    // The last failure shown through report(), for a caller that must pass it on.
    const Fault &lastReported() const { return m_lastReported; }

    // Shows a failure the way every failure of the port is shown.
    void report(const RuntimeError &error);

    // How many times a port that names nothing usable has reset the indicators so far.
    int indicatorResets() const { return m_indicatorResets; }

    MSComm &comm() { return m_comm; }

private:
    // Before a line: a cut line completed toward off, or the failure that keeps the line back.
    Fault completeCutLine();
    // writeLine with the whole off line of the same relay, which completes a cut line.
    bool writeFrameLine(std::span<const std::uint8_t> bytes, LinePolicy policy, bool failureShown,
                        RuntimeError *failure, std::span<const std::uint8_t> offLine);
    // One Modbus request and its answer; `answer` receives it when one came.
    Fault exchange(const board::Frame &request, board::Answer *answer);
    // Relays 1 to relayCount() off one by one (05), after the board refused the 0F of them.
    void offOneByOne(Switched &result, bool shown, RuntimeError *failure);
    // Says that the board has `count` relays, not `expected`, found as `how` says; the size is
    // driven from then on.
    void foundFewer(int count, int expected, const std::string &how);
    // A request's fault (or none) counted toward the board's silence.
    void countAnswer(const Fault &fault);
    // exchange, with one more try on a device that went away and came back.
    Fault ask(const board::Frame &request, board::Answer *answer);

    MSComm &m_comm;
    Panel &m_panel;
    int m_indicatorResets = 0;
    Fault m_lastReported;
    std::optional<std::uint8_t> m_completed;
    board::Board m_board;
    bool m_echoes = false; // the adapter hands each request back before the answer
    bool m_silent = false; // "no answer" has been said, and no answer has come since
    int m_unanswered = 0;  // requests in a row without an answer
    int m_answerTimeMs = board::kDefaultAnswerTimeMs;
    std::optional<int> m_found; // the relays a read found, when fewer than the kind says
    std::function<void(const board::Board &)> m_sizeFound;
    QDeadlineTimer m_frameGap{0}; // an a0 board's next frame may go when it has expired
};

} // namespace tervalo
