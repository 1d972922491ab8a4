// SPDX-License-Identifier: MIT
// tervalo-relay-sim: a relay board on a pseudo-terminal, for trying Tervalo without hardware
// and for testing what it sends.

#include "a0_decoder.h"
#include "board.h"
#include "line_decoder.h"
#include "modbus.h"
#include "pty_link.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace relaysim;

namespace {

constexpr const char *kProgram = "tervalo-relay-sim";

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

enum class BoardKind
{
    Ff,
    A0,
    Modbus
};

struct Options
{
    std::optional<fs::path> portMapDir;
    std::optional<int> port;
    BoardKind board = BoardKind::Ff;
    int modbusAddress = 1;
    int modbusRelays = 8;
    bool modbusRegisters = false;
    Fault fault = Fault::None;
    bool commands = false;
    bool printDevice = false;
    std::optional<fs::path> logFile;
    bool verbose = false;
    bool plain = false;
    long lines = 0; // 0: no limit
    bool background = false;
    bool help = false;
    bool version = false;
};

template <typename Number> bool parseNumber(std::string_view text, Number &value)
{
    const auto *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

std::optional<std::string> parseBoard(std::string_view value, Options &options)
{
    if (value == "ff" || value == "a0") {
        options.board = value == "ff" ? BoardKind::Ff : BoardKind::A0;
        return std::nullopt;
    }
    const bool registers = value == "modbus-reg" || value.starts_with("modbus-reg:");
    if (registers || value == "modbus" || value.starts_with("modbus:")) {
        options.board = BoardKind::Modbus;
        options.modbusRegisters = registers;
        const std::string_view kind = registers ? "modbus-reg" : "modbus";
        if (value == kind)
            return std::nullopt;
        auto rest = value.substr(kind.size() + 1);
        const auto address = rest.substr(0, rest.find(':'));
        if (!parseNumber(address, options.modbusAddress) || options.modbusAddress < 1 ||
            options.modbusAddress > 247)
            return "--board " + std::string(kind) +
                   ":ADDRESS takes an address from 1 to 247, not '" + std::string(address) + "'";
        if (address.size() == rest.size())
            return std::nullopt;
        rest = rest.substr(address.size() + 1);
        if (!parseNumber(rest, options.modbusRelays) || options.modbusRelays < 1 ||
            options.modbusRelays > 8)
            return "--board " + std::string(kind) + ":ADDRESS:RELAYS takes 1 to 8 relays, not '" +
                   std::string(rest) + "'";
        return std::nullopt;
    }
    return "--board takes ff, a0, modbus[:ADDRESS[:RELAYS]] or modbus-reg[:ADDRESS[:RELAYS]], "
           "not '" +
           std::string(value) + "'";
}

std::string boardName(const Options &options)
{
    switch (options.board) {
    case BoardKind::Ff:
        return "ff";
    case BoardKind::A0:
        return "a0";
    case BoardKind::Modbus:
        return (options.modbusRegisters ? "modbus-reg:" : "modbus:") +
               std::to_string(options.modbusAddress) +
               (options.modbusRelays == 8 ? "" : ":" + std::to_string(options.modbusRelays));
    }
    return "ff";
}

// Fills `options`, or gives the reason the command line is wrong.
std::optional<std::string> parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
            inlineValue = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        const auto takesValue = arg == "--port-map" || arg == "--port" || arg == "--log" ||
                                arg == "--lines" || arg == "--board" || arg == "--fault";
        std::string_view value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return std::string(arg) + " needs a value";
            }
        } else if (inlineValue) {
            return std::string(arg) + " takes no value";
        }

        if (arg == "--port-map") {
            if (value.empty())
                return std::string("--port-map needs a folder");
            options.portMapDir = fs::path(value);
        } else if (arg == "--port") {
            int port = 0;
            if (!parseNumber(value, port) || port < 1 || port > 255)
                return "--port takes a number from 1 to 255, not '" + std::string(value) + "'";
            options.port = port;
        } else if (arg == "--log") {
            if (value.empty())
                return std::string("--log needs a file name");
            options.logFile = fs::path(value);
        } else if (arg == "--lines") {
            long lines = 0;
            if (!parseNumber(value, lines) || lines < 1)
                return "--lines takes a number of 1 or more, not '" + std::string(value) + "'";
            options.lines = lines;
        } else if (arg == "--board") {
            if (const auto problem = parseBoard(value, options))
                return problem;
        } else if (arg == "--fault") {
            const auto fault = parseFault(value);
            if (!fault)
                return "--fault takes " + faultNames() + ", not '" + std::string(value) + "'";
            options.fault = *fault;
        } else if (arg == "--commands") {
            options.commands = true;
        } else if (arg == "--print-device") {
            options.printDevice = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--background") {
            options.background = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            return "unknown option '" + std::string(arg) + "'";
        }
    }
    if (options.port && !options.portMapDir)
        return std::string("--port needs --port-map");
    if (options.fault != Fault::None && options.board != BoardKind::Modbus)
        return "--fault " + faultName(options.fault) + " needs --board modbus";
    // A run in the background has no standard input or output of its own.
    if (options.background) {
        for (const auto &[given, name] : {std::pair{options.commands, "--commands"},
                                          std::pair{options.printDevice, "--print-device"},
                                          std::pair{options.verbose, "--verbose"}}) {
            if (given)
                return std::string("--background cannot be given with ") + name;
        }
    }
    return std::nullopt;
}

