/* Gearscout: discovery and configuration of LIM devices over UDP multicast.
 *
 * Threads. OpenGearscout and CloseGearscout are called from one host thread at
 * a time, never while another host thread is inside an export of this library.
 * Called from inside the callback they return false at once and change
 * nothing. The other exports may be called from any thread, the callback
 * included. The callback runs on the library's one discovery thread.
 *
 * Receiving. The library listens on one local IPv4 address at a time, moving
 * on every 2.5 s. On it, it receives the group's datagrams that arrive through
 * that address's interface, datagrams sent to that address at port 2111, and
 * broadcasts to port 2111 on that interface; nothing that arrives through
 * another interface or for another local address. A host with no interface up
 * but loopback listens on 127.0.0.1. Interfaces without carrier are passed
 * over. Frames reach the callback as their datagrams arrive, and a queued
 * configuration frame leaves at once when its source address is known. */

/* Buffers. Frames and records passed in are copied or sent during the call and
 * stay the host's. The frame the callback receives is valid only until the
 * callback returns. */
#ifndef GEARSCOUT_H
#define GEARSCOUT_H

#include "lim_api.h"

LIM_EXTERN_C_BEGIN

#define GEARSCOUT_VERSION 1004
/* The first version that exports GearscoutGetStats; 1002 has the six exports
 * below it and nothing else. A host that binds the library at run time calls
 * GearscoutGetStats only when GetGearscoutVersion() returns this or more. */
#define GEARSCOUT_VERSION_STATS 1003
/* The first version that exports GearscoutSetLog. */
#define GEARSCOUT_VERSION_LOG 1004

#define GEARSCOUT_GROUP_ADDRESS "237.1.1.200"
#define GEARSCOUT_GROUP_PORT 2111

#define GEARSCOUT_TYPE_DISCOVERY_REQUEST 100
#define GEARSCOUT_TYPE_CONFIGURATION 116

/* Size of the LDBCONFIG record carried by a configuration frame. */
#define GEARSCOUT_LDBCONFIG_SIZE 328
/* Size of the configuration frame: header and record. */
#define GEARSCOUT_CONFIGURATION_FRAME_SIZE (LIM_HEADER_SIZE + GEARSCOUT_LDBCONFIG_SIZE)
/* Size of the source address buffer of BroadcastLim_SetLDBCONFIG. */
#define GEARSCOUT_SOURCE_ADDRESS_SIZE 32

/* Every LIM frame that arrives on the group, this host's own transmissions
 * included: the whole frame, header first, `length` bytes (its totalLength),
 * `type` its type word. Called on the discovery thread, once per frame, in the
 * order of arrival; the frame is valid only until the callback returns. From
 * the callback, OpenGearscout and CloseGearscout return false and do nothing:
 * both wait for the discovery thread to end, and the callback runs on it. */
typedef void(LIM_CALL* GearscoutCallback)(uint32_t type, const uint8_t* frame, uint32_t length,
                                          void* user);

/* 1004 (GEARSCOUT_VERSION); 1003 before GearscoutSetLog was added, 1002
 * before GearscoutGetStats. May be called at any time. */
LIM_EXPORT int32_t LIM_CALL GetGearscoutVersion(void);

/* Opens discovery (replacing an open one, whose thread has ended when this
 * returns). False when the worker cannot start, and false with discovery open
 * but delivering nothing when `callback` is null. False, with nothing changed,
 * when called from inside the callback. `user` is handed back to every call of
 * the callback. */
LIM_EXPORT bool LIM_CALL OpenGearscout(void* user, GearscoutCallback callback);

/* Closes discovery, dropping whatever is still queued. True, except when
 * called from inside the callback: then false at once, with discovery left
 * open. When it was open, waits for the discovery thread to finish the step
 * under way (a few milliseconds). */
LIM_EXPORT bool LIM_CALL CloseGearscout(void);

/* Sends a whole LIM frame to the group unchanged, check word included, as one
 * datagram on the calling thread. Where the system has no route for the group
 * (an isolated network with static addresses), it leaves through the
 * interface discovery listens on at the moment, or the first local address.
 * False only when discovery is closed or the frame is no LIM frame (null, or
 * totalLength below 40); a failed send is not reported. `unused` has no
 * effect. */
