/* limhost: a small host application on Gearlink.
 *
 *   limhost ADDRESS PORT [SECONDS]
 *
 * Opens device 1 at ADDRESS:PORT, sends it one data frame each time the link
 * comes up, prints every notification and every frame the device sends, and
 * ends after SECONDS (default 8). Exit status 0 when the device connected and
 * sent at least one frame, 1 otherwise, 2 for bad arguments.
 *
 * Build it with CMake (find_package(Gearlink), see CMakeLists.txt here) or
 * with pkg-config:
 *   cc limhost.c $(pkg-config --cflags --libs gearlink gearscout) -o limhost */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gearlink.h"
#include "gearscout.h"
#include "lim_frame.h"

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

enum { DEVICE = 1, FRAME_TYPE = 3000, FRAME_SIZE = 48 };

/* Touched only on the library's dispatcher thread while it runs, and read by
 * main only after GearlinkDestory has ended that thread. */
struct tally {
    int connects;
    int frames;
};

/* A data frame with 8 bytes of body. The library would set the check word
 * itself as it sends; LimFillHeader sets it anyway. */
static void make_frame(uint8_t frame[FRAME_SIZE]) {
    LimFillHeader(frame, FRAME_TYPE, 0, 0, 0, 0, FRAME_SIZE - LIM_HEADER_SIZE);
    memcpy(frame + LIM_HEADER_SIZE, "limhost", 8);
}

static const char* notification_name(int32_t code) {
    switch (code) {
        case GEARLINK_CONNECTED:
            return "connected";
        case GEARLINK_RECEIVE_TIMEOUT:
            return "receive time-out";
        case GEARLINK_CLOSING:
            return "closing";
        case GEARLINK_KEEPALIVE_ANSWERED:
            return "keep-alive answered";
        case GEARLINK_KEEPALIVE_UNANSWERED:
            return "keep-alive unanswered";
        default:
            return "unknown";
    }
}

static void LIM_CALL on_data(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length,
                             void* user) {
    struct tally* t = (struct tally*)user;
    uint32_t i;
    t->frames++;
    printf("device %d: frame type %u, param0 %u, %u bytes:", (int)id, (unsigned)type,
           (unsigned)LimReadWord(frame, LIM_WORD_PARAM0), (unsigned)length);
    for (i = 0; i < length && i < 48; i++) {
        printf(" %02x", frame[i]);
    }
    printf("%s\n", length > 48 ? " ..." : "");
    fflush(stdout);
}

static void LIM_CALL on_status(int32_t id, int32_t code, const char* address, int32_t port,
                               void* user) {
    struct tally* t = (struct tally*)user;
    printf("device %d %s:%d: notification %d (%s)\n", (int)id, address, (int)port, (int)code,
           notification_name(code));
    if (code == GEARLINK_CONNECTED) {
        /* A callback may send: the frame is copied before SendLIM returns. */
        uint8_t frame[FRAME_SIZE];
        t->connects++;
        make_frame(frame);
        printf("device %d: send frame type %d, %d bytes: %s\n", (int)id, FRAME_TYPE, FRAME_SIZE,
               SendLIM(id, frame, 0) ? "queued" : "refused");
    }
    fflush(stdout);
}

int main(int argc, char** argv) {
    struct tally t = {0, 0};
    char address[16] = {0};
    long port, seconds = 8;
    if (argc < 3 || argc > 4 || strlen(argv[1]) >= sizeof address) {
        fprintf(stderr, "usage: limhost ADDRESS PORT [SECONDS]\n");
        return 2;
    }
    strcpy(address, argv[1]);
    port = strtol(argv[2], NULL, 10);
    if (argc == 4) {
        seconds = strtol(argv[3], NULL, 10);
    }
    if (port < 1 || port > 65535 || seconds < 1 || seconds > 3600) {
        fprintf(stderr, "limhost: PORT must be 1 to 65535 and SECONDS 1 to 3600\n");
        return 2;
    }

    printf("limhost: Gearlink %d, Gearscout %d\n", (int)GetGearlinkVersion(),
           (int)GetGearscoutVersion());
    fflush(stdout);
    if (!GearlinkInit(&t, on_data, on_status)) {
        fprintf(stderr, "limhost: GearlinkInit failed\n");
        return 1;
    }
    if (!OpenGearlink(DEVICE, address, (int32_t)port)) {
        fprintf(stderr, "limhost: OpenGearlink refused %s:%ld\n", address, port);
        GearlinkDestory();
        return 1;
    }
    sleep_ms((unsigned)seconds * 1000u);
    /* What the library counted, lost frames by cause among it: read before
     * the device is closed, which ends its counters. */
    if (GetGearlinkVersion() >= GEARLINK_VERSION_STATS) {
        GearlinkStats stats;
        if (GearlinkGetStats(DEVICE, &stats, sizeof stats)) {
            printf(
                "limhost: received %llu, delivered %llu, dropped (host behind) %llu; "
                "accepted %llu, written %llu, dropped (send bound %llu, link down %llu, "
                "cut %llu)\n",
                (unsigned long long)stats.framesReceived, (unsigned long long)stats.framesDelivered,
                (unsigned long long)stats.droppedBehindFrames,
                (unsigned long long)stats.framesAccepted, (unsigned long long)stats.framesWritten,
                (unsigned long long)stats.droppedSendBoundFrames,
                (unsigned long long)stats.droppedLinkDownFrames,
                (unsigned long long)stats.droppedCutFrames);
        }
    }
    GearlinkDestory();

    printf("limhost: %d connection(s), %d frame(s) received\n", t.connects, t.frames);
    return t.connects > 0 && t.frames > 0 ? 0 : 1;
}
