// SPDX-License-Identifier: MIT
// tervalo-relay-sim: a relay board on a pseudo-terminal, for trying Tervalo without hardware
// and for testing what it sends.

#include "background.h"
#include "modbus.h"
#include "outbox.h"
#include "pty_link.h"
#include "session.h"
#include "sim_commands.h"
#include "sim_options.h"
#include "sim_output.h"
#include "sim_signals.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

using namespace relaysim;

namespace {

constexpr const char *kUsage = R"(Usage: tervalo-relay-sim [OPTION]...
A relay board on a pseudo-terminal. It decodes the commands that Tervalo
sends, in the frames of the board kind chosen with --board, answers them as
that kind of board does, and shows the eight relays.

  --port-map DIR  link DIR/COM<N> to the simulated device; DIR is created
                  when missing and an existing link is replaced. The link is
                  removed on exit. Tervalo's port map is <config>/Tervalo/ports,
                  <config> being $XDG_CONFIG_HOME or ~/.config.
  --port N        the port number in the link's name, 1 to 255 (default 1)
  --board KIND    the kind of board: ff (default), a0, modbus[:ADDRESS[:RELAYS]]
                  or modbus-reg[:ADDRESS[:RELAYS]], with the slave address 1
                  to 247 (default 1) and the board's relays 1 to 8 (default
                  8); see below
  --fault KIND    spoil a Modbus board's answers on purpose, to provoke an
                  error: none (default), crc, exception, silence,
                  wrong-address, short, late or echo; see below
  --commands      read commands from standard input while running; see below
  --print-device  print "device <path of the simulated device>" as the first
                  line of output, once the link is in place
  --log FILE      log every byte received to FILE (an existing FILE is
                  replaced)
  --verbose       log to standard error as well
  --plain         show the relays as [ ] and [X] even on a UTF-8 terminal
  --lines N       exit after N valid command lines or frames
  --background    once the link is in place, go on in the background in a
                  session of its own, with no display (standard input and
                  output are /dev/null): print the process id as one line
                  and return, so that a script can use the port at once and
                  end the run with kill PID (SIGTERM). The log (--log) is
                  its only output, the summary included. Not with
                  --commands, --print-device or --verbose.
  --help          show this help and exit
  --version       show the version and exit

Board kinds (bytes in hex):
  ff      command lines of three bytes: ff, relay number 0 to 8 with 0 for
          all relays, state 1 on or 0 off. Nothing is answered.
  a0      CH340 checksum boards: frames of four bytes: a0, relay number 1
          to 8, state 1 on or 0 off, checksum (a0 + relay + state) mod 256;
          relay 1 on is a0 01 01 a2. Nothing is answered.
  modbus-reg  a Modbus RTU register board (R4D3B16 style): relay N is
          holding register N. Function 06 writes 01 00 for on, 02 00 for
          off (register 0: 07 00 all on, 08 00 all off) and is answered with
          the request itself; 03 reads them, 00 01 for on. A register past
          the board's relays is refused with exception 02, another value
          with exception 03, any other function with exception 01.
  modbus  a Modbus RTU slave with eight coils (or RELAYS), relay N being
          coil N-1.
          Frames end with the Modbus CRC-16, low byte first. Function 05
          writes one coil (ff 00 on, 00 00 off) and is answered with the
          request itself; 0f writes several (answer: address, 0f, start,
          quantity, CRC); 01 reads them (answer: address, 01, byte count,
          coils, CRC). A coil beyond the eighth is refused with exception
          02, a wrong value or quantity with exception 03, any other
          function with exception 01 (answer: address, function + 80, code,
          CRC). A frame for another address is ignored; one for address 0
          (broadcast) is carried out without an answer. The length of a
          frame follows from its function code (01 to 06: 8 bytes, 0f: 9
          plus the byte count; others end with a silence); a frame with a
          wrong CRC is dropped without an answer, and so is a frame cut
          short: 100 ms of silence ends it.

On a terminal the relays are shown on one line, redrawn in place; otherwise
one status line is printed per command line or frame. Ctrl-C, SIGTERM or
SIGHUP ends the run. The last line of output is a summary:
  lines 3, bad bytes 0, relays: 0 0 1 0 0 0 0 0

