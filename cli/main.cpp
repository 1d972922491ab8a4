// SPDX-License-Identifier: MIT
// tervalo-switch: switches the relays of a Tervalo relay board from a shell, a script or a
// timer, with the window's port map, stored settings, command lines and error numbers.

#include "command_line.h"
#include "device_record.h"
#include "durations.h"
#include "endpoint_holder.h"
#include "endpoint_requester.h"
#include "keeper.h"
#include "mscomm.h"
#include "numbers.h"
#include "port_list.h"
#include "port_session.h"
#include "relay_state.h"
#include "settings_store.h"
#include "shell_report.h"
#include "switch_options.h"
#include "time_keeping.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

using namespace tervalo;
using namespace tervalo::cli;
namespace endpoint = tervalo::endpoint;

namespace {

constexpr const char *kHelp = R"help(Usage: tervalo-switch [OPTION]... ACTION...
Switch the relays of a relay board on a serial port, as the Tervalo window
does, from a shell, a script or a timer.

Actions run in the order given; each sends one command line, framed for the
board (an ff board's line is three bytes):
  N on, N off        switch relay N (1 to 8) on or off
  all on, all off    switch all relays on or off
  N on TIME          on, and TIME later off again (TIME: 500ms, 2s, 1.5s,
                     10m, 1h; 50ms to 24h)
  N off TIME         off, and TIME later on again (a power cycle)
  N pulse [TIME]     on for TIME, or for the relay's own pulse
  NAME on, ...       the relay of that name (the relay rules of the port)

Options:
  --board KIND       the board: ff (FTDI boards, 255 N S), a0 (CH340 boards
                     with a checksum), modbus[:ADDRESS] (Modbus RTU coils,
                     address 1 to 247, default 1) or modbus-reg[:ADDRESS]
                     (Modbus RTU registers, R4D3B16 style); a board with fewer
                     than 8 relays adds :RELAYS (ff:4, a0:4, modbus:1:4), an a0
                     board its frame gap in ms (a0:8:20, default 10);
                     default: the kind stored by Tervalo ("Placa"), else ff
  --port N           the port number, 1 to 255; default: the port stored by
                     Tervalo ("PortS"), else the port that detection proposes
  --settings TEXT    speed,parity,data bits,stop bits; default: the stored
                     settings ("Setari"), else 9600,N,8,1
  --answer-time TIME how long a Modbus board has to answer each request:
                     milliseconds (500, 500ms) or seconds (1.5s), 10 ms to
                     10 s; default: the time stored by Tervalo ("Raspuns"),
                     else 500 ms (libmodbus's default)
  --on-line A,B      the first and third bytes of the on line (default 255,1);
                     ff boards only
  --off-line A,B     the first and third bytes of the off line (default 255,0);
                     ff boards only
  --read             print the relays as a Modbus board reports them
                     ("relays: 1 0 0 0 0 0 0 0"), after the actions if any
  --state            print each relay as on, off, unknown or absent
                     ("relay 3 on"), after a line that says where that
                     comes from: the program that holds the device, a
                     Modbus board read now, or what the last Tervalo
                     program to hold the device told it, with the time;
                     writes nothing, and opens only a Modbus board
  --wait SECONDS     how long to wait for a device that another Tervalo
                     program holds and does not serve at once (default 5;
                     0: fail at once with 8010)
  --list             list the ports that name a device on this machine, with
                     device, /dev/serial/by-id name, kind, the board kind its
                     USB adapter is usually sold with, the proposed port, and
                     "served at ENDPOINT" when a Tervalo program serves it
  --endpoint         print the endpoint (socket) of the Tervalo program that
                     holds the port's device now; status 1 when none does
  --accept-device    take the device the port names now as the board, although
                     it is not the one last recorded for the port (8060)
  --dry-run          print the frames that would be sent, in hex; open nothing
  -q, --quiet        print nothing when every line was sent
  -h, --help         show this help and exit
  --version          show the version and exit

The stored settings are only read, never written. So are the port's relay
rules (names, longest on-times, interlock groups, pulses; "Relee<PORT>").

The program that holds the device keeps the time of a timed line and writes
its second half; a newer line for the relay cancels it. Holding the device
alone, tervalo-switch itself stays until the time is up (or a relay's longest
on-time), serving other programs meanwhile; SIGTERM, SIGINT or SIGHUP then
switch off what it keeps on at once, and end it.

When another Tervalo program (a window, another tervalo-switch) holds the
port, the lines are sent through it, whole, and it tells every window. So
are they when the service tervalo-mqtt@N holds it and this user is in its
group (dialout): it serves in /run/tervalo ($TERVALO_SHARED_DIR instead when
set), looked in after the user's own runtime folder.

Exit status:
  0  every line was written whole (--endpoint: the endpoint was printed;
     --state: the relays were told, one or more of them known)
  1  an action failed: its error is shown and nothing further is sent
     (--endpoint: no Tervalo program holds the port's device; --state: the
     port or settings were refused)
  2  usage error: nothing is opened
  3  (--state) every relay the board has is unknown

Errors are shown as "tervalo-switch: NUMBER DESCRIPTION" with the numbers of
the Tervalo window; the manual page tervalo-switch(1) lists them.

Examples:
  tervalo-switch 3 on
  tervalo-switch --port 5 1 on 2 on
  tervalo-switch all off
  tervalo-switch 3 pulse 500ms
  tervalo-switch 2 off 5s
  tervalo-switch pump on 10m
  tervalo-switch --board modbus:3 --read
  tervalo-switch --port 5 --state
  echo "relay 3 on" | socat - UNIX-CONNECT:"$(tervalo-switch --endpoint)"
)help";

constexpr const char *kProgram = "tervalo-switch";

using cmdline::print;

// What the window's opening and line writing need, answered from the command line: the port and
// settings chosen, failures to standard error, and no indicators to reset.
class ShellPanel : public PortSession::Panel
{
public:
    ShellPanel(std::int16_t port, QString settings)
        : m_port(QString::number(port)), m_settings(std::move(settings))
    {
    }
    QString portNumberText() const override { return m_port; }
    QString settingsText() const override { return m_settings; }
    void showFault(const RuntimeError &error) override
    {
        if (m_quiet)
            return;
        report(error);
        m_lastShown = error.number;
    }
    void resetIndicators() override {}
    void setQuiet(bool quiet) { m_quiet = quiet; }
    // The number of the failure shown last (0: none), so that none is said twice.
    int takeShown() { return std::exchange(m_lastShown, 0); }

private:
    bool m_quiet = false;
    int m_lastShown = 0;
    QString m_port;
    QString m_settings;
};

// A Tervalo program that holds the device answers at once; the wait is for the device.
constexpr int kConnectMs = 200;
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

// The signal that stopped a tervalo-switch keeping time, raised again once all is closed.
int g_stoppedBy = 0;

void finish(endpoint::Holder &holder, MSComm &comm)
{
    holder.stop();
    // Every byte is with the system already: closing loses none.
    (void)comm.setPortOpen(false);
}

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

// Where the Tervalo program that serves `device` right now listens, or why one that was found
// is not used. Connecting is the test: a socket left behind by a holder that is gone answers no
// one.
struct Served
{
    QString address; // empty: nobody serves the device
    QString refusal;
};
Served servedAt(const QString &device)
{
    if (device.isEmpty())
        return {};
    endpoint::Requester holder(device);
    if (holder.connectToHolder(kConnectMs))
        return {holder.address(), {}};
    return {{}, holder.refusal()};
}

// The device that port `port` names, as an action would open it (empty: none).
QString portDevice(int port, const SystemRoots &roots)
{
    MSComm comm(PortMap(roots.configDir, roots.devRoot));
    return comm.setCommPort(static_cast<std::int16_t>(port)) ? QString() : comm.devicePath();
}

// --endpoint: the endpoint of the program that holds the port's device, for a peer of one's
// own (socat, a script); nothing is opened.
int showEndpoint(std::int16_t port, const SystemRoots &roots)
{
    const QString device = portDevice(port, roots);
    if (device.isEmpty()) {
        print(stderr, QStringLiteral("%1: no Tervalo program holds port %2: it names no device\n")
                          .arg(QLatin1String(kProgram))
                          .arg(port));
        return 1;
    }
    const Served served = servedAt(device);
    if (served.address.isEmpty()) {
        print(stderr, QStringLiteral("%1: no Tervalo program holds port %2 (%3)%4\n")
                          .arg(QLatin1String(kProgram))
                          .arg(port)
                          .arg(device, served.refusal.isEmpty()
                                           ? QString()
                                           : QStringLiteral("; %1").arg(served.refusal)));
        return 1;
    }
    print(stdout, served.address + QLatin1Char('\n'));
    return 0;
}

int run(Options options)
{
    const SystemRoots roots = SystemRoots::fromEnvironment();
    if (options.list) {
        std::vector<ListedPort> ports = listPorts(roots);
        for (ListedPort &port : ports)
            port.servedAt = servedAt(portDevice(port.port, roots)).address.toStdString();
        print(stdout, QString::fromStdString(formatList(ports, listNotes(roots))));
        return 0;
    }

    // The store is read only when an option leaves something open, and never written. One that
    // cannot be used is named once, as the window names it, and the defaults carry on.
    std::optional<SettingsStore> store;
    bool storeProblemShown = false;
    const auto stored = [&store, &storeProblemShown](const char *key, const QString &fallback) {
        if (!store)
            store.emplace();
        const QString value = store->read(key, fallback);
        if (const Fault problem = store->problem(); problem && !storeProblemShown) {
            storeProblemShown = true;
            // The window's text speaks of saving; this program never writes the store.
            report({problem->number,
                    QStringLiteral("Stored settings cannot be read: %1. tervalo-switch only reads "
                                   "the stored port, settings and board kind, never writes them, "
                                   "and goes on with what the command line gives and the "
                                   "defaults.")
                        .arg(store->problemDetail())
                        .toStdString()});
        }
        return value;
    };

    // --port, else the stored port, else the detected one; a failure is reported.
    const auto choosePort = [&]() -> std::optional<std::int16_t> {
        std::int16_t port = 0;
        QString noPortReason;
        if (options.port) {
            port = static_cast<std::int16_t>(*options.port);
        } else if (const QString text = stored(store::kPortKey, QString()); !text.isNull()) {
            // Read as the window reads its port field.
            const auto number = roundHalfEven<std::int16_t>(leadingNumber(text.toStdString()));
            if (!number) {
                report(overflowError(),
                       QStringLiteral(" (the stored port \"%1\")").arg(text.left(32)));
                return std::nullopt;
            }
            port = *number;
            noPortReason = QStringLiteral("the stored port \"%1\" names none").arg(text.left(32));
        } else {
            port = static_cast<std::int16_t>(proposedPort(roots));
            noPortReason = QStringLiteral("none is stored and none was detected");
        }
        if (port == MSComm::kNoPort) {
            report(
                {errc::PortUnusable, QStringLiteral("No port is chosen: %1; give one with --port N "
                                                    "(tervalo-switch --list shows the ports)")
                                         .arg(noPortReason)
                                         .toStdString()});
            return std::nullopt;
        }
        return port;
    };
    if (options.endpoint) {
        const auto port = choosePort();
        return port ? showEndpoint(*port, roots) : 1;
    }

    board::Board board;
    if (options.board) {
        board = *options.board;
    } else if (const QString text = stored(store::kBoardKey, QString()); !text.isNull()) {
        std::string why;
        if (const auto parsed = board::parseBoard(text.toStdString(), &why)) {
            board = *parsed;
        } else {
            print(stderr,
                  QStringLiteral("%1: warning: the stored board kind \"%2\" is not known "
                                 "(%3); an ff board is used\n")
                      .arg(QLatin1String(kProgram), text.left(32), QString::fromStdString(why)));
        }
    }
    // Names and pulses without a time come from the port's relay rules, which this program keeps
    // itself when it holds the device alone. Rules that cannot be read keep anything from going
    // out: a longest on-time or an interlock would not be kept.
    keeper::RelayRules rules;
    std::optional<std::int16_t> port;
    bool rulesRead = false;
    const auto readRules = [&](std::int16_t number, bool sending) {
        rulesRead = true;
        const QByteArray key = store::relayRulesKey(number);
        const auto parsed = keeper::parseRules(stored(key.constData(), QString()));
        if (const auto *why = std::get_if<QString>(&parsed)) {
            report({errc::RulesUnusable,
                    QStringLiteral("The relay rules stored for port %1 (\"%2\" in %3) cannot be "
                                   "read: %4%5")
                        .arg(number)
                        .arg(QLatin1String(key), store->location(), *why,
                             sending ? QStringLiteral("; nothing is sent") : QString())
                        .toStdString()});
            return false;
        }
        rules = std::get<keeper::RelayRules>(parsed);
        return true;
    };
    if (std::any_of(options.actions.begin(), options.actions.end(), [](const Action &action) {
            return !action.name.isEmpty() || (action.pulse && !action.forMs);
        })) {
        port = choosePort();
        if (!port || !readRules(*port, true))
            return 1;
        if (const auto why = resolveActions(options, rules, *port))
            return *cmdline::answer(kProgram, kHelp, TERVALO_VERSION, {*why, false, false});
    }
    std::vector<LineBytes> lines;
    for (const Action &action : options.actions)
        lines.push_back(lineFor(options, action));

    // The stored kind may forbid what the command line asks.
    if (board.kind != board::Kind::Ff &&
        (options.onLine != Options().onLine || options.offLine != Options().offLine)) {
        report({errc::NotThisBoard, QStringLiteral("--on-line and --off-line apply to an ff board "
                                                   "only; the stored board is %1")
                                        .arg(QString::fromStdString(board::boardName(board)))
                                        .toStdString()});
        return 1;
    }
    for (const Action &action : options.actions) {
        if (action.relay > board.relays) {
            report({errc::RelayAbsent,
                    QStringLiteral("Relay %1 is absent: the board (%2) has %3; nothing is sent")
                        .arg(action.relay)
                        .arg(QString::fromStdString(board::boardName(board)),
                             board.relays == 1 ? QStringLiteral("1 relay")
                                               : QStringLiteral("%1 relays").arg(board.relays))
                        .toStdString()});
            return 1;
        }
    }
    if (options.read && !board::isModbus(board.kind)) {
        report({errc::NotThisBoard,
                QStringLiteral("Only a Modbus board can be read; the board is %1, which cannot "
                               "say what is on (tervalo-switch --state tells what Tervalo last "
                               "told it)")
                    .arg(QString::fromStdString(board::boardName(board)))
                    .toStdString()});
        return 1;
    }
    // A Modbus board's answer time: given, else stored, else libmodbus's 500 ms.
    int answerTimeMs = board::kDefaultAnswerTimeMs;
    if (options.answerTimeMs) {
        answerTimeMs = *options.answerTimeMs;
    } else if (board::isModbus(board.kind)) {
        if (const QString text = stored(store::kAnswerTimeKey, QString()); !text.isNull()) {
            std::string why;
            if (const auto parsed = board::parseAnswerTime(text.toStdString(), &why))
                answerTimeMs = *parsed;
            else
                print(stderr,
                      QStringLiteral("%1: warning: the stored Modbus answer time \"%2\" "
                                     "cannot be used (%3); %4 ms is used\n")
                          .arg(QLatin1String(kProgram), text.left(32), QString::fromStdString(why))
                          .arg(board::kDefaultAnswerTimeMs));
        }
    }
    if (options.dryRun) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Action &action = options.actions[i];
            QString text = hexFrames(board, lines[i], action.on);
            if (action.forMs) {
                // The second half the holder writes, with this program's own lines.
                const Action back{action.relay, !action.on, {}, {}, false};
                text += QStringLiteral(", %1 later: %2")
                            .arg(keeper::formatDuration(*action.forMs),
                                 hexFrames(board, lineFor(options, back), back.on));
            }
            print(stdout, text + QLatin1Char('\n'));
        }
        return 0;
    }