void writeOut(std::FILE *stream, const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

long long monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string timeNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1000000);
    return text;
}

// The relays on standard output: one line redrawn in place on a terminal, a line per command
// line elsewhere.
class Display
{
public:
    Display(bool live, bool utf8) : m_live(live), m_utf8(utf8) {}
    bool isLive() const { return m_live; }

    void show(const Board &board, long lines, long badBytes, const std::string &last)
    {
        if (m_live) {
            std::string text = "\r" + board.statusLine(m_utf8) + "  lines " +
                               std::to_string(lines) + ", bad bytes " + std::to_string(badBytes);
            if (!last.empty())
                text += ", last: " + last;
            if (m_drawn && text == m_shown)
                return;
            writeOut(stdout, text + "\033[K");
            m_shown = text;
            m_drawn = true;
        } else {
            writeOut(stdout, board.statusLine(m_utf8) + "  line " + std::to_string(lines) + ": " +
                                 last + "\n");
        }
    }
    // A change that came from elsewhere than the line, such as a relay set by hand.
    void showEvent(const Board &board, long lines, long badBytes, const std::string &what)
    {
        if (m_live)
            show(board, lines, badBytes, what);
        else
            writeOut(stdout, board.statusLine(m_utf8) + "  " + what + "\n");
    }
    // Takes the status line away so that other text can be written to the terminal.
    void clear()
    {
        if (m_live && m_drawn)
            writeOut(stdout, "\r\033[K");
        m_drawn = false;
    }
    // Leaves the status line where it is and moves below it.
    void end()
    {
        if (m_live && m_drawn)
            writeOut(stdout, "\n");
        m_drawn = false;
    }

private:
    bool m_live;
    bool m_utf8;
    bool m_drawn = false;
    std::string m_shown;
};

class Log
{
public:
    ~Log()
    {
        if (m_file)
            std::fclose(m_file);
    }

    bool open(const fs::path &file, std::string &error)
    {
        m_file = std::fopen(file.c_str(), "we");
        if (!m_file)
            error = "cannot write the log " + file.string() + ": " + std::strerror(errno);
        return m_file != nullptr;
    }
    // Log lines on standard error; `display` is cleared around them when both share a terminal.
    void alsoToStderr(Display *display)
    {
        m_stderr = true;
        m_display = display;
    }

    void byte(std::uint8_t value, const std::string &note)
    {
        write(hex(value) + (note.empty() ? "" : "  " + note));
    }
    void event(const std::string &kind, const std::string &text) { write(kind + ": " + text); }

private:
    void write(const std::string &text)
    {
        const std::string line = timeNow() + " " + text + "\n";
        if (m_file)
            writeOut(m_file, line);
        if (m_stderr) {
            const bool shared = m_display && m_display->isLive() && ::isatty(STDERR_FILENO);
            if (shared)
                m_display->clear();
            writeOut(stderr, line);
        }
    }

    std::FILE *m_file = nullptr;
    bool m_stderr = false;
    Display *m_display = nullptr;
};

// What the board writes back to the client. A client that stops reading must not make the
// simulator block or grow without bound: what the pseudo-terminal does not take waits here, up
// to a limit past which answers are dropped (and logged so).
class Outbox
{
public:
    Outbox(int fd, Log &log) : m_fd(fd), m_log(log) {}

    // Writes `bytes` now or, with `delayMs`, that much later.
    void send(Bytes bytes, const std::string &note, int delayMs = 0)
    {
        if (delayMs > 0)
            m_held.push_back({monotonicMs() + delayMs, std::move(bytes), note});
        else
            put(bytes, note);
    }

