// SPDX-License-Identifier: MIT
// tervalo-switch's lines: sent through the Tervalo program that holds the device, else on the
// device itself, which tervalo-switch then holds and serves, with its keeper, until its lines
// are out and its time is kept.

#include "command_line.h"
#include "durations.h"
#include "endpoint_holder.h"
#include "endpoint_requester.h"
#include "keeper.h"
#include "mscomm.h"
#include "port_session.h"
#include "shell_report.h"
#include "switch_main.h"
#include "switch_options.h"
#include "time_keeping.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <optional>
#include <utility>

using namespace tervalo;
using namespace tervalo::cli;
namespace endpoint = tervalo::endpoint;

namespace {

using cmdline::print;

// A line handed to a holder may wait for its turn until --wait runs out, and at least this long
// (with --wait 0 too): a holder takes a line within milliseconds unless it is stopped.
constexpr int kLeastTurnMs = 2000;
// How often a device held by another program is tried again while the wait lasts.
constexpr int kRetryMs = 10;
// A holder that has sent its own lines still serves the peers connected to it until none has
// asked anything for this long.
constexpr int kLingerMs = 200;

endpoint::SwitchLine switchLine(const Action &action, const LineBytes &bytes)
{
    return endpoint::SwitchLine{std::uint8_t(action.relay), action.on, bytes};
}

void finish(endpoint::Holder &holder, MSComm &comm)
{
    holder.stop();
    // Every byte is with the system already: closing loses none.
    (void)comm.setPortOpen(false);
}

} // namespace

