// SPDX-License-Identifier: MIT
#include "port_session.h"

#include "line_guard.h"
#include "numbers.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tervalo {

namespace {

// The port's trace of one line while it is written (MSComm::beginLine).
class TracedLine
{
public:
    TracedLine(MSComm &comm, std::size_t size, std::span<const std::uint8_t> towardOff)
        : m_comm(comm)
    {
        m_comm.beginLine(size, towardOff);
    }
    ~TracedLine() { m_comm.endLine(); }
    TracedLine(const TracedLine &) = delete;
    TracedLine &operator=(const TracedLine &) = delete;

private:
    MSComm &m_comm;
};

} // namespace

// The failure is stored before the panel shows it, because callers read m_lastReported after
// OpenPort() to learn why an opening failed. Each report overwrites the one before, so after
// several failing steps the last one is what they pass on.
void PortSession::report(const RuntimeError &error)
{
    m_lastReported = error;
    m_panel.showFault(error);
    // The indicators are reset only for this error number; other failures leave them as they are.
    // The counter goes up before the panel is called.
    if (error.number == errc::PortUnusable) {
        ++m_indicatorResets;
        m_panel.resetIndicators();
    }
}

// Derives the off line from the line itself by replacing its last byte: 255 3 1 with an offEnd of
// 0 gives 255 3 0. This suits only lines whose state sits in the last byte; a0 frames bring their
// own off frame to writeFrameLine.
bool PortSession::writeLine(std::span<const std::uint8_t> bytes, LinePolicy policy,
                            bool failureShown, RuntimeError *failure, std::uint8_t offEnd)
{
    // The same relay's off line: the relay number is the line's second byte.
    std::array<std::uint8_t, 16> offLine{};
    const std::size_t size = std::min(bytes.size(), offLine.size());
    std::copy_n(bytes.begin(), size, offLine.begin());
    // An empty line has no last byte, and size - 1 would wrap round to a huge index.
    if (size > 0)
        offLine[size - 1] = offEnd;
    return writeFrameLine(bytes, policy, failureShown, failure,
                          std::span<const std::uint8_t>(offLine.data(), size));
}

bool PortSession::writeFrameLine(std::span<const std::uint8_t> bytes, LinePolicy policy,
                                 bool failureShown, RuntimeError *failure,
                                 std::span<const std::uint8_t> offLine)
{
    bool reopened = false;
    for (;;) {
        Fault first;
        std::size_t wentOut = 0; // the line's first bytes that went out before a failure
        {
            // The whole line or nothing of it while the last switch-off may write (another
            // thread, at the end); its off lines are the last the board hears.
            const line_guard::Line guard;
            if (!guard) {
                first = RuntimeError{errc::WriteFailed,
                                     "The program is ending: the last switch-off has the port, "
                                     "and this line is not sent"};
                if (failure)
                    *failure = *first;
                if (!failureShown)
                    report(*first);
                return false;
            }
            // A cut line before it is completed first; failing that, nothing of this line goes.
            first = completeCutLine();
            const bool held = first.has_value();
            // A fatal signal inside the line finds how much of it went out, and what completes
            // it (the same relay's off line, when one is given for it).
            const TracedLine traced(
                m_comm, bytes.size(),
                offLine.size() == bytes.size() ? offLine : std::span<const std::uint8_t>());
            for (const std::uint8_t byte : bytes) {
                if (held)
                    break;
                Fault fault = m_comm.setOutput(byte);
                if (!fault) {
                    if (!first)
                        ++wentOut;
                    continue;
                }
                if (!first)
                    first = std::move(fault);
                if (policy == LinePolicy::StopAtFailure || m_comm.deviceLost())
                    break;
            }
            if (first && wentOut > 0 && wentOut < bytes.size() && !m_comm.deviceLost()) {
                // Cut: the board holds the first bytes. The rest of the same relay's off line
                // completes it before the next line.
                MSComm::CutLine cut;
                cut.relay = bytes.size() > 1 ? bytes[1] : 0;
                if (offLine.size() == bytes.size())
                    cut.completion.assign(offLine.begin() + std::ptrdiff_t(wentOut), offLine.end());
                m_comm.setCutLine(std::move(cut));
            }
        }
        if (!first)
            return true;
        if (m_comm.deviceLost() && !reopened) {
            reopened = true;
            m_lastReported.reset();
            OpenPort();
            if (m_comm.PortOpen())
                continue;
            // The opening has shown why the device cannot be had.
            if (failure)
                *failure = m_lastReported.value_or(*first);
            return false;
        }
        if (failure)
            *failure = *first;
        if (!failureShown)
            report(*first);
        return false;
    }
}