    // Time until the next held-back answer is due; -1 when none is held back.
    int msUntilDue(long long now) const
    {
        if (m_held.empty())
            return -1;
        return static_cast<int>(std::max<long long>(m_held.front().due - now, 0));
    }
    void sendDue(long long now)
    {
        while (!m_held.empty() && m_held.front().due <= now) {
            const Held held = std::move(m_held.front());
            m_held.pop_front();
            put(held.bytes, held.note);
        }
    }

    bool blocked() const { return !m_unwritten.empty(); }
    bool idle() const { return m_held.empty() && m_unwritten.empty(); }
    bool everSent() const { return m_everSent; }

    void writeMore()
    {
        while (!m_unwritten.empty()) {
            const auto count = ::write(m_fd, m_unwritten.data(), m_unwritten.size());
            if (count > 0) {
                m_unwritten.erase(m_unwritten.begin(), m_unwritten.begin() + count);
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            m_log.event("dropped", hex(m_unwritten) + ": writing to the pseudo-terminal failed: " +
                                       std::strerror(errno));
            m_unwritten.clear();
            return;
        }
    }

private:
    static constexpr std::size_t kMaxUnwritten = 64 * 1024;

    struct Held
    {
        long long due;
        Bytes bytes;
        std::string note;
    };

    void put(const Bytes &bytes, const std::string &note)
    {
        if (m_unwritten.size() + bytes.size() > kMaxUnwritten) {
            m_log.event("dropped", hex(bytes) + ": nobody reads the device");
            return;
        }
        m_log.event("sent", hex(bytes) + (note.empty() ? "" : "  " + note));
        m_unwritten.insert(m_unwritten.end(), bytes.begin(), bytes.end());
        m_everSent = true;
        writeMore();
    }

    int m_fd;
    Log &m_log;
    std::deque<Held> m_held;
    Bytes m_unwritten;
    bool m_everSent = false;
};

// The decoded stream: relays, counts, and what goes to the log, the display and the client.
class Session
{
public:
    Session(Log &log, Display &display, Outbox &outbox, const Options &options)
        : m_log(log), m_display(display), m_outbox(outbox), m_lineLimit(options.lines),
          m_kind(options.board), m_fault(options.fault),
          m_slave(options.modbusAddress, m_board, options.modbusRelays, options.modbusRegisters)
    {
    }

    bool limitReached() const { return m_lineLimit > 0 && m_lines >= m_lineLimit; }

    void take(std::uint8_t byte, long long now)
    {
        if (m_kind == BoardKind::Modbus)
            takeModbus(byte, now);
        else
            takeLine(byte);
    }

    // Time until quiet on the line ends the frame begun; -1 when none is begun.
    int msUntilSilence(long long now) const
    {
        if (m_kind != BoardKind::Modbus || m_framer.pending().empty())
            return -1;
        return static_cast<int>(std::max<long long>(m_lastByte + kSilenceMs - now, 0));
    }
    void tick(long long now)
    {
        if (msUntilSilence(now) == 0)
            takeSilence();
    }

    void setFault(Fault fault) { m_fault = fault; }

    // A relay switched by hand, as with a button on the board.
    void setRelay(int relay, bool on)
    {
        m_board.set(relay, on);
        const std::string what = describe(CommandLine{relay, on});
        m_log.event("by hand", what);
        m_last = "by hand: " + what;
        m_display.showEvent(m_board, m_lines, m_badBytes, m_last);
    }

    // The run is over: what was left of a line counts as bad, and the summary goes out.
    void finish(const std::string &why)
    {
        const auto &pending = m_kind == BoardKind::Ff   ? m_decoder.pending()
                              : m_kind == BoardKind::A0 ? m_a0Decoder.pending()
                                                        : m_framer.pending();
        if (!pending.empty()) {
            m_badBytes += static_cast<long>(pending.size());
            m_log.event("stop", std::string(m_kind == BoardKind::Ff ? "incomplete line "
                                                                    : "incomplete frame ") +
                                    hex(pending) + " left over");
        }
        m_log.event("stop", why);
        const std::string summary = "lines " + std::to_string(m_lines) + ", bad bytes " +
                                    std::to_string(m_badBytes) + ", relays: " + m_board.digits();
        m_log.event("summary", summary);
        // The final state stays on screen above the summary.
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
        m_display.end();
        writeOut(stdout, summary + "\n");
    }