namespace tervalo::cli {

// The signal that stopped a tervalo-switch keeping time, raised again once all is closed.
int g_stoppedBy = 0;

// Sends the lines: through the Tervalo program that holds the device when there is one, else
// on the device itself, which this program then serves to others until its lines are out.
int sendLines(const Options &options, const std::vector<LineBytes> &lines, MSComm &comm,
              std::int16_t port, const QString &settings, const board::Board &board,
              const keeper::RelayRules &rules, int answerTimeMs)
{
    // With the time the relay goes back by itself when its keeper says it ends sooner.
    const auto done = [&](std::size_t i, std::optional<int> backInMs = std::nullopt) {
        if (!options.quiet) {
            const Action &action = options.actions[i];
            const bool cut = backInMs && (!action.forMs || *backInMs < *action.forMs);
            print(stdout, QStringLiteral("port %1: %2 (%3)%4\n")
                              .arg(port)
                              .arg(describe(action, rules), hexFrames(board, lines[i], action.on),
                                   cut ? QStringLiteral(", off in %1: its longest on-time")
                                             .arg(keeper::formatDuration(*backInMs))
                                       : QString()));
        }
    };
    // The board is known before the port opens: a Modbus board's port is opened for reading too.
    ShellPanel panel(port, settings);
    PortSession session(comm, panel);
    session.setBoard(board);
    session.setAnswerTime(answerTimeMs);
    const QString device = comm.devicePath();
    const QDeadlineTimer deadline(std::chrono::seconds(options.waitSeconds));
    std::size_t next = 0; // the first line not yet sent
    QString refusal;      // why a holder that was found is not used
    for (;;) {
        if (!device.isEmpty()) {
            endpoint::Requester holder(device);
            const bool connected = holder.connectToHolder(kConnectMs);
            refusal = holder.refusal();
            if (connected) {
                for (; next < lines.size(); ++next) {
                    const QDeadlineTimer turn = deadline.remainingTime() < kLeastTurnMs
                                                    ? QDeadlineTimer(kLeastTurnMs)
                                                    : deadline;
                    const auto result = holder.send(switchLine(options.actions[next], lines[next]),
                                                    turn, options.actions[next].forMs);
                    using Outcome = endpoint::Requester::Result::Outcome;
                    if (result.outcome == Outcome::NotTaken && !deadline.hasExpired())
                        break; // not sent, and time is left: the device may be free now
                    if (result.fault) {
                        report(*result.fault);
                        return 1;
                    }
                    done(next);
                }
                if (next == lines.size()) {
                    if (!options.read)
                        return 0;
                    // The holder reads its board itself; its states are what it was told
                    // or read, not a read made now.
                    report({errc::DeviceBusy,
                            QStringLiteral("Port %1 (%2) is held by another Tervalo program: its "
                                           "board cannot be read from here")
                                .arg(port)
                                .arg(device)
                                .toStdString()});
                    return 1;
                }
            }
        }
        const Fault fault = comm.setPortOpen(true);
        if (!fault)
            break;
        if (fault->number != errc::DeviceBusy || deadline.hasExpired()) {
            report(*fault, !refusal.isEmpty() ? QStringLiteral(" (%1)").arg(refusal)
                           : fault->number == errc::DeviceBusy
                               ? QStringLiteral(" (no Tervalo program that holds it answered "
                                                "within --wait %1)")
                                     .arg(options.waitSeconds)
                               : QString());
            return 1;
        }
        QThread::msleep(kRetryMs);
    }

    // Every line goes out through the window's own line writing: the first byte that fails ends
    // the line, and a device that went away and came back gets the whole line again, once.
    const bool modbus = board::isModbus(board.kind);
    endpoint::Holder *served = nullptr;
    // A line cut earlier (a peer's) was completed toward off before this one: watchers hear of
    // those relays going off.
    keeper::Keeper *kept = nullptr;
    const auto announceCompleted = [&] {
        if (const auto relay = session.takeCompleted(); relay && served) {
            served->announce(endpoint::SwitchLine::shipped(*relay, false));
            if (kept)
                kept->learn(endpoint::SwitchLine::shipped(*relay, false), true);
        }
    };
    // Meanwhile this program holds the device: other programs' lines come here and go out
    // between ours, whole.
    // A Modbus board says what its relays are: after a line that failed, watchers hear the
    // truth rather than nothing. A board that cannot be read leaves them as they are.
    const auto announceRead = [&] {
        if (!modbus || !served)
            return;
        if (const auto relays = session.readRelays()) {
            served->announceRead(*relays);
            if (kept)
                kept->setKnownStates(served->knownStates());
        }
    };
    bool ownLine = false; // a failure of this program's own line is shown by the port
    const auto writeLine = [&](const endpoint::SwitchLine &line) -> Fault {
        RuntimeError failure;
        panel.setQuiet(!ownLine); // a peer's failure is the requester's to show
        // Framed for this port's board, as every holder writes a peer's line: the on line stops
        // at its first failing byte, the off line tries every byte. A line with its own bytes
        // is refused by a board that is not an ff board.
        const bool whole =
            session
                .switchRelays(line.relay, line.on, line.bytes, options.offLine[1], false, &failure)
                .whole;
        panel.setQuiet(false);
        announceCompleted();
        if (whole)
            return std::nullopt;
        if (failure.number != errc::NotThisBoard)
            announceRead();
        return failure;
    };
    endpoint::Holder holder(device, writeLine);
    served = &holder;
    holder.setRelayCount(session.relayCount());
    // Every line, this program's own and its peers', goes through the keeper: the port's rules
    // hold whoever sends them, and a timed line's second half comes from here.
    keeper::Keeper keeper(writeLine);
    kept = &keeper;
    keeper.setOwner(QLatin1String(kProgram));
    keeper.setRules(rules);
    keeper.setBoard(board, answerTimeMs);
    keeper.setRelayCount(session.relayCount());
    keeper.setLineMaker([&options](std::uint8_t relay, bool on) {
        const Action action{relay, on, {}, {}, false};
        return switchLine(action, lineFor(options, action));
    });
    holder.setKeeper(&keeper);
    TimeKeeping keeping(
        keeper,
        [&options](const QString &text) {
            if (!options.quiet)
                print(stdout, text + QLatin1Char('\n'));
        },
        [](const RuntimeError &error, const QString &hint) { report(error, hint); });
    keeping.setDescribe([&](const endpoint::SwitchLine &line) {
        return QStringLiteral("port %1: %2 (%3)")
            .arg(port)
            .arg(describe(Action{line.relay, line.on, {}, {}, false}, rules),
                 hexFrames(board, line.bytes, line.on));
    });
    QDeadlineTimer idle(kLingerMs);
    QObject::connect(&holder, &endpoint::Holder::lineSwitched,
                     [&idle] { idle = QDeadlineTimer(kLingerMs); });
    if (!device.isEmpty())
        (void)holder.serve(); // without an endpoint the lines still go out, unshared
    // What the last holder left: a relay it left on under a longest on-time counts from now.
    keeper.setKnownStates(holder.knownStates());
    // What a Modbus board's relays are now, before any peer's line is taken: a peer's state is
    // then true. Unread, the first line's own failure says why.
    std::optional<std::array<bool, board::kRelays>> opened;
    RuntimeError openedFailure;
    if (modbus) {
        opened = session.readRelays(&openedFailure);
        holder.setRelayCount(session.relayCount()); // the read may have found fewer
        keeper.setRelayCount(session.relayCount());
        if (opened) {
            holder.announceRead(*opened);
            keeper.setKnownStates(holder.knownStates());
        }
    }
    // What the keeper owes goes out before the port is let go, on every way out.
    const auto end = [&](int status) {
        keeper.end();
        QCoreApplication::processEvents();
        finish(holder, comm);
        g_stoppedBy = keeping.stoppedBy();
        return keeping.keptBadly() ? 1 : status;
    };
    for (; next < lines.size() && !keeping.stoppedBy(); ++next) {
        const endpoint::SwitchLine line = switchLine(options.actions[next], lines[next]);
        ownLine = true;
        (void)panel.takeShown();
        const keeper::Keeper::Outcome outcome =
            keeper.submitAndWait({line, options.actions[next].forMs});
        ownLine = false;
        if (outcome.written)
            outcome.result ? holder.announceFailed(line) : holder.announce(line);
        if (outcome.result) {
            // The port has shown its own failure; what the keeper refused is said here.
            if (panel.takeShown() != outcome.result->number)
                report(*outcome.result);
            return end(1);
        }
        done(next, outcome.secondHalfMs);
        QCoreApplication::processEvents();
    }
    if (keeping.stoppedBy())
        return end(1);
    int status = 0;
    if (options.read) {
        // After actions the relays are read again: the opening's read is older than them.
        RuntimeError failure = openedFailure;
        const auto relays = lines.empty() ? opened : session.readRelays(&failure);
        if (relays) {
            QString text = QStringLiteral("relays:");
            for (int index = 0; index < session.relayCount(); ++index)
                text += (*relays)[std::size_t(index)] ? QStringLiteral(" 1") : QStringLiteral(" 0");
            print(stdout, text + QLatin1Char('\n'));
        } else {
            report(failure);
            status = 1;
        }
    }
    // It stays while its keeper keeps a second half or a longest on-time, and for the peers that
    // are still asking; a peer's timed line keeps it again.
    for (;;) {
        keeping.waitWhileKeeping();
        idle = QDeadlineTimer(kLingerMs);
        while (holder.peerCount() > 0 && !idle.hasExpired() && !keeper.isKeeping() &&
               !keeping.stoppedBy()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QThread::msleep(1);
        }
        if (!keeper.isKeeping() || keeping.stoppedBy())
            break;
    }
    return end(status);
}

} // namespace tervalo::cli
