// SPDX-License-Identifier: Apache-2.0
/* A plain libmodbus RTU master that reads a fixed list of blocks over and
 * over, as a yardstick for brannoc-host on the same line and the same read
 * plan (scripts/bench).
 *
 *   libmodbus_master --port DEV --blocks FILE [--baud 115200] [--station 1]
 *                    [--cycles N | --seconds S] [--timeout-ms 300] [--silence-us 0]
 *                    [--timer-slack-ns 1]
 *
 * The block file has one request a line, "FUNC WIRE_ADDRESS QUANTITY"
 * (numbers in C notation: 0x03 0x4000 26); '#' starts a comment. Functions
 * 0x01, 0x02, 0x03 and 0x04 are read with modbus_read_bits,
 * modbus_read_input_bits, modbus_read_registers and
 * modbus_read_input_registers. One cycle reads every block once.
 *
 * libmodbus keeps no silence before a request; --silence-us US makes this
 * master wait that long after the end of the last reply (one sleep to that
 * deadline on the monotonic clock), for a comparison under the same line
 * rule as the host.
 *
 * --timer-slack-ns NS sets the process's timer slack (prctl
 * PR_SET_TIMERSLACK), the time by which the kernel may let a sleep or a
 * wait with a time-out end late; default 1 ns, what brannoc-host sets for
 * itself, so that both wake from a silence equally on time. 0 keeps the
 * kernel's default (50 us).
 *
 * Prints key=value lines: cycles, errors, seconds, cycles_per_second,
 * cpu_us_per_cycle (user + system time of the loop, from getrusage). Exit 0
 * when every request was answered, 1 when some failed, 2 for bad arguments,
 * 3 when the port cannot be opened.
 */
#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

enum { kMaxBlocks = 4096 };

typedef struct {
    int function;
    int address;
    int quantity;
} Block;

static double monotonicSeconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpuSeconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* Sleeps until `from` plus us microseconds on the monotonic clock. */
static void sleepUntil(const struct timespec *from, long us) {
    struct timespec when = *from;
    when.tv_sec += us / 1000000;
    when.tv_nsec += (us % 1000000) * 1000;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_nsec -= 1000000000L;
        ++when.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, NULL) == EINTR) {
    }
}

/* Returns the number of blocks read, or -1 after printing the reason. */
static int readBlocks(const char *path, Block *blocks) {
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "libmodbus_master: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    char line[256];
    int count = 0, lineNumber = 0;
    while (fgets(line, sizeof line, f)) {
        ++lineNumber;
        char *hash = strchr(line, '#');
        if (hash) *hash = '\0';
        long function, address, quantity;
        char rest;
        const int n = sscanf(line, "%li %li %li %c", &function, &address, &quantity, &rest);
        if (n <= 0) continue; /* blank */
        const int bits = function == 1 || function == 2;
        const long limit = bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
        if (n != 3 || function < 1 || function > 4 || address < 0 || address > 0xFFFF || quantity < 1 ||
            quantity > limit || address + quantity > 0x10000 || count == kMaxBlocks) {
            fprintf(stderr, "libmodbus_master: %s:%d: expected FUNC(1..4) WIRE_ADDRESS QUANTITY\n", path,
                    lineNumber);
            fclose(f);
            return -1;
        }
        blocks[count].function = (int)function;
        blocks[count].address = (int)address;
        blocks[count].quantity = (int)quantity;
        ++count;
    }
    fclose(f);
    if (count == 0) fprintf(stderr, "libmodbus_master: %s holds no block\n", path);
    return count > 0 ? count : -1;
}

static int readBlock(modbus_t *ctx, const Block *b) {
    static uint8_t bits[MODBUS_MAX_READ_BITS];
    static uint16_t words[MODBUS_MAX_READ_REGISTERS];
    switch (b->function) {
    case 1: return modbus_read_bits(ctx, b->address, b->quantity, bits);
    case 2: return modbus_read_input_bits(ctx, b->address, b->quantity, bits);
    case 3: return modbus_read_registers(ctx, b->address, b->quantity, words);
    default: return modbus_read_input_registers(ctx, b->address, b->quantity, words);
    }
}