    void showStart()
    {
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

private:
    void takeLine(std::uint8_t byte)
    {
        ByteOutcome outcome =
            m_kind == BoardKind::Ff ? m_decoder.feed(byte) : m_a0Decoder.feed(byte);
        m_badBytes += outcome.badBytes;
        std::string meaning;
        if (outcome.line) {
            ++m_lines;
            m_board.apply(*outcome.line);
            meaning = describe(*outcome.line);
            m_log.byte(byte, meaning);
        } else {
            m_log.byte(byte, outcome.fault.empty() ? "" : "bad: " + outcome.fault);
        }
        for (const auto &step : outcome.resync)
            m_log.event("resync", step);
        if (outcome.line)
            m_last = meaning;
        // Live, the status line is redrawn whenever it changed or a log line on the same
        // terminal took it away; otherwise only a finished line is worth a line of output.
        if (outcome.line || m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    void takeModbus(std::uint8_t byte, long long now)
    {
        // A byte after a silence starts a new frame, whatever came before it.
        if (!m_framer.pending().empty() && now - m_lastByte >= kSilenceMs)
            takeSilence();
        m_lastByte = now;
        FrameOutcome outcome = m_framer.feed(byte);
        if (outcome.frame) {
            const Reply reply = m_slave.handle(*outcome.frame, m_fault);
            m_log.byte(byte, reply.meaning);
            echo(byte);
            done(reply);
            return;
        }
        m_badBytes += outcome.badBytes;
        m_log.byte(byte, outcome.fault.empty() ? "" : "bad: " + outcome.fault);
        echo(byte);
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    void takeSilence()
    {
        FrameOutcome outcome = m_framer.silence();
        if (outcome.frame) {
            const Reply reply = m_slave.handle(*outcome.frame, m_fault);
            m_log.event("silence", "frame " + hex(*outcome.frame) + " ends: " + reply.meaning);
            done(reply);
            return;
        }
        m_badBytes += outcome.badBytes;
        if (!outcome.fault.empty())
            m_log.event("bad", outcome.fault);
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    void echo(std::uint8_t byte)
    {
        if (m_fault == Fault::Echo)
            m_outbox.send({byte}, "echo");
    }

    // A valid frame: counted, shown, and answered as the fault in force has it.
    void done(const Reply &reply)
    {
        ++m_lines;
        m_last = reply.meaning;
        if (!reply.answer.empty()) {
            const Bytes answer = spoil(reply.answer, m_fault);
            if (m_fault == Fault::Late) {
                m_log.event("late", "answer held back " + std::to_string(kLateMs) + " ms");
                m_outbox.send(answer, "", kLateMs);
            } else {
                const bool spoilt = m_fault == Fault::Crc || m_fault == Fault::WrongAddress ||
                                    m_fault == Fault::Short;
                m_outbox.send(answer, spoilt ? "fault " + faultName(m_fault) : "");
            }
        }
        m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    Log &m_log;
    Display &m_display;
    Outbox &m_outbox;
    long m_lineLimit;
    BoardKind m_kind;
    Fault m_fault;
    LineDecoder m_decoder;
    A0Decoder m_a0Decoder;
    ModbusFramer m_framer;
    Board m_board;
    ModbusSlave m_slave;
    long long m_lastByte = 0;
    long m_lines = 0;
    long m_badBytes = 0;
    std::string m_last;
};

int g_signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signal)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

bool catchSignals()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A reader that goes away (a script that read the device line) must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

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
        const auto now = monotonicMs();
        for (ssize_t i = 0; i < count; ++i) {
            session.take(buffer[i], now);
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
    std::setlocale(LC_CTYPE, "");
    const char *codeset = ::nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// With --background, until the run is ready: where it tells the process that started it that it
// runs, or why it could not start.
int g_startPipe = -1;

void tellStarter(char what, const std::string &message = {})
{
    const std::string text = what + message;
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(g_startPipe, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(g_startPipe);
    g_startPipe = -1;
}

int fail(const std::string &message)
{
    if (g_startPipe >= 0)
        tellStarter('E', message);
    else
        std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return 1;
}

// --background: the run goes on in a child in a session of its own, with /dev/null for its
// standard streams; this process waits until the child is ready (the link in place) or has
// failed, and then ends with the child's process id on standard output or its reason on standard
// error. Returns the exit status here, or nothing in the child, which carries on.
std::optional<int> detach()
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return fail(std::string("cannot go to the background: ") + std::strerror(errno));
    // Above the standard streams, which the child replaces (one may have been closed here).
    for (int &end : pipe) {
        if (end > STDERR_FILENO)
            continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return fail(std::string("cannot go to the background: ") + std::strerror(errno));
        ::close(end);
        end = moved;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return fail(std::string("cannot go to the background: ") + std::strerror(errno));
    }
    if (child == 0) {
        // Nothing of the caller's stays open here: a pipe it reads to its end must not wait for
        // the simulator's.
        ::close_range(3, static_cast<unsigned>(pipe[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(pipe[1]) + 1, ~0U, 0);
        g_startPipe = pipe[1];
        // Not the caller's terminal's: Ctrl-C and a closed terminal no longer reach it.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0)
            return fail(std::string("cannot open /dev/null: ") + std::strerror(errno));
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(null, fd);
        if (null > STDERR_FILENO)
            ::close(null);
        return std::nullopt;
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[512];
    for (;;) {
        const auto n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (said == "R") {
        writeOut(stdout, std::to_string(child) + "\n");
        return 0;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string why = said.size() > 1 && said[0] == 'E'
                                ? said.substr(1)
                                : "the simulator ended before its port was ready";
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 1;
}

// Says something to the person at the terminal without mangling the live status line.
void complain(Display &display, const std::string &message)
{
    if (display.isLive() && ::isatty(STDERR_FILENO))
        display.clear();
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::fflush(stderr);
}

// Commands on standard input, one per line. A line that never ends cannot grow without bound.
class CommandReader
{
public:
    // Reads what is there; false at the end of input. `run` gets each line, or nullopt for one
    // that was too long.
    template <typename Run> bool readSome(Run run)
    {
        char buffer[256];
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0)
            return errno == EINTR || errno == EAGAIN;
        if (count == 0)
            return false;
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                if (m_tooLong)
                    run(std::nullopt);
                else
                    run(std::optional<std::string>(m_line));
                m_line.clear();
                m_tooLong = false;
            } else if (m_line.size() >= kMaxLine) {
                m_tooLong = true;
                m_line.clear();
            } else if (!m_tooLong) {
                m_line += buffer[i];
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kMaxLine = 200;
    std::string m_line;
    bool m_tooLong = false;
};

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r", at);
        if (start == std::string::npos)
            break;
        const auto end = std::min(line.find_first_of(" \t\r", start), line.size());
        result.push_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

// Carries out one command line; false for quit.
bool runCommand(const std::optional<std::string> &line, const Options &options, Session &session,
                Display &display, Log &log)
{
    if (!line) {
        complain(display, "command too long, ignored");
        return true;
    }
    const auto args = words(*line);
    if (args.empty())
        return true;
    if (args[0] == "quit" && args.size() == 1)
        return false;
    if (args[0] == "fault" && args.size() == 2) {
        const auto fault = parseFault(args[1]);
        if (!fault) {
            complain(display, "fault takes " + faultNames() + ", not '" + args[1] + "'");
        } else if (options.board != BoardKind::Modbus) {
            complain(display, "fault " + args[1] + ": only a Modbus board answers, so --board " +
                                  boardName(options) + " has no faults");
        } else {
            session.setFault(*fault);
            log.event("command", "fault " + faultName(*fault));
        }
        return true;
    }
    if (args[0] == "set" && args.size() == 3) {
        int relay = 0;
        if (parseNumber(std::string_view(args[1]), relay) && relay >= 1 && relay <= kRelayCount &&
            (args[2] == "on" || args[2] == "off")) {
            log.event("command", "set " + args[1] + " " + args[2]);
            session.setRelay(relay, args[2] == "on");
        } else {
            complain(display, "set takes a relay number from 1 to 8 and on or off, not '" +
                                  args[1] + " " + args[2] + "'");
        }
        return true;
    }
    complain(display,
             "unknown command '" + *line + "'; the commands are fault KIND, set N on|off and quit");
    return true;
}

// Before the summary: answers held back go out, and the client gets a moment to read what was
// written, as the pseudo-terminal drops unread bytes when it closes.
void settle(Outbox &outbox, const SimulatedPort &port)
{
    // Long enough for a client on a busy machine; only a client that never reads waits it out.
    constexpr int kReadGraceMs = 3000;
    const auto deadline = monotonicMs() + kLateMs + kReadGraceMs;
    for (auto now = monotonicMs(); !outbox.idle() && now < deadline; now = monotonicMs()) {
        outbox.sendDue(now);
        pollfd watched{port.master(), static_cast<short>(outbox.blocked() ? POLLOUT : 0), 0};
        const int due = outbox.msUntilDue(now);
        const int left = static_cast<int>(deadline - now);
        ::poll(&watched, 1, due < 0 ? left : std::min(due, left));
        if (watched.revents & POLLOUT)
            outbox.writeMore();
    }
    if (!outbox.everSent())
        return;
    // The system hands written bytes to the client's side in its own time, later on a busy
    // machine: until then they do not count as unread. So nothing unread is believed only some
    // time after the last answer.
    constexpr int kHandOverMs = 300;
    const auto settled = monotonicMs();
    const auto readBy = settled + kReadGraceMs;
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