Fault PortSession::completeCutLine()
{
    const auto &cut = m_comm.cutLine();
    if (!cut)
        return std::nullopt;
    if (cut->completionFailed)
        return m_comm.outOfStepError();
    MSComm::CutLine rest = *cut;
    // The completion is a line of its own to a fatal signal: what is left of it completes it.
    const std::vector<std::uint8_t> whole = rest.completion;
    const TracedLine traced(m_comm, whole.size(), whole);
    while (!rest.completion.empty()) {
        if (Fault fault = m_comm.setOutput(rest.completion.front())) {
            // A lost device has forgotten the cut (its board starts afresh). A port that is
            // merely closed (its opening failed) wrote nothing: the completion is tried again
            // with the next line. Otherwise the board still waits for what is left, and no line
            // may go out before it.
            if (!m_comm.deviceLost()) {
                rest.completionFailed = fault->number != errc::PortNotOpen;
                m_comm.setCutLine(std::move(rest));
            }
            return fault;
        }
        rest.completion.erase(rest.completion.begin());
    }
    m_comm.setCutLine(std::nullopt);
    m_completed = rest.relay;
    return std::nullopt;
}

void PortSession::OpenPort()
{
    // The number is rounded before the control sees it; one beyond 16 bits never reaches it.
    if (const auto port =
            roundHalfEven<std::int16_t>(leadingNumber(m_panel.portNumberText().toStdString()))) {
        if (const Fault fault = m_comm.setCommPort(*port))
            report(*fault);
    } else {
        report(overflowError());
    }
    if (const Fault fault = m_comm.setSettings(m_panel.settingsText()))
        report(*fault);
    if (const Fault fault = m_comm.setInputLen(0))
        report(*fault);
    // Whatever opens now may be another adapter (the board's device went away and came back, or
    // the port names another device): whether it echoes is learned again.
    m_echoes = false;
    if (const Fault fault = m_comm.setPortOpen(true))
        report(*fault);
    if (m_comm.PortOpen())
        m_panel.portOpened();
}

void PortSession::cmdClose_Click()
{
    (void)m_comm.setPortOpen(false);
}

void PortSession::Text2_GotFocus()
{
    if (m_comm.PortOpen())
        cmdClose_Click();
}

void PortSession::setAnswerTime(int ms)
{
    m_answerTimeMs = std::clamp(ms, board::kLeastAnswerTimeMs, board::kLongestAnswerTimeMs);
}

void PortSession::reportSilence(const RuntimeError &error)
{
    if (std::exchange(m_silent, true))
        return;
    report(error);
}

void PortSession::setBoard(const board::Board &board)
{
    const bool reads = board::isModbus(board.kind);
    // A port opened for another kind is closed: it opens for this one at the next line.
    if (m_comm.PortOpen() && (reads != m_comm.readsAnswers() || board.kind != m_board.kind))
        cmdClose_Click();
    m_board = board;
    m_comm.setReadsAnswers(reads);
    m_echoes = false;
    m_silent = false;
    m_found.reset();
    // Another board: nothing is known of its answers yet.
    if (std::exchange(m_unanswered, 0) >= kMostUnanswered)
        m_panel.showAnswering(true, {});
}

RuntimeError PortSession::absentRelay(int relay) const
{
    const int count = relayCount();
    const std::string has = count == 1 ? "1 relay" : std::to_string(count) + " relays";
    const std::string why = count == m_board.relays
                                ? "this board (" + board::boardName(m_board) + ") has " + has
                                : "the board read at opening has " + has;
    return RuntimeError{errc::RelayAbsent, "Relay " + std::to_string(relay) + " is absent: " + why +
                                               "; nothing is sent"};
}

board::Board PortSession::drivenBoard() const
{
    board::Board driven = m_board;
    driven.relays = std::uint8_t(relayCount());
    return driven;
}