LIM_EXPORT bool LIM_CALL BroadcastLim(const void* frame, int32_t unused);

/* Sends the discovery request (type 100, 40 bytes) to the group on the calling
 * thread, by the same way as BroadcastLim. False when closed. */
LIM_EXPORT bool LIM_CALL BroadcastLim_Ext(void);

/* Queues a configuration frame (type 116, GEARSCOUT_CONFIGURATION_FRAME_SIZE
 * bytes) carrying a copy of the GEARSCOUT_LDBCONFIG_SIZE-byte `record`, to
 * leave from the local address `sourceAddress` (dotted IPv4 text, read up to
 * its NUL and at most 31 characters of it). The frame leaves within about
 * 100 ms as one datagram to the group, from the address given with it,
 * whatever later calls name. With an empty `sourceAddress` the frame waits,
 * and leaves from the address of the next call that names one, ahead of that
 * call's frame (the newest 100 waiting are kept). False, with nothing
 * queued, when closed, when `record` or `sourceAddress` is null, or when the
 * text is neither empty nor a dotted IPv4 address. */
LIM_EXPORT bool LIM_CALL BroadcastLim_SetLDBCONFIG(const void* record, const char* sourceAddress);

/* What discovery received since OpenGearscout. Every frame received ends in
 * one of delivered, dropped or still waiting for the callback:
 *   framesReceived = framesDelivered + framesDropped + framesWaiting.
 * The struct only grows at its end (see GearlinkStats); every field after
 * the first two is 64 bits wide. */
typedef struct GearscoutStats {
    uint32_t size;     /* bytes filled in, set by GearscoutGetStats */
    uint32_t reserved; /* 0 */

    uint64_t datagramsReceived; /* read whole from the receive socket */
    uint64_t bytesReceived;
    uint64_t framesReceived;  /* whole LIM frames cut from them */
    uint64_t framesDelivered; /* handed to the callback */
    /* Not delivered: the callback is null, or more than 200 frames waited
     * for it and the oldest went. */
    uint64_t framesDropped;
    uint64_t framesWaiting; /* received, not yet delivered */
    /* Datagrams that held bytes that were no LIM frame (a wrong check word,
     * a frame cut short or announcing more than its datagram holds, a
     * foreign datagram), and datagrams longer than 5120 bytes; those bytes
     * were dropped. Each datagram is cut on its own. */
    uint64_t malformed;
    /* Times the receive socket was placed on a local address, the first
     * included: one every 2.5 s on a host with several addresses. */
    uint64_t moves;
    /* Receive errors, each closing the receive socket until its next place. */
    uint64_t receiveErrors;
} GearscoutStats;

/* Since 1003 (see GEARSCOUT_VERSION_STATS). Fills what discovery counted into
 * `stats`, at most `size` bytes of it (sizeof(GearscoutStats) as the host's
 * header has it; the library fills what both know, whole fields, and sets
 * stats->size to that). True when filled. False, nothing written, while
 * discovery is closed, for a null `stats` or a `size` below 8. Takes no lock:
 * it may be called from any thread, the callback included. */
LIM_EXPORT bool LIM_CALL GearscoutGetStats(GearscoutStats* stats, uint32_t size);

/* Since 1004 (see GEARSCOUT_VERSION_LOG). Sends discovery's log lines (its
 * trace lines, then no longer printed, with a level; device id -1, the
 * group's port) to `callback`, as GearlinkSetLog does for Gearlink: lines
 * above `maxLevel` are not passed, a null callback gives the trace lines back
 * to standard output, and the callback replaced is not called once it has
 * returned. It may be set whether discovery is open or not. True when set;
 * false, nothing changed, for a `maxLevel` outside LIM_LOG_ERROR to
 * LIM_LOG_DEBUG (with a callback) and from inside the log callback. */
LIM_EXPORT bool LIM_CALL GearscoutSetLog(LimLogCallback callback, void* user, int32_t maxLevel);

LIM_EXTERN_C_END

#endif /* GEARSCOUT_H */
