/* The public headers compiled as plain C, every export of both libraries
 * called once, as a C host would call them, and the frame helpers run.
 *
 * Run with --discovery only inside a private network namespace: opening
 * discovery joins the multicast group, which must not happen on a real
 * interface of the machine. */
#include <stdio.h>
#include <string.h>

#include "gearlink.h"
#include "gearscout.h"
#include "lim_frame.h"

#include "frame_checks.h"

static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        ++checks;                                                              \
        if (!(cond)) {                                                         \
            ++failures;                                                        \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                      \
    } while (0)

static void LIM_CALL OnData(int32_t deviceId, uint32_t type, const uint8_t* frame, uint32_t length,
                            void* user) {
    (void)deviceId;
    (void)type;
    (void)frame;
    (void)length;
    (void)user;
}

static void LIM_CALL OnStatus(int32_t deviceId, int32_t code, const char* address, int32_t port,
                              void* user) {
    (void)deviceId;
    (void)address;
    (void)port;
    if (code >= GEARLINK_CONNECTED && code <= GEARLINK_KEEPALIVE_UNANSWERED) {
        ++*(int*)user;
    }
}

static void LIM_CALL OnBatch(const GearlinkFrameRef* frames, uint32_t count, void* user) {
    (void)frames;
    (void)count;
    (void)user;
}

static void LIM_CALL OnLog(const LimLogLine* line, void* user) {
    if (line->size >= sizeof *line && line->level >= LIM_LOG_ERROR &&
        line->level <= LIM_LOG_DEBUG) {
        ++*(int*)user;
    }
}

static void LIM_CALL OnGroupFrame(uint32_t type, const uint8_t* frame, uint32_t length,
                                  void* user) {
    (void)type;
    (void)frame;
    (void)length;
    (void)user;
}

int main(int argc, char** argv) {
    int withDiscovery = argc > 1 && strcmp(argv[1], "--discovery") == 0;
    int notifications = 0;
    int logLines = 0;
    uint8_t frame[64];
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE];
    char noSource[GEARSCOUT_SOURCE_ADDRESS_SIZE];
    GearlinkStats linkStats;
    GearscoutStats scoutStats;

    CHECK(CheckFrameHelpers() == 0);
    CHECK(LimFillHeader(frame, 1000, 0, 0, 0, 0, sizeof frame - LIM_HEADER_SIZE) == sizeof frame);
    memset(record, 0x42, sizeof record);
    memset(noSource, 0, sizeof noSource);

    /* Gearlink. Nothing listens on port 1 of the loopback address, so the
     * device stays unconnected and nothing leaves the machine. */
    CHECK(GetGearlinkVersion() == GEARLINK_VERSION);
    CHECK(GetGearlinkVersion() >= GEARLINK_VERSION_LOG);
    CHECK(!GearlinkSetLog(OnLog, &logLines, LIM_LOG_DEBUG + 1));
    CHECK(GearlinkSetLog(OnLog, &logLines, LIM_LOG_DEBUG));
    CHECK(!SendLIM(1, frame, 0));
    CHECK(GetGearlinkVersion() >= GEARLINK_VERSION_BATCH);
    CHECK(sizeof(GearlinkFrameRef) == (sizeof(void*) == 8 ? 24u : 16u));
    CHECK(!GearlinkSetBatchCallback(OnBatch, 4097));
    CHECK(GearlinkSetBatchCallback(OnBatch, 0));
    CHECK(GearlinkInit(&notifications, OnData, OnStatus));
    CHECK(OpenGearlink(1, "127.0.0.1", 1));
    CHECK(!OpenGearlink(1, "127.0.0.1", 1));
    CHECK(SendLIM(1, frame, 0));
    CHECK(!SendLIM(2, frame, 0));
    /* The counters' struct as C lays it out: two words, then 64-bit fields. */
    CHECK(sizeof linkStats == 8 + 8 * 39);
    CHECK(GetGearlinkVersion() >= GEARLINK_VERSION_STATS);
    CHECK(GearlinkGetStats(1, &linkStats, sizeof linkStats));
    CHECK(linkStats.size == sizeof linkStats);
    CHECK(linkStats.framesAccepted == 1 && linkStats.bytesAccepted == sizeof frame);
    CHECK(linkStats.linkUp == 0 && linkStats.connections == 0 && linkStats.framesWritten == 0);
    CHECK(!GearlinkGetStats(2, &linkStats, sizeof linkStats));
    CHECK(CloseGearlink(1));
    CHECK(!GearlinkGetStats(1, &linkStats, sizeof linkStats));
    CHECK(!CloseGearlink(1));
    CHECK(GearlinkDestory());
    CHECK(GearlinkSetLog(NULL, NULL, 0));

    /* Gearscout. Without --discovery only the calls that send nothing are
     * made: discovery is closed, so they refuse. */
    CHECK(GetGearscoutVersion() == GEARSCOUT_VERSION);
    CHECK(!BroadcastLim_Ext());
    CHECK(!BroadcastLim(frame, 0));
    CHECK(!BroadcastLim_SetLDBCONFIG(record, noSource));
    CHECK(sizeof scoutStats == 8 + 8 * 9);
    CHECK(GetGearscoutVersion() >= GEARSCOUT_VERSION_STATS);
    CHECK(!GearscoutGetStats(&scoutStats, sizeof scoutStats));
    CHECK(GetGearscoutVersion() >= GEARSCOUT_VERSION_LOG);
    CHECK(!GearscoutSetLog(OnLog, &logLines, 0));
    CHECK(GearscoutSetLog(OnLog, &logLines, LIM_LOG_INFO));
    CHECK(GearscoutSetLog(NULL, NULL, 0));
    if (withDiscovery) {
        CHECK(OpenGearscout(NULL, OnGroupFrame));
        CHECK(GearscoutGetStats(&scoutStats, sizeof scoutStats));
        CHECK(scoutStats.size == sizeof scoutStats);
        /* An empty source address keeps the record queued: nothing is sent. */
        CHECK(BroadcastLim_SetLDBCONFIG(record, noSource));
        CHECK(BroadcastLim_Ext());
        CHECK(BroadcastLim(frame, 0));
    } else {
        puts("discovery calls skipped: no private network namespace");
    }
    CHECK(CloseGearscout());

    printf("c api: %d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