PortSession::Switched PortSession::switchRelays(std::uint8_t relay, bool on,
                                                const std::array<std::uint8_t, 3> &ffLine,
                                                std::uint8_t offEnd, bool failureShown,
                                                RuntimeError *failure)
{
    Switched result;
    const int count = relayCount();
    const int first = relay == 0 ? 0 : relay - 1;
    const int last = relay == 0 ? count - 1 : std::min(relay - 1, board::kRelays - 1);
    auto tell = [&](int from, int to) {
        for (int index = from; index <= to && relay <= board::kRelays; ++index)
            result.told[std::size_t(index)] = true;
    };
    auto refuse = [&](const RuntimeError &error, bool show) {
        if (failure)
            *failure = error;
        if (show && !failureShown)
            report(error);
        return result;
    };
    const LinePolicy policy = on ? LinePolicy::StopAtFailure : LinePolicy::TryEveryByte;
    const std::array<std::uint8_t, 3> shipped{255, relay, std::uint8_t(on ? 1 : 0)};

    if (relay > count && relay <= board::kRelays)
        return refuse(absentRelay(relay), true);
    if (m_board.kind == board::Kind::Ff) {
        result.whole = writeLine(ffLine, policy, failureShown, failure, offEnd);
        if (result.whole)
            tell(first, last);
        return result;
    }
    if (relay > board::kRelays)
        return refuse(invalidArgumentError(relay), true);
    if (ffLine != shipped) {
        return refuse(RuntimeError{errc::NotThisBoard,
                                   "The line's own bytes are for an ff board; this port's board "
                                   "is " +
                                       board::boardName(m_board) +
                                       ": ask for the relay and state alone"},
                      false);
    }

    const std::vector<board::Frame> frames = board::switchFrames(drivenBoard(), relay, on, ffLine);
    if (m_board.kind == board::Kind::A0) {
        result.whole = true;
        bool shown = failureShown;
        for (const board::Frame &frame : frames) {
            // Some CH340 boards drop a frame that follows the one before too closely.
            while (!m_frameGap.hasExpired())
                std::this_thread::sleep_for(
                    std::chrono::nanoseconds(std::max<qint64>(1, m_frameGap.remainingTimeNSecs())));
            const auto off = board::a0Frame(frame[1], false);
            RuntimeError why;
            const bool wentOut = writeFrameLine(frame, policy, shown, &why, off);
            // The write returns once the bytes are with the system: the gap counts from when
            // they have left it, each ten bits at the port's speed. No gap, no wait.
            const qint64 bitsNs = m_board.frameGapMs == 0
                                      ? 0
                                      : qint64(frame.size()) * 10 * 1'000'000'000 /
                                            std::max<qint64>(1, m_comm.portSettings().baudRate);
            m_frameGap.setPreciseRemainingTime(0, qint64(m_board.frameGapMs) * 1'000'000 + bitsNs,
                                               Qt::PreciseTimer);
            if (wentOut) {
                tell(frame[1] - 1, frame[1] - 1);
                continue;
            }
            if (result.whole && failure)
                *failure = why;
            result.whole = false;
            shown = true; // the operator hears of the first failure only
            if (on)
                break;
        }
        return result;
    }

    // Modbus: a coil board's one request, or a register board's request per relay in turn.
    result.whole = true;
    bool shown = failureShown;
    for (const board::Frame &request : frames) {
        board::Answer answer;
        const Fault fault = ask(request, &answer);
        if (!fault) {
            if (m_board.kind == board::Kind::Registers)
                tell(request[3] - 1, request[3] - 1);
            else
                tell(first, last);
            continue;
        }
        if (m_board.kind == board::Kind::Modbus && relay == 0 && !on &&
            fault->number == errc::BoardException && answer.exception == 2) {
            // Fewer coils than it is driven as (its size could not be read): every relay shown
            // goes off on its own, so that none the board has stays on.
            offOneByOne(result, shown, failure);
            return result;
        }
        if (fault->number == errc::NoAnswer || fault->number == errc::BadAnswer ||
            fault->number == errc::AnswerCrc) {
            // The request went out whole: the board may have carried it out.
            const int from = m_board.kind == board::Kind::Registers ? request[3] - 1 : first;
            const int to = m_board.kind == board::Kind::Registers ? request[3] - 1 : last;
            for (int index = from; index <= to && index < board::kRelays; ++index)
                result.uncertain[std::size_t(index)] = true;
        }
        if (result.whole && failure)
            *failure = *fault;
        result.whole = false;
        // A board that keeps silent is said to be so once, not at every click.
        const bool saidBefore = fault->number == errc::NoAnswer && m_silent;
        if (fault->number == errc::NoAnswer)
            m_silent = true;
        if (!shown && !saidBefore)
            report(*fault);
        shown = true;
        // A silent board is not asked the rest of an "all": each would wait as long again.
        if (on || fault->number == errc::NoAnswer)
            break;
    }
    return result;
}

