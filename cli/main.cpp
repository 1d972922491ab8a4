// SPDX-License-Identifier: MIT
// tervalo-switch: switches the relays of a Tervalo relay board from a shell, a script or a
// timer, with the window's port map, stored settings, command lines and error numbers.

#include "command_line.h"
#include "device_record.h"
#include "durations.h"
#include "mscomm.h"
#include "numbers.h"
#include "port_list.h"
#include "relay_state.h"
#include "settings_store.h"
#include "shell_report.h"
#include "switch_main.h"
#include "switch_options.h"

#include <QCoreApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

using namespace tervalo;
using namespace tervalo::cli;
namespace endpoint = tervalo::endpoint;

namespace {

// Given to cmdline::answer for --help and for usage errors, from start and again from run when a
// relay name cannot be resolved. The defaults it promises (option first, then the stored value,
// then a detected or fixed one) are carried out in run by choosePort and by the choices of board,
// answer time and settings, so a change there needs a change here. The raw string ends only at its
// delimiter word, so quotes and parentheses inside need no escapes.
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

using cmdline::print;

// Works in stages, each of which may end the run: --list and --endpoint first, then the board, the
// relay rules, the checks of every action, --dry-run, and only then the port and settings. All
// refusals that can be known beforehand come before sendLines, so a bad last action also keeps the
// first from going out. The options are a copy, which resolveActions may work on freely.
int run(Options options)
{
    const SystemRoots roots = SystemRoots::fromEnvironment();
    if (options.list) {
        // listPorts leaves servedAt empty; it is filled in here, port by port, before formatList
        // measures and prints anything.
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
    // Callers that must tell "nothing stored" from "stored but empty" pass a null QString as the
    // fallback and test the result with isNull(). The problem is looked at after every read, but
    // the flag lets it be reported once however many keys are read.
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
        // The first source that is present decides, even when its value turns out useless: a
        // stored port that does not fit or names none ends in an error and does not fall through
        // to detection. Otherwise a broken setting could quietly switch the relays of another
        // board.
        std::int16_t port = 0;
        QString noPortReason;
        if (options.port) {
            port = static_cast<std::int16_t>(*options.port);
        } else if (const QString text = stored(store::kPortKey, QString()); !text.isNull()) {
            // Read as the window reads its port field.
            const auto number = roundHalfEven<std::int16_t>(leadingNumber(text.toStdString()));
            // The result must fit 16 signed bits, so a stored 40000 (above 32767) is an overflow
            // and not a missing port. The message quotes at most 32 characters of the stored text.
            if (!number) {
                report(overflowError(),
                       QStringLiteral(" (the stored port \"%1\")").arg(text.left(32)));
                return std::nullopt;
            }
            port = *number;
            // Set before it is known whether it is needed; it is shown only when the number proves
            // to be kNoPort below.
            noPortReason = QStringLiteral("the stored port \"%1\" names none").arg(text.left(32));
        } else {
            port = static_cast<std::int16_t>(proposedPort(roots));
            noPortReason = QStringLiteral("none is stored and none was detected");
        }
        // All three sources meet here, so the one message covers each of them and noPortReason
        // says which one was asked.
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
        // Without a port the status is 1 and choosePort has already told why; with one,
        // showEndpoint gives the status.
        const auto port = choosePort();
        return port ? showEndpoint(*port, roots) : 1;
    }

    // Stays as constructed when neither --board nor a stored kind gives one.
    board::Board board;
    if (options.board) {
        board = *options.board;
    } else if (const QString text = stored(store::kBoardKey, QString()); !text.isNull()) {
        // A doubtful stored kind still yields a board, with a warning beside it. The warning goes
        // to stderr, so that what --dry-run or --read prints on stdout can still be taken in by a
        // script.
        std::string warning;
        board = board::storedBoard(text.toStdString(), &warning);
        if (!warning.empty())
            print(stderr, QStringLiteral("%1: warning: the %2\n")
                              .arg(QLatin1String(kProgram), QString::fromStdString(warning)));
    }
    // Names and pulses without a time come from the port's relay rules, which this program keeps
    // itself when it holds the device alone. Rules that cannot be read keep anything from going
    // out: a longest on-time or an interlock would not be kept.
    keeper::RelayRules rules;
    // Empty until something needs a port. A --dry-run of plain relay numbers never does, and so
    // works on a machine with no port at all.
    std::optional<std::int16_t> port;
    bool rulesRead = false;
    // The key differs per port, so the port must be chosen first. rulesRead is set before parsing:
    // it means "tried", and keeps a second call from repeating the same error. On failure the
    // rules stay empty and false is returned; the sending argument changes only the wording, and
    // the caller decides whether to go on.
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
    // Only a relay name or a pulse without a time needs the rules this early: "pump on" and "3
    // pulse" do, "3 on 10m" does not. The rules belong to a port, so these actions need a port
    // even under --dry-run.
    if (std::any_of(options.actions.begin(), options.actions.end(), [](const Action &action) {
            return !action.name.isEmpty() || (action.pulse && !action.forMs);
        })) {
        port = choosePort();
        if (!port || !readRules(*port, true))
            return 1;
        // A name the rules do not know is answered like any other usage error. A message in the
        // first field makes answer return a status, which is why it can be dereferenced at once.
        if (const auto why = resolveActions(options, rules, *port))
            return *cmdline::answer(kProgram, kHelp, TERVALO_VERSION, {*why, false, false});
    }
    // lines[i] belongs to options.actions[i], and the dry run below pairs them by that index. They
    // are built after resolveActions, since a named action has its relay number only from then on.
    std::vector<LineBytes> lines;
    for (const Action &action : options.actions)
        lines.push_back(lineFor(options, action));

    // The stored kind may forbid what the command line asks.
    if (board.kind != board::Kind::Ff &&
        (options.onLine != Options().onLine || options.offLine != Options().offLine)) {
        // The test above compares with freshly made Options, so typing the default values counts
        // as not giving the option and passes on every board.
        report({errc::NotThisBoard, QStringLiteral("--on-line and --off-line apply to an ff board "
                                                   "only; the stored board is %1")
                                        .arg(QString::fromStdString(board::boardName(board)))
                                        .toStdString()});
        return 1;
    }
    // Every action is checked before any is sent: on a board of 4 relays, "1 on 6 on" is refused
    // here with relay 1 untouched, not halfway through.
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
    // This can be judged only now, because the kind may have come from the store.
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
    // The store is asked only for a Modbus board; for the other kinds the default is passed along
    // unchanged.
    if (options.answerTimeMs) {
        answerTimeMs = *options.answerTimeMs;
    } else if (board::isModbus(board.kind)) {
        if (const QString text = stored(store::kAnswerTimeKey, QString()); !text.isNull()) {
            std::string warning;
            answerTimeMs = board::storedAnswerTime(text.toStdString(), &warning);
            if (!warning.empty())
                print(stderr, QStringLiteral("%1: warning: the %2\n")
                                  .arg(QLatin1String(kProgram), QString::fromStdString(warning)));
        }
    }
    // Placed before the port is chosen and before MSComm exists, so nothing can be opened on this
    // path.
    if (options.dryRun) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Action &action = options.actions[i];
            QString text = hexFrames(board, lines[i], action.on);
            if (action.forMs) {
                // The second half the holder writes, with this program's own lines.
                const Action back{action.relay, !action.on, {}, {}, false};
                // back has the opposite state and no time of its own, so "2 off 5s" shows the off
                // frames and, on the same line, the frames that switch relay 2 on again five
                // seconds later.
                text += QStringLiteral(", %1 later: %2")
                            .arg(keeper::formatDuration(*action.forMs),
                                 hexFrames(board, lineFor(options, back), back.on));
            }
            print(stdout, text + QLatin1Char('\n'));
        }
        return 0;
    }

    // The port may already have been chosen for the relay names; it is not chosen twice, so
    // detection and its messages do not run again.
    if (!port)
        port = choosePort();
    if (!port)
        return 1;
    // When sending, unreadable rules end the run. With --state they are reported and the run goes
    // on with empty rules, since that path switches nothing.
    if (!rulesRead && !readRules(*port, !options.state) && !options.state)
        return 1;
    const QString settings =
        options.settings ? *options.settings
                         : stored(store::kSettingsKey, QLatin1String(store::kDefaultSettings));

    // The roots, the record lookup, the hint and the acceptance are all set before setCommPort, so
    // they are in place whichever later step compares the device with its record.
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
    // Both calls are made while the list is built, the port first, before the loop looks at either
    // result. A bad port and bad settings are therefore both shown in one run instead of one after
    // the other.
    for (const Fault &fault : {comm.setCommPort(*port), comm.setSettings(settings)}) {
        if (fault) {
            report(*fault);
            refused = true;
        }
    }
    if (refused)
        return 1;
    // --state comes first: the lines built above are not handed to showState.
    if (options.state)
        return showState(options, comm, *port, settings, board, rules, answerTimeMs);
    return sendLines(options, lines, comm, *port, settings, board, rules, answerTimeMs);
}

