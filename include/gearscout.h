/* Gearscout: discovery and configuration of LIM devices over UDP multicast.
 *
 * Threads. OpenGearscout and CloseGearscout are called from one host thread at
 * a time, never while another host thread is inside an export of this library
 * and never from inside the callback. The other exports may be called from any
 * thread. The callback runs on the library's one discovery thread.
 *
 * Buffers. Frames and records passed in are copied or sent during the call and
 * stay the host's. The frame the callback receives is valid only until the
 * callback returns. */
#ifndef GEARSCOUT_H
#define GEARSCOUT_H

#include "lim_api.h"

LIM_EXTERN_C_BEGIN

#define GEARSCOUT_VERSION 1002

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

/* Every LIM frame that arrives on the group: the whole frame, `length` bytes. */
typedef void(LIM_CALL* GearscoutCallback)(uint32_t type, const uint8_t* frame, uint32_t length,
                                          void* user);

/* 1002. */
LIM_EXPORT int32_t LIM_CALL GetGearscoutVersion(void);

/* Opens discovery (replacing an open one). False when the worker cannot start,
 * and false with discovery open but delivering nothing when `callback` is
 * null. */
LIM_EXPORT bool LIM_CALL OpenGearscout(void* user, GearscoutCallback callback);

/* Closes discovery. Always true. Blocks for about 2 s when it was open. */
LIM_EXPORT bool LIM_CALL CloseGearscout(void);

/* Sends a whole LIM frame to the group unchanged, as one datagram. False only
 * when discovery is closed or the frame is no LIM frame (null, or totalLength
 * below 40). `unused` has no effect. */
LIM_EXPORT bool LIM_CALL BroadcastLim(const void* frame, int32_t unused);

/* Sends the discovery request (type 100) to the group. False when closed. */
LIM_EXPORT bool LIM_CALL BroadcastLim_Ext(void);

/* Queues a configuration frame carrying the 328-byte `record`, to be sent to
 * the group from the local IPv4 address in `sourceAddress` (a buffer of at
 * least 32 bytes, dotted text). */
LIM_EXPORT bool LIM_CALL BroadcastLim_SetLDBCONFIG(const void* record, const char* sourceAddress);

LIM_EXTERN_C_END

#endif /* GEARSCOUT_H */
