// SPDX-License-Identifier: MIT
// tervalo-relay-sim: a relay board on a pseudo-terminal, for trying Tervalo without hardware
// and for testing what it sends.

#include "board.h"
#include "line_decoder.h"
#include "pty_link.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace relaysim;

namespace {

constexpr const char *kProgram = "tervalo-relay-sim";

constexpr const char *kUsage = R"(Usage: tervalo-relay-sim [OPTION]...
A relay board on a pseudo-terminal. It decodes the command lines that Tervalo
sends (255, relay number 0 to 8 with 0 for all relays, state 1 on or 0 off)
and shows the eight relays.

  --port-map DIR  link DIR/COM<N> to the simulated device; DIR is created
                  when missing and an existing link is replaced. The link is
                  removed on exit. Tervalo's port map is <config>/Tervalo/ports,
                  <config> being $XDG_CONFIG_HOME or ~/.config.
  --port N        the port number in the link's name, 1 to 255 (default 1)
  --print-device  print "device <path of the simulated device>" as the first
                  line of output, once the link is in place
  --log FILE      log every byte received to FILE (an existing FILE is
                  replaced)
  --verbose       log to standard error as well
  --plain         show the relays as [ ] and [X] even on a UTF-8 terminal
  --lines N       exit after N valid command lines
  --help          show this help and exit

On a terminal the relays are shown on one line, redrawn in place; otherwise
one status line is printed per command line. Ctrl-C, SIGTERM or SIGHUP ends
the run. The last line of output is a summary:
  lines 3, bad bytes 0, relays: 0 0 1 0 0 0 0 0

The log has one line per byte received: the time, the byte in hex and, for
the last byte of a command line, what it means ("relay 3 on", "all relays
off"). Bytes that form no valid line are flagged "bad:" and followed by a
"resync:" line. Decoding resynchronises at the next 255:
  - a byte other than 255 where a line should start is discarded, and so is
    everything after it up to the next 255;
  - a relay number above 8 or a state other than 0 or 1 drops the line read
    so far, and decoding waits for the next 255;
  - a 255 in the place of the relay number or of the state drops the line
    read so far and starts a new line.
Bad bytes are all bytes that end up in no valid command line.

Exit status: 0 after Ctrl-C, SIGTERM, SIGHUP or --lines; 1 when the
pseudo-terminal, the link or the log cannot be made or the pseudo-terminal
fails; 2 on a wrong option.
)";

struct Options
{
    std::optional<fs::path> portMapDir;
    std::optional<int> port;
    bool printDevice = false;
    std::optional<fs::path> logFile;
    bool verbose = false;
    bool plain = false;
    long lines = 0; // 0: no limit
    bool help = false;
};

template <typename Number> bool parseNumber(std::string_view text, Number &value)
{
    const auto *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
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
        const auto takesValue =
            arg == "--port-map" || arg == "--port" || arg == "--log" || arg == "--lines";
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
        } else if (arg == "--print-device") {
            options.printDevice = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            return "unknown option '" + std::string(arg) + "'";
        }
    }
    if (options.port && !options.portMapDir)
        return std::string("--port needs --port-map");
    return std::nullopt;
}

void writeOut(std::FILE *stream, const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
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

// The decoded stream: relays, counts, and what goes to the log and the display.
class Session
{
public:
    Session(Log &log, Display &display, long lineLimit)
        : m_log(log), m_display(display), m_lineLimit(lineLimit)
    {
    }

    bool limitReached() const { return m_lineLimit > 0 && m_lines >= m_lineLimit; }

    void take(std::uint8_t byte)
    {
        ByteOutcome outcome = m_decoder.feed(byte);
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

    // The run is over: what was left of a line counts as bad, and the summary goes out.
    void finish(const std::string &why)
    {
        if (!m_decoder.pending().empty()) {
            m_badBytes += static_cast<long>(m_decoder.pending().size());
            m_log.event("stop", "incomplete line " + hex(m_decoder.pending()) + " left over");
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
    Log &m_log;
    Display &m_display;
    long m_lineLimit;
    LineDecoder m_decoder;
    Board m_board;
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
        for (ssize_t i = 0; i < count; ++i) {
            session.take(buffer[i]);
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

int fail(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return 1;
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

    log.event("start", "device " + port.device().string() +
                           (link.path().empty() ? "" : ", port map entry " + link.path().string()));
    if (options.printDevice)
        writeOut(stdout, "device " + port.device().string() + "\n");
    if (display.isLive()) {
        std::string intro = "Simulated relay board on " + port.device().string();
        if (!link.path().empty())
            intro += " (" + link.path().string() + ")";
        writeOut(stdout, intro + ". Ctrl-C ends.\n");
    }

    Session session(log, display, options.lines);
    session.showStart();

    pollfd watched[2] = {{port.master(), POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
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
            session.finish(session.limitReached() ? std::to_string(options.lines) + " lines read"
                                                  : signalName(signal));
            return 0;
        }
        if (watched[0].revents & POLLIN) {
            const auto result = readMaster(port.master(), session, error);
            if (result == ReadResult::Drained) {
                session.finish(std::to_string(options.lines) + " lines read");
                return 0;
            }
            if (result == ReadResult::Failed)
                break;
        } else if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            error = "the pseudo-terminal hung up";
            break;
        }
    }
    log.event("stop", error);
    display.end();
    return fail(error);
}