    if (!port)
        port = choosePort();
    if (!port)
        return 1;
    if (!rulesRead && !readRules(*port, !options.state) && !options.state)
        return 1;
    const QString settings =
        options.settings ? *options.settings
                         : stored(store::kSettingsKey, QLatin1String(store::kDefaultSettings));

    MSComm comm(PortMap(roots.configDir, roots.devRoot));
    comm.setSysRoot(roots.sysRoot);
    // The device must be the one the last Tervalo program to serve it had (8060).
    comm.setDeviceRecords([](const std::string &device) {
        return endpoint::recordedDevice(QString::fromStdString(device));
    });
    comm.setAcceptHint(QStringLiteral("If this device is the board now, run the command again "
                                      "with --accept-device"));
    if (options.acceptDevice)
        comm.acceptNextDevice();
    // Every refused step is shown, as the window's opening shows them, and then nothing is
    // opened: a board must not be driven with settings it was not meant to get.
    bool refused = false;
    for (const Fault &fault : {comm.setCommPort(*port), comm.setSettings(settings)}) {
        if (fault) {
            report(*fault);
            refused = true;
        }
    }
    if (refused)
        return 1;
    if (options.state)
        return showState(options, comm, *port, settings, board, rules, answerTimeMs);
    return sendLines(options, lines, comm, *port, settings, board, rules, answerTimeMs);
}

int start(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    const auto parsed = parseOptions(args);
    const auto *usage = std::get_if<UsageError>(&parsed);
    const Options *options = std::get_if<Options>(&parsed);
    if (const auto status =
            cmdline::answer(kProgram, kHelp, TERVALO_VERSION,
                            {usage ? std::optional(usage->message) : std::nullopt,
                             options && options->help, options && options->version}))
        return *status;

    // The serial port's notifiers want an application object; nothing here needs a display.
    // Qt's own Unix event loop starts faster than the GLib one and serves a port as well.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    return run(*options);
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef SIGPIPE
    // A reader that went away (`tervalo-switch 1 on 2 on | true`) must not stop the lines
    // still to be sent; the report is lost, the lines are not.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = 1;
    if (const Fault fault = catchInternalError([&] { status = start(argc, argv); })) {
        report(*fault);
        return 1;
    }
    if (g_stoppedBy != 0) {
        // Stopped while it kept time: the offs it owed are out and everything is closed; it
        // ends as the signal ends a program, for whoever waits for it.
        std::fflush(nullptr);
        std::signal(g_stoppedBy, SIG_DFL);
        std::raise(g_stoppedBy);
    }
    return status;
}
