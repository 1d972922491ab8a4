// SPDX-License-Identifier: MIT
// tervalo-test-modbus-board: a Modbus RTU relay board played by libmodbus, for the tests (built
// only with them, never installed). libmodbus frames the answers, checks every CRC and answers
// the exceptions itself (a read or write past the last coil is exception 2); this program only
// adds what a test needs around modbus_receive/modbus_reply.
//
//   tervalo-test-modbus-board [--coils N] [--registers] [--address A] [--delay MS] [--busy-drops]
//                             [--log FILE]
//
//   --coils N     the board's relays, 1 to 32 (default 8): relay N is coil N-1
//   --registers   a register board (R4D3B16/R413D08 style) instead: relay N is holding
//                 register N, 06 writes 0x0100 on and 0x0200 off, register 0 0x0700/0x0800
//                 switches all; 03 reads, 1 = on. Other values are refused (exception 3).
//   --address A   the slave address (default 1)
//   --delay MS    each answer goes out MS milliseconds after its request
//   --busy-drops  a request that comes while an answer is being delayed is lost, as a slow
//                 board that is busy loses it
//   --log FILE    every state the board takes is appended to FILE as well
//
// It opens a pseudo-terminal, keeps its slave side open (so the device stays between the
// program's openings) and writes `ready /dev/pts/N` on stdout: the program under test opens that
// path. Then every state the relays take is written on stdout (and the log) as `coils 0110` or
// `registers 0110`, relay 1 first, '1' on. Lines on stdin steer it:
//
//   delay MS   answers go out MS ms late from now on
//   drop N     the next N requests are carried out, but their answers are not sent
//   silent     requests are neither carried out nor answered (a board without power)
//   speak      answers again after `silent`
//   state      writes the current state line again
//   set N 0|1  relay N switched by hand at the board (what a read then finds)
//
// End of stdin ends it. The tests use it through tests/support/modbus_board_rig.h.
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum
{
    kMaxRelays = 32
};

