/* many_devices: a host of many devices on Gearlink.
 *
 *   many_devices DEVICES_FILE [SECONDS]
 *
 * Opens every device of DEVICES_FILE (one ADDRESS:PORT a line, '#' starts a
 * comment; ids 1, 2, ... in its order) and prints a line a second that sums
 * the fleet up from the library's counters: how many are up, why the others
 * are not (the cause of their last failed connection attempt), and the
 * frames received. The library's warnings come on standard error with the
 * device they are about (its log callback). Ends after SECONDS (default:
 * on Ctrl-C or SIGTERM), closing every device.
 *
 * Try it against the simulator:
 *   limsim --devices 200 --quiet --port-file ports &
 *   sed 's/^/127.0.0.1:/' ports > devices && ./many_devices devices 10
 *
 * Build it with CMake (see CMakeLists.txt here) or with pkg-config:
 *   cc many_devices.c $(pkg-config --cflags --libs gearlink) -o many_devices */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gearlink.h"

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* Nothing to do with the frames here: the library counts them. */
static void LIM_CALL on_data(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length,
                             void* user) {
    (void)id;
    (void)type;
    (void)frame;
    (void)length;
    (void)user;
}

static void LIM_CALL on_status(int32_t id, int32_t code, const char* address, int32_t port,
                               void* user) {
    (void)id;
    (void)code;
    (void)address;
    (void)port;
    (void)user;
}

/* On the library's threads, one line at a time. */
static void LIM_CALL on_log(const LimLogLine* line, void* user) {
    (void)user;
    fprintf(stderr, "device %d (%s:%d): %s\n", (int)line->deviceId, line->address, (int)line->port,
            line->text);
}

static const char* cause_name(uint64_t cause) {
    static const char* const names[] = {"none",           "refused",   "unreachable",
                                        "no route",       "timed out", "no descriptor left",
                                        "memory refused", "failed"};
    return names[cause < 8 ? cause : 7];
}

int main(int argc, char** argv) {
    char line[128];
    int count = 0;
    int seconds = argc > 2 ? atoi(argv[2]) : 0;
    FILE* list = argc > 1 ? fopen(argv[1], "r") : NULL;
    if (list == NULL || argc > 3 || seconds < 0) {
        fprintf(stderr, "usage: many_devices DEVICES_FILE [SECONDS]\n");
        return 2;
    }
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
    if (GetGearlinkVersion() < GEARLINK_VERSION_LOG ||
        !GearlinkSetLog(on_log, NULL, LIM_LOG_WARNING) || !GearlinkInit(NULL, on_data, on_status)) {
        fprintf(stderr, "many_devices: Gearlink %d cannot start\n", (int)GetGearlinkVersion());
        return 1;
    }
    while (fgets(line, sizeof line, list) != NULL) {
        char address[16] = {0};
        int port = 0;
        char* hash = strchr(line, '#');
        if (hash != NULL) {
            *hash = '\0';
        }
        if (sscanf(line, " %15[0-9.]:%d", address, &port) != 2) {
            continue;
        }
        ++count;
        if (!OpenGearlink(count, address, port)) {
            fprintf(stderr, "many_devices: %s:%d cannot be opened\n", address, port);
        }
    }
    fclose(list);

    for (int t = 0; !stop_requested && (seconds == 0 || t < seconds); ++t) {
        uint64_t causes[8] = {0};
        uint64_t frames = 0;
        int up = 0;
        for (int i = 0; i < 10 && !stop_requested; ++i) {
            sleep_ms(100);
        }
        for (int id = 1; id <= count; ++id) {
            GearlinkStats s;
            if (!GearlinkGetStats(id, &s, sizeof s)) {
                continue;
            }
            frames += s.framesDelivered;
            if (s.linkUp) {
                ++up;
            } else if (s.size >= sizeof s) {
                ++causes[s.lastFailureCause < 8 ? s.lastFailureCause : 7];
            }
        }
        printf("%d devices: %d up", count, up);
        for (int c = 0; c < 8; ++c) {
            if (causes[c] > 0) {
                printf(", %llu %s", (unsigned long long)causes[c], cause_name((uint64_t)c));
            }
        }
        printf(", %llu frames\n", (unsigned long long)frames);
        fflush(stdout);
    }
    GearlinkDestory();
    GearlinkSetLog(NULL, NULL, 0);
    return 0;
}