The log has one line per byte received: the time, the byte in hex and, for
the last byte of a command line or frame, what it means ("relay 3 on", "all
relays off", "read coils 1-8", "write coils 1-8: 1 0 1 0 0 0 0 0"). Every
answer written to the device is logged as a "sent:" line with its bytes.
Bytes that form no valid line are flagged "bad:" and followed by a
"resync:" line. Decoding resynchronises at the next 255:
  - a byte other than 255 where a line should start is discarded, and so is
    everything after it up to the next 255;
  - a relay number above 8 or a state other than 0 or 1 drops the line
    read so far, and decoding waits for the next 255;
  - a 255 in the place of the relay number or of the state drops the line
    read so far and starts a new line.
An a0 board resynchronises the same way at the next a0, and a relay number
0, a wrong state or a wrong checksum drops its frame. Bad bytes are all
bytes that end up in no valid command line or frame.

Faults, for --board modbus only (a0 and ff boards never answer):
  none           answer as a board does
  crc            the answer's CRC is wrong
  exception      refuse every request with exception 04 (slave device
                 failure), doing nothing
  silence        do nothing and answer nothing
  wrong-address  answer with the slave address plus 1 (the request is
                 carried out)
  short          leave the last byte off the answer
  late           send the answer 1000 ms late (the request is carried out)
  echo           send every byte received straight back before the
                 answer, as some RS485 adapters do

Commands, with --commands, one per line on standard input:
  fault KIND     use fault KIND for every later request (modbus only)
  set N on|off   switch relay N by hand, as a button on the board would
  quit           end the run as Ctrl-C does
The end of standard input ends the commands, not the run.

Exit status: 0 after Ctrl-C, SIGTERM, SIGHUP, quit or --lines; 1 when the
pseudo-terminal, the link or the log cannot be made or the pseudo-terminal
fails; 2 on a wrong option. With --background: 0 once the run goes on in the
background, 1 (with the reason) when it could not start.
)";

// More: nothing left to read for now, and the run goes on. Drained: the line limit was reached.
// Failed: a read error, with the reason in `error`.
enum class ReadResult
{
    More,
    Drained,
    Failed
};

// Feeds what the master has to the session, up to the line limit.
ReadResult readMaster(int master, Session &session, std::string &error)
{
    unsigned char buffer[256];
    for (;;) {
        const auto count = ::read(master, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return ReadResult::More;
            error = std::string("reading the pseudo-terminal failed: ") + std::strerror(errno);
            return ReadResult::Failed;
        }
        if (count == 0)
            return ReadResult::More;
        // One time stands for the whole block read, so its bytes never count as separated by a
        // silence.
        const auto now = monotonicMs();
        for (ssize_t i = 0; i < count; ++i) {
            session.take(buffer[i], now);
            // Checked after every byte, so the run ends at exactly the requested line. Bytes
            // behind it in the buffer are not decoded or counted.
            if (session.limitReached())
                return ReadResult::Drained;
        }
    }
}

// After a signal: what the client wrote just before it may still be passing through the
// pseudo-terminal, so reading goes on until the input has been quiet for a moment.
ReadResult drainMaster(int master, Session &session, std::string &error)
{
    constexpr int kQuietMs = 100;
    constexpr int kRounds = 10; // a client that never stops writing cannot hold the exit up
    pollfd watched{master, POLLIN, 0};
    for (int round = 0; round < kRounds; ++round) {
        const auto result = readMaster(master, session, error);
        if (result != ReadResult::More)
            return result;
        // Waits up to 100 ms for more input. Ten rounds limit the waiting to about a second even
        // if bytes keep trickling in.
        const int ready = ::poll(&watched, 1, kQuietMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !(watched.revents & POLLIN))
            break;
    }
    return ReadResult::More;
}