namespace {

int relays = 8;
int registerBoard = 0;
int delayMs = 0;
int dropCount = 0;
int silent = 0;
int busyDrops = 0;
FILE *logFile = NULL;
modbus_mapping_t *map = NULL;

int relayOn(int relay) // relay 1 to relays
{
    return registerBoard ? map->tab_registers[relay] == 1 : map->tab_bits[relay - 1] != 0;
}

void setRelay(int relay, int on)
{
    if (registerBoard)
        map->tab_registers[relay] = on ? 1 : 0;
    else
        map->tab_bits[relay - 1] = on ? 1 : 0;
}

void sayState(void)
{
    char line[kMaxRelays + 16];
    int at = snprintf(line, sizeof line, "%s ", registerBoard ? "registers" : "coils");
    for (int relay = 1; relay <= relays; ++relay)
        line[at++] = relayOn(relay) ? '1' : '0';
    line[at++] = '\n';
    line[at] = 0;
    fputs(line, stdout);
    fflush(stdout);
    if (logFile) {
        fputs(line, logFile);
        fflush(logFile);
    }
}

void sleepMs(int ms)
{
    timespec wait{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// A register board's 06: the value is a command, not a number to keep. 0 when it was carried
// out, else the Modbus exception to answer.
int registerCommand(const uint8_t *request, int offset)
{
    const int reg = request[offset + 1] << 8 | request[offset + 2];
    const int value = request[offset + 3] << 8 | request[offset + 4];
    if (reg > relays)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (reg == 0 && (value == 0x0700 || value == 0x0800)) {
        for (int relay = 1; relay <= relays; ++relay)
            setRelay(relay, value == 0x0700);
        return 0;
    }
    if (reg != 0 && (value == 0x0100 || value == 0x0200)) {
        setRelay(reg, value == 0x0100);
        return 0;
    }
    return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
}

void serve(modbus_t *ctx, int master, int devNull, const uint8_t *request, int length)
{
    if (silent)
        return;
    const int offset = modbus_get_header_length(ctx);
    const int function = request[offset];
    char before[kMaxRelays];
    for (int relay = 1; relay <= relays; ++relay)
        before[relay - 1] = (char)relayOn(relay);

    const int drop = dropCount > 0;
    if (drop) {
        --dropCount;
    } else if (delayMs > 0) {
        sleepMs(delayMs);
        // What came meanwhile never reached a board that was busy.
        if (busyDrops)
            tcflush(master, TCIFLUSH);
    }
    // A dropped answer is still carried out: libmodbus writes it into /dev/null.
    modbus_set_socket(ctx, drop ? devNull : master);
    if (registerBoard && function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        const int exception = registerCommand(request, offset);
        if (exception != 0) {
            modbus_reply_exception(ctx, request, (unsigned)exception);
        } else {
            // libmodbus answers 06 by repeating the request; it would also keep the command
            // word as the register's value, which the board does not.
            uint16_t now[kMaxRelays + 1];
            memcpy(now, map->tab_registers, sizeof(uint16_t) * (size_t)(relays + 1));
            modbus_reply(ctx, request, length, map);
            memcpy(map->tab_registers, now, sizeof(uint16_t) * (size_t)(relays + 1));
        }
    } else if (registerBoard && function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    } else {
        modbus_reply(ctx, request, length, map);
    }
    modbus_set_socket(ctx, master);

    for (int relay = 1; relay <= relays; ++relay) {
        if (before[relay - 1] != (char)relayOn(relay)) {
            sayState();
            break;
        }
    }
}

void command(char *line)
{
    int a = 0, b = 0;
    if (sscanf(line, "delay %d", &a) == 1)
        delayMs = a < 0 ? 0 : a;
    else if (sscanf(line, "drop %d", &a) == 1)
        dropCount = a < 0 ? 0 : a;
    else if (strncmp(line, "silent", 6) == 0)
        silent = 1;
    else if (strncmp(line, "speak", 5) == 0)
        silent = 0;
    else if (strncmp(line, "state", 5) == 0)
        sayState();
    else if (sscanf(line, "set %d %d", &a, &b) == 2 && a >= 1 && a <= relays) {
        setRelay(a, b != 0);
        sayState();
    } else {
        fprintf(stderr, "tervalo-test-modbus-board: unknown command: %s\n", line);
    }
}

int usage(void)
{
    fputs("usage: tervalo-test-modbus-board [--coils 1-32] [--registers] [--address A] "
          "[--delay MS] [--busy-drops] [--log FILE]\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int address = 1;
    for (int i = 1; i < argc; ++i) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--registers") == 0) {
            registerBoard = 1;
        } else if (strcmp(argv[i], "--coils") == 0 && value) {
            relays = atoi(value);
            ++i;
        } else if (strcmp(argv[i], "--address") == 0 && value) {
            address = atoi(value);
            ++i;
        } else if (strcmp(argv[i], "--busy-drops") == 0) {
            busyDrops = 1;
        } else if (strcmp(argv[i], "--delay") == 0 && value) {
            delayMs = atoi(value);
            ++i;
        } else if (strcmp(argv[i], "--log") == 0 && value) {
            logFile = fopen(value, "a");
            if (!logFile) {
                perror(value);
                return 1;
            }
            ++i;
        } else {
            return usage();
        }
    }
    if (relays < 1 || relays > kMaxRelays || address < 1 || address > 247)
        return usage();

    int master = -1, slave = -1;
    char slaveName[128];
    if (openpty(&master, &slave, slaveName, NULL, NULL) != 0) {
        perror("openpty");
        return 1;
    }
    // Raw until the program under test sets its own modes: an echoing slave would hand the
    // board's answers straight back to it.
    struct termios modes;
    tcgetattr(slave, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave, TCSANOW, &modes);

    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    modbus_t *ctx = modbus_new_rtu(slaveName, 9600, 'N', 8, 1);
    if (!ctx || devNull < 0) {
        fprintf(stderr, "tervalo-test-modbus-board: %s\n", modbus_strerror(errno));
        return 1;
    }
    // libmodbus talks on the master side; no modbus_connect, which would open the slave.
    modbus_set_socket(ctx, master);
    modbus_set_slave(ctx, address);
    if (registerBoard)
        map = modbus_mapping_new(0, 0, relays + 1, 0);
    else
        map = modbus_mapping_new(relays, 0, 0, 0);
    if (!map) {
        fprintf(stderr, "tervalo-test-modbus-board: %s\n", modbus_strerror(errno));
        return 1;
    }

    printf("ready %s\n", slaveName);
    sayState();

    char input[256];
    size_t have = 0;
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t got = read(STDIN_FILENO, input + have, sizeof input - 1 - have);
            if (got <= 0)
                break;
            have += (size_t)got;
            input[have] = 0;
            char *end;
            while ((end = strchr(input, '\n')) != NULL) {
                *end = 0;
                command(input);
                const size_t used = (size_t)(end - input) + 1;
                memmove(input, end + 1, have - used + 1);
                have -= used;
            }
            if (have == sizeof input - 1)
                have = 0; // a line too long to be a command
        }
        if (fds[1].revents & POLLIN) {
            const int length = modbus_receive(ctx, request);
            if (length > 0)
                serve(ctx, master, devNull, request, length);
            // A request for another address (0), a bad CRC or a cut frame: libmodbus has
            // already dropped it; the next byte starts a new frame.
        }
    }
    modbus_mapping_free(map);
    modbus_free(ctx);
    close(slave);
    close(master);
    return 0;
}