static int usage(void) {
    fprintf(stderr, "usage: libmodbus_master --port DEV --blocks FILE [--baud N] [--station N]\n"
                    "                        [--cycles N | --seconds S] [--timeout-ms MS] [--silence-us US]\n"
                    "                        [--timer-slack-ns NS]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *port = NULL, *blockFile = NULL;
    long baud = 115200, station = 1, cycles = 0, timeoutMs = 300, silenceUs = 0, slackNs = 1;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const char *opt = argv[i];
        if (i + 1 >= argc) return usage();
        const char *value = argv[++i];
        char *end = NULL;
        if (strcmp(opt, "--port") == 0) port = value;
        else if (strcmp(opt, "--blocks") == 0) blockFile = value;
        else if (strcmp(opt, "--seconds") == 0) seconds = strtod(value, &end);
        else {
            const long v = strtol(value, &end, 10);
            if (strcmp(opt, "--baud") == 0) baud = v;
            else if (strcmp(opt, "--station") == 0) station = v;
            else if (strcmp(opt, "--cycles") == 0) cycles = v;
            else if (strcmp(opt, "--timeout-ms") == 0) timeoutMs = v;
            else if (strcmp(opt, "--silence-us") == 0) silenceUs = v;
            else if (strcmp(opt, "--timer-slack-ns") == 0) slackNs = v;
            else return usage();
        }
        if (end && *end != '\0') return usage();
    }
    if (!port || !blockFile || baud <= 0 || station < 1 || station > 247 || timeoutMs < 1 || silenceUs < 0 || slackNs < 0 ||
        cycles < 0 || seconds < 0 || (cycles == 0 && seconds == 0))
        return usage();

    if (slackNs > 0 && prctl(PR_SET_TIMERSLACK, (unsigned long)slackNs, 0UL, 0UL, 0UL) != 0) {
        fprintf(stderr, "libmodbus_master: cannot set the timer slack: %s\n", strerror(errno));
        return 2;
    }

    static Block blocks[kMaxBlocks];
    const int blockCount = readBlocks(blockFile, blocks);
    if (blockCount < 0) return 2;

    modbus_t *ctx = modbus_new_rtu(port, (int)baud, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, (int)station) != 0) {
        fprintf(stderr, "libmodbus_master: %s\n", modbus_strerror(errno));
        return 2;
    }
    modbus_set_response_timeout(ctx, (uint32_t)(timeoutMs / 1000), (uint32_t)(timeoutMs % 1000) * 1000);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "libmodbus_master: cannot open %s: %s\n", port, modbus_strerror(errno));
        modbus_free(ctx);
        return 3;
    }

    long done = 0, errors = 0;
    const double cpuStart = cpuSeconds();
    const double start = monotonicSeconds();
    struct timespec lastReplyEnd;
    clock_gettime(CLOCK_MONOTONIC, &lastReplyEnd);
    for (;;) {
        for (int i = 0; i < blockCount; ++i) {
            if (silenceUs > 0) sleepUntil(&lastReplyEnd, silenceUs);
            if (readBlock(ctx, &blocks[i]) < 0) {
                ++errors;
                modbus_flush(ctx);
            }
            if (silenceUs > 0) clock_gettime(CLOCK_MONOTONIC, &lastReplyEnd);
        }
        ++done;
        if (cycles > 0 && done >= cycles) break;
        if (seconds > 0 && monotonicSeconds() - start >= seconds) break;
    }
    const double elapsed = monotonicSeconds() - start;
    const double cpu = cpuSeconds() - cpuStart;

    printf("cycles=%ld\nerrors=%ld\nseconds=%.6f\ncycles_per_second=%.2f\ncpu_us_per_cycle=%.2f\n", done, errors,
           elapsed, (double)done / elapsed, cpu * 1e6 / (double)done);
    modbus_close(ctx);
    modbus_free(ctx);
    return errors == 0 ? 0 : 1;
}