std::optional<std::array<bool, board::kRelays>> PortSession::readRelays(RuntimeError *failure)
{
    auto fail = [&](RuntimeError error) -> std::optional<std::array<bool, board::kRelays>> {
        if (failure)
            *failure = std::move(error);
        return std::nullopt;
    };
    if (!board::isModbus(m_board.kind))
        return fail({errc::NotThisBoard, "Only a Modbus board can be read"});
    if (!m_comm.PortOpen()) {
        m_lastReported.reset();
        OpenPort();
        if (!m_comm.PortOpen())
            return fail(
                m_lastReported.value_or(RuntimeError{errc::PortNotOpen, "The port is not open"}));
    }
    const int expected = relayCount();
    int count = expected;
    board::Answer answer;
    Fault fault = ask(board::readRelaysRequest(m_board, std::uint8_t(count)), &answer);
    // A board with fewer relays refuses a read past its last one: ask it for fewer.
    while (fault && fault->number == errc::BoardException && answer.exception == 2 && count > 1) {
        --count;
        fault = ask(board::readRelaysRequest(m_board, std::uint8_t(count)), &answer);
    }
    if (fault)
        return fail(std::move(*fault));
    std::array<bool, board::kRelays> relays{};
    for (std::size_t index = 0; index < std::size_t(count) && index < answer.coils.size(); ++index)
        relays[index] = answer.coils[index];
    if (count != expected) {
        foundFewer(count, expected,
                   "it refused a read of " + std::to_string(expected) +
                       " (exception 2, illegal data address) and took one of " +
                       std::to_string(count));
    }
    return relays;
}

void PortSession::foundFewer(int count, int expected, const std::string &how)
{
    m_found = count;
    const std::string address = std::to_string(m_board.address);
    const std::string relaysText = count == 1 ? "1 relay" : std::to_string(count) + " relays";
    const std::string absent =
        count + 1 == expected
            ? "Relay " + std::to_string(expected) + " is"
            : "Relays " + std::to_string(count + 1) + " to " + std::to_string(expected) + " are";
    report(m_comm.portError(
        errc::FewerRelays,
        QString::fromStdString("the Modbus board at address " + address + " has " + relaysText +
                               ", not " + std::to_string(expected) + ": " + how + ". " + absent +
                               " absent; \"all\" is relays 1 to " + std::to_string(count) +
                               ". Choose the board as " + board::boardName(drivenBoard()) +
                               " to drive it so without this message")));
    if (m_sizeFound)
        m_sizeFound(drivenBoard());
}

void PortSession::offOneByOne(Switched &result, bool shown, RuntimeError *failure)
{
    const int count = relayCount();
    result.whole = true;
    for (int relay = 1; relay <= count; ++relay) {
        board::Answer answer;
        const Fault fault =
            ask(board::writeCoil(m_board.address, std::uint16_t(relay - 1), false), &answer);
        if (!fault) {
            result.told[std::size_t(relay - 1)] = true;
            continue;
        }
        if (relay > 1 && fault->number == errc::BoardException && answer.exception == 2) {
            // Past its last coil: the relays before it are all it has, and all are off now.
            foundFewer(relay - 1, count,
                       "it refused the all-off write of " + std::to_string(count) +
                           " coils and the off write of coil " + std::to_string(relay) +
                           " (exception 2, illegal data address)");
            return;
        }
        if (fault->number == errc::NoAnswer || fault->number == errc::BadAnswer ||
            fault->number == errc::AnswerCrc)
            result.uncertain[std::size_t(relay - 1)] = true;
        if (result.whole && failure)
            *failure = *fault;
        const bool saidBefore = fault->number == errc::NoAnswer && m_silent;
        if (fault->number == errc::NoAnswer)
            m_silent = true;
        if (result.whole && !shown && !saidBefore)
            report(*fault);
        result.whole = false;
        // A silent board is not asked the others: each would wait as long again.
        if (fault->number == errc::NoAnswer)
            return;
    }
}

