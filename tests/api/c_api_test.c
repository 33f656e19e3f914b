/* Both public headers compiled as plain C, and every export of both
 * libraries called once, as a C host would call them.
 *
 * Run with --discovery only inside a private network namespace: opening
 * discovery joins the multicast group, which must not happen on a real
 * interface of the machine. */
#include <stdio.h>
#include <string.h>

#include "gearlink.h"
#include "gearscout.h"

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

static void LIM_CALL OnGroupFrame(uint32_t type, const uint8_t* frame, uint32_t length,
                                  void* user) {
    (void)type;
    (void)frame;
    (void)length;
    (void)user;
}

static void MakeFrame(uint8_t* f, uint32_t type, uint32_t total) {
    uint32_t words[10] = {LIM_MAGIC, 0x01000000u, 0, 0, 0, 0, 0, 0, 0, 0};
    int i;
    words[3] = type;
    words[8] = total;
    for (i = 0; i < 10; ++i) {
        f[4 * i] = (uint8_t)words[i];
        f[4 * i + 1] = (uint8_t)(words[i] >> 8);
        f[4 * i + 2] = (uint8_t)(words[i] >> 16);
        f[4 * i + 3] = (uint8_t)(words[i] >> 24);
    }
}

int main(int argc, char** argv) {
    int withDiscovery = argc > 1 && strcmp(argv[1], "--discovery") == 0;
    int notifications = 0;
    uint8_t frame[64];
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE];
    char noSource[GEARSCOUT_SOURCE_ADDRESS_SIZE];

    MakeFrame(frame, 1000, sizeof frame);
    memset(record, 0x42, sizeof record);
    memset(noSource, 0, sizeof noSource);

    /* Gearlink. Nothing listens on port 1 of the loopback address, so the
     * device stays unconnected and nothing leaves the machine. */
    CHECK(GetGearlinkVersion() == GEARLINK_VERSION);
    CHECK(!SendLIM(1, frame, 0));
    CHECK(GearlinkInit(&notifications, OnData, OnStatus));
    CHECK(OpenGearlink(1, "127.0.0.1", 1));
    CHECK(!OpenGearlink(1, "127.0.0.1", 1));
    CHECK(SendLIM(1, frame, 0));
    CHECK(!SendLIM(2, frame, 0));
    CHECK(CloseGearlink(1));
    CHECK(!CloseGearlink(1));
    CHECK(GearlinkDestory());

    /* Gearscout. Without --discovery only the calls that send nothing are
     * made: discovery is closed, so they refuse. */
    CHECK(GetGearscoutVersion() == GEARSCOUT_VERSION);
    CHECK(!BroadcastLim_Ext());
    CHECK(!BroadcastLim(frame, 0));
    CHECK(!BroadcastLim_SetLDBCONFIG(record, noSource));
    if (withDiscovery) {
        CHECK(OpenGearscout(NULL, OnGroupFrame));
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
