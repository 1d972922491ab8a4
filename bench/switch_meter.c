// SPDX-License-Identifier: MIT
/* Starts a command that writes a command line to a serial device and reports how long it took
 * from starting the process until the third byte arrived at the device.
 *
 *   bench_switch_meter LINK COMMAND [ARGUMENTS...]
 *   bench_switch_meter - COMMAND [ARGUMENTS...]
 *
 * The device is a fresh pseudo-terminal, reached through LINK (a symbolic link made here, for
 * example a port map entry). Prints one line: milliseconds to the third byte, the command's exit
 * status and the bytes received in hex. Exit status 1 when the bytes did not come within 5 s.
 * With "-" for LINK there is no device, and the time is the time to the command's exit. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s LINK COMMAND [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    int master = -1, slave = -1;
    char name[256];
    struct termios raw;
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, NULL) != 0) {
        perror("openpty");
        return 1;
    }
    if (strcmp(argv[1], "-") != 0) {
        unlink(argv[1]);
        if (symlink(name, argv[1]) != 0) {
            perror("symlink");
            return 1;
        }
    }

    const double start = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        close(master);
        close(slave);
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0)
            dup2(quiet, STDOUT_FILENO);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (child < 0) {
        perror("fork");
        return 1;
    }

    if (strcmp(argv[1], "-") == 0) {
        int status = 0;
        waitpid(child, &status, 0);
        printf("%.3f %d\n", nowMs() - start, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        return 0;
    }

    unsigned char got[16];
    size_t count = 0;
    double arrived = -1;
    while (count < 3) {
        const double left = start + 5000 - nowMs();
        if (left <= 0)
            break;
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, (int)left + 1) <= 0)
            continue;
        const ssize_t n = read(master, got + count, sizeof got - count);
        if (n > 0)
            count += (size_t)n;
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    if (count >= 3)
        arrived = nowMs() - start;

    int status = 0;
    waitpid(child, &status, 0);
    unlink(argv[1]);
    printf("%.3f %d", arrived, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    for (size_t i = 0; i < count; ++i)
        printf(" %02x", got[i]);
    printf("\n");
    return count >= 3 ? 0 : 1;
}
