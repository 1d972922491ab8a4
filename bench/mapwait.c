// SPDX-License-Identifier: MIT
/* Starts a program and reports how long it took until its first window was mapped on the X
 * server, then, after a pause, how much memory the process holds.
 *
 *   bench_mapwait SETTLE_MS PROGRAM [ARGUMENTS...]
 *
 * Prints one line: milliseconds to the map, resident KiB, private KiB (from smaps_rollup), and
 * the milliseconds of CPU time the program's threads had used when the map arrived (from each
 * thread's schedstat), which depends far less on what else the machine runs.
 * Needs an X server without a window manager, so that top-level windows are children of the
 * root window and their MapNotify reaches the root's substructure mask. */
#define _GNU_SOURCE
#include <X11/Xlib.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* The value of a "Name:   123 kB" line of a /proc file, summed over every line of that name. */
static long procKb(pid_t pid, const char *file, const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    long total = 0;
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, name, length) == 0 && line[length] == ':')
            total += strtol(line + length + 1, NULL, 10);
    }
    fclose(f);
    return total;
}

/* CPU time of every thread of the process so far, in milliseconds; -1 when it cannot be read. */
static double cpuMs(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *tasks = opendir(path);
    if (!tasks)
        return -1;
    double total = 0;
    struct dirent *task;
    while ((task = readdir(tasks))) {
        if (task->d_name[0] == '.')
            continue;
        char statPath[320];
        snprintf(statPath, sizeof statPath, "/proc/%d/task/%s/schedstat", (int)pid, task->d_name);
        FILE *f = fopen(statPath, "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            total += (double)ns / 1e6;
        fclose(f);
    }
    closedir(tasks);
    return total;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SETTLE_MS PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const int settleMs = atoi(argv[1]);
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no X display\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        close(ConnectionNumber(display));
        /* Whatever the program prints is not part of the measurement's output. */
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (pid < 0)
        return 2;

    double mapped = -1;
    double cpu = -1;
    struct pollfd x = {ConnectionNumber(display), POLLIN, 0};
    while (mapped < 0 && nowMs() - start < 30000) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect) {
                mapped = nowMs() - start;
                cpu = cpuMs(pid);
                break;
            }
        }
        if (mapped < 0 && poll(&x, 1, 100) < 0 && errno != EINTR)
            break;
        if (waitpid(pid, NULL, WNOHANG) == pid) {
            fprintf(stderr, "%s ended before it showed a window\n", argv[2]);
            return 1;
        }
    }
    if (mapped < 0) {
        fprintf(stderr, "%s showed no window within 30 s\n", argv[2]);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        return 1;
    }

    usleep((useconds_t)settleMs * 1000u);
    const long rss = procKb(pid, "status", "VmRSS");
    const long privateKb =
        procKb(pid, "smaps_rollup", "Private_Clean") + procKb(pid, "smaps_rollup", "Private_Dirty");
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, NULL, WNOHANG) == 0; ++i)
        usleep(20000);
    if (waitpid(pid, NULL, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
    XCloseDisplay(display);
    printf("%.1f %ld %ld %.1f\n", mapped, rss, privateKb, cpu);
    return 0;
}