// Answers what needs no Qt application first, then creates one and hands over to run. Exceptions
// are left to main.
int start(int argc, char *argv[])
{
    // argv[0] is skipped. The rest is decoded with the locale's encoding, which matters for relay
    // names outside ASCII.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    const auto parsed = parseOptions(args);
    // parsed holds one alternative, so one of these two pointers is null. A usage message makes
    // answer return a status, so options is dereferenced at the end only when it is set.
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
    // Qt picks its event loop when this object is made, so QT_NO_GLIB has to be in the environment
    // before it. A value the user has set is kept.
    QCoreApplication app(argc, argv);
    return run(*options);
}

} // namespace

// Wraps start with what concerns the whole process: the broken pipe, exceptions that escape, and
// the way it ends after a signal.
int main(int argc, char *argv[])
{
#ifdef SIGPIPE
    // A reader that went away (`tervalo-switch 1 on 2 on | true`) must not stop the lines
    // still to be sent; the report is lost, the lines are not.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = 1;
    // The application object and the MSComm are locals of start and run, so both are destroyed by
    // the time this returns, also after an exception.
    if (const Fault fault = catchInternalError([&] { status = start(argc, argv); })) {
        report(*fault);
        return 1;
    }
    if (g_stoppedBy != 0) {
        // Stopped while it kept time: the offs it owed are out and everything is closed; it
        // ends as the signal ends a program, for whoever waits for it.
        std::fflush(nullptr);
        // The default action must be back before the raise, or a handler still installed would run
        // instead and the process would live on. A death by signal flushes no stdio buffers, hence
        // the flush first. A shell then sees SIGTERM (15) as status 143.
        std::signal(g_stoppedBy, SIG_DFL);
        std::raise(g_stoppedBy);
    }
    return status;
}
