// SPDX-License-Identifier: MIT
#include "background.h"

#include "sim_options.h"
#include "sim_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace relaysim {

// With --background, until the run is ready: where it tells the process that started it that it
// runs, or why it could not start.
int g_startPipe = -1;

void tellStarter(char what, const std::string &message)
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

} // namespace relaysim
