/* A host as Microsoft's toolchain builds it: compiled for the MSVC target and
 * linked by an MSVC-style linker against the SDK's Gearlink.lib and
 * Gearscout.lib only, with no C run-time. Every export is referenced, so the
 * link fails when an import library lacks a name; the calls that need no
 * network run, so a wrong calling convention or a wrong import shows in the
 * exit status, which is 0 when every result is as the headers promise.
 *
 * No run-time means no memset and no start-up code: the entry point is
 * `probe`, which ends the process itself, since the library's threads would
 * outlive a plain return when a check fails before GearlinkDestory. */
#include "gearlink.h"
#include "gearscout.h"

/* A keep-alive frame: only header words, in .rdata. */
static const uint8_t kFrame[LIM_HEADER_SIZE] = {
    0xa5, 0x96, 0xec, 0xf5, 0, 0, 0, 1, 1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0};
static const char kAddress[16] = "127.0.0.1";

/* WINAPI, which LIM_CALL matches on both widths. */
__declspec(dllimport) void LIM_CALL ExitProcess(unsigned int status);

/* Referenced, never called: opening discovery would join the group. */
void* volatile probeKeep;

/* The exit status is the number of the first check that fails: wine hands
 * only the low eight bits of it on. */
#define CHECK(condition)       \
    do {                       \
        ++step;                \
        if (!(condition))      \
            ExitProcess(step); \
    } while (0)

void probe(void) {
    unsigned int step = 0;
    probeKeep = (void*)&OpenGearscout;
    CHECK(GetGearlinkVersion() == GEARLINK_VERSION);
    CHECK(GetGearscoutVersion() == GEARSCOUT_VERSION);
    /* Closed discovery refuses; the arguments must still arrive intact. */
    CHECK(!BroadcastLim(kFrame, 0));
    CHECK(!BroadcastLim_Ext());
    CHECK(!BroadcastLim_SetLDBCONFIG(kFrame, kAddress));
    CHECK(CloseGearscout());
    CHECK(!OpenGearlink(1, kAddress, 1)); /* before GearlinkInit */
    CHECK(GearlinkInit(0, 0, 0));
    CHECK(OpenGearlink(1, kAddress, 1));
    CHECK(!OpenGearlink(2, kAddress, 0)); /* port 0 is refused */
    CHECK(SendLIM(1, kFrame, 0));
    CHECK(!SendLIM(3, kFrame, 0)); /* not open */
    CHECK(CloseGearlink(1));
    CHECK(!CloseGearlink(1));
    CHECK(GearlinkDestory());
    ExitProcess(0);
}