Fault PortSession::ask(const board::Frame &request, board::Answer *answer)
{
    Fault fault = exchange(request, answer);
    if (fault && m_comm.deviceLost()) {
        // Unplugged and perhaps plugged in again: the port opened afresh, the request once more.
        m_lastReported.reset();
        OpenPort();
        if (!m_comm.PortOpen())
            return m_lastReported.value_or(*fault);
        fault = exchange(request, answer);
    }
    countAnswer(fault);
    return fault;
}

void PortSession::countAnswer(const Fault &fault)
{
    // Any answer, even a refusal, shows the board is there.
    if (!fault || fault->number == errc::BoardException || fault->number == errc::BadAnswer ||
        fault->number == errc::AnswerCrc) {
        m_silent = false;
        if (std::exchange(m_unanswered, 0) >= kMostUnanswered)
            m_panel.showAnswering(true, {});
        return;
    }
    if (fault->number != errc::NoAnswer)
        return; // nothing was asked (the port closed, the device lost)
    if (++m_unanswered == kMostUnanswered)
        m_panel.showAnswering(false, *fault);
}

Fault PortSession::exchange(const board::Frame &request, board::Answer *answer)
{
    const line_guard::Line guard;
    if (!guard) {
        return RuntimeError{errc::WriteFailed, "The program is ending: the last switch-off has "
                                               "the port, and this request is not sent"};
    }
    if (!m_comm.PortOpen())
        return RuntimeError{errc::PortNotOpen, "The port is not open"};
    // An answer that came too late for the request before must not pass for this one's.
    m_comm.discardInput();
    if (Fault fault = m_comm.writeFrame(request))
        return fault;

    constexpr std::size_t kMostInput = 512; // far beyond any answer: the rest is garbage
    const QDeadlineTimer deadline(m_answerTimeMs);
    std::vector<std::uint8_t> got;
    const QString address = QString::number(m_board.address);
    auto hex = [&got] {
        const QByteArray raw(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
        return QString::fromLatin1(raw.left(32).toHex(' ')) +
               (raw.size() > 32 ? QStringLiteral(" …") : QString());
    };
    for (;;) {
        *answer = board::parseAnswer(request, got, m_echoes);
        m_echoes = m_echoes || answer->echoed;
        using Status = board::Answer::Status;
        switch (answer->status) {
        case Status::Ok:
            return std::nullopt;
        case Status::Exception:
            return m_comm.portError(
                errc::BoardException,
                QStringLiteral("the Modbus board at address %1 refused the request: %2 "
                               "(exception %3)")
                    .arg(address, QString::fromStdString(board::exceptionText(answer->exception)))
                    .arg(answer->exception));
        case Status::OtherAddress:
            return m_comm.portError(errc::BadAnswer,
                                    QStringLiteral("an answer came from Modbus address %1, not "
                                                   "from %2: not taken")
                                        .arg(answer->from)
                                        .arg(address));
        case Status::BadCrc:
            return m_comm.portError(
                errc::AnswerCrc,
                QStringLiteral("the answer of the Modbus board at address %1 has a wrong CRC "
                               "(%2): not taken")
                    .arg(address, hex()));
        case Status::Malformed:
            return m_comm.portError(errc::BadAnswer,
                                    QStringLiteral("the Modbus board at address %1 sent no answer "
                                                   "to the request (%2)")
                                        .arg(address, hex()));
        case Status::Incomplete:
            break;
        }
        const std::size_t before = got.size();
        if (got.size() < kMostInput && !deadline.hasExpired()) {
            if (Fault fault = m_comm.readInput(got, kMostInput - got.size(), deadline))
                return fault;
        }
        if (got.size() != before)
            continue;
        if (!deadline.hasExpired() && got.size() < kMostInput)
            continue;
        const bool nothing = got.empty() || (answer->echoed && got.size() == request.size());
        if (nothing) {
            return m_comm.portError(errc::NoAnswer,
                                    QStringLiteral("no answer from a Modbus board at address %1 "
                                                   "within %2 ms (is the board a Modbus board, "
                                                   "at this address and speed?)")
                                        .arg(address)
                                        .arg(m_answerTimeMs));
        }
        return m_comm.portError(errc::BadAnswer,
                                QStringLiteral("the answer of the Modbus board at address %1 "
                                               "was cut short (%2)")
                                    .arg(address, hex()));
    }
}

} // namespace tervalo