bool utf8Locale()
{
    // A C or C++ program starts in the "C" locale; without this call the codeset would not be that
    // of the user's environment.
    std::setlocale(LC_CTYPE, "");
    const char *codeset = ::nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Before the summary: answers held back go out, and the client gets a moment to read what was
// written, as the pseudo-terminal drops unread bytes when it closes.
void settle(Outbox &outbox, const SimulatedPort &port)
{
    // Long enough for a client on a busy machine; only a client that never reads waits it out.
    constexpr int kReadGraceMs = 3000;
    // An answer held back just before the end still gets its full delay, and the grace time comes
    // on top of it.
    const auto deadline = monotonicMs() + kLateMs + kReadGraceMs;
    for (auto now = monotonicMs(); !outbox.idle() && now < deadline; now = monotonicMs()) {
        outbox.sendDue(now);
        // POLLOUT is asked for only while bytes are waiting; an idle descriptor is writable nearly
        // always, and the loop would spin.
        pollfd watched{port.master(), static_cast<short>(outbox.blocked() ? POLLOUT : 0), 0};
        const int due = outbox.msUntilDue(now);
        const int left = static_cast<int>(deadline - now);
        ::poll(&watched, 1, due < 0 ? left : std::min(due, left));
        if (watched.revents & POLLOUT)
            outbox.writeMore();
    }
    // The ff and a0 boards send nothing, so their runs end here without delay.
    if (!outbox.everSent())
        return;
    // The system hands written bytes to the client's side in its own time, later on a busy
    // machine: until then they do not count as unread. So nothing unread is believed only some
    // time after the last answer.
    constexpr int kHandOverMs = 300;
    const auto settled = monotonicMs();
    const auto readBy = settled + kReadGraceMs;
    // Asks again about every 10 ms. With no unread bytes it ends after 300 ms, otherwise when they
    // are read or after the grace time.
    for (auto now = settled; now < readBy; now = monotonicMs()) {
        if (port.unreadByClient() == 0 && now - settled >= kHandOverMs)
            break;
        ::poll(nullptr, 0, 10);
    }
}

// The sooner of two waits, -1 standing for none.
int sooner(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return std::min(a, b);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (const auto problem = parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, problem->c_str(), kProgram);
        return 2;
    }
    if (options.help) {
        writeOut(stdout, kUsage);
        return 0;
    }
    if (options.version) {
        writeOut(stdout, std::string(kProgram) + " " + TERVALO_VERSION + "\n");
        return 0;
    }
    if (options.background) {
        if (const auto status = detach())
            return *status;
    }

    Display display(::isatty(STDOUT_FILENO) == 1, !options.plain && utf8Locale());
    Log log;
    std::string error;
    if (options.logFile && !log.open(*options.logFile, error))
        return fail(error);
    if (options.verbose)
        log.alsoToStderr(&display);
    if (!catchSignals())
        return fail(std::string("cannot watch for signals: ") + std::strerror(errno));

    SimulatedPort port;
    if (!port.isOpen())
        return fail(port.error());
    PortLink link;
    if (options.portMapDir) {
        std::string replaced;
        if (!link.create(*options.portMapDir, options.port.value_or(1), port.device(), error,
                         replaced))
            return fail(error);
        if (!replaced.empty())
            log.event("link", "replaced " + link.path().string() + " -> " + replaced);
    }

    // A board of the first kind logs and shows its start exactly as before there were kinds.
    std::string board;
    if (options.board != BoardKind::Ff)
        board = ", board " + boardName(options) +
                (options.fault == Fault::None ? "" : ", fault " + faultName(options.fault));
    log.event("start", "device " + port.device().string() +
                           (link.path().empty() ? "" : ", port map entry " + link.path().string()) +
                           board);
    if (options.printDevice)
        writeOut(stdout, "device " + port.device().string() + "\n");
    // The port is ready: whoever started a background run may use it now.
    if (g_startPipe >= 0)
        tellStarter('R');
    if (display.isLive()) {
        std::string intro = "Simulated relay board on " + port.device().string();
        if (options.board == BoardKind::A0)
            intro = "Simulated a0 relay board on " + port.device().string();
        else if (options.board == BoardKind::Modbus)
            intro = std::string(options.modbusRegisters ? "Simulated Modbus register relay board"
                                                        : "Simulated Modbus relay board") +
                    " (address " + std::to_string(options.modbusAddress) + ", " +
                    std::to_string(options.modbusRelays) + " relays) on " + port.device().string();
        if (!link.path().empty())
            intro += " (" + link.path().string() + ")";
        writeOut(stdout, intro + ". Ctrl-C ends.\n");
    }

    Outbox outbox(port.master(), log);
    Session session(log, display, outbox, options);
    session.showStart();
    CommandReader commands;

    const auto end = [&](const std::string &why) {
        settle(outbox, port);
        session.finish(why);
        return 0;
    };
    const std::string linesRead = std::to_string(options.lines) + " lines read";

    pollfd watched[3] = {{port.master(), POLLIN, 0},
                         {g_signalPipe[0], POLLIN, 0},
                         {options.commands ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
        auto now = monotonicMs();
        session.tick(now);
        outbox.sendDue(now);
        watched[0].events = static_cast<short>(POLLIN | (outbox.blocked() ? POLLOUT : 0));
        const int timeout = sooner(session.msUntilSilence(now), outbox.msUntilDue(now));
        if (::poll(watched, 3, timeout) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("waiting for input failed: ") + std::strerror(errno);
            break;
        }
        if (watched[1].revents & POLLIN) {
            unsigned char signal = 0;
            [[maybe_unused]] const auto got = ::read(g_signalPipe[0], &signal, 1);
            // Bytes the client wrote before the signal are still part of the session.
            if (drainMaster(port.master(), session, error) == ReadResult::Failed)
                break;
            return end(session.limitReached() ? linesRead : signalName(signal));
        }
        if (watched[0].revents & POLLOUT)
            outbox.writeMore();
        if (watched[0].revents & POLLIN) {
            const auto result = readMaster(port.master(), session, error);
            if (result == ReadResult::Drained)
                return end(linesRead);
            if (result == ReadResult::Failed)
                break;
        } else if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            error = "the pseudo-terminal hung up";
            break;
        }
        if (watched[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            bool quit = false;
            const bool more = commands.readSome([&](const std::optional<std::string> &line) {
                quit = quit || !runCommand(line, options, session, display, log);
            });
            if (quit)
                return end("quit");
            // The end of the commands is not the end of the run.
            if (!more)
                watched[2].fd = -1;
        }
    }
    log.event("stop", error);
    display.end();
    return fail(error);
}
