/* Gearlink: one reconnecting TCP connection per LIM device.
 *
 * Threads. Every export may be called from any host thread, except that
 * GearlinkInit and GearlinkDestory must not run while another host thread is
 * inside an export of this library. Both callbacks run on the library's one
 * dispatcher thread, one call at a time; a callback may call OpenGearlink,
 * SendLIM and CloseGearlink. GearlinkInit and GearlinkDestory called from
 * inside a callback return false at once and change nothing (both would have
 * to wait for the thread that runs the callback).
 *
 * Buffers. A frame passed to SendLIM is copied during the call and stays the
 * host's. The frame and address a callback receives belong to the library and
 * are valid only until the callback returns.
 *
 * Timing. A device connects, reconnects, sends a keep-alive every 5 s and
 * reports silence by itself. Frames and notifications reach the callbacks as
 * they arrive, and a frame passed to SendLIM leaves at once. OpenGearlink
 * returns at once, also while the device's connection attempt is under way.
 * CloseGearlink waits only for the device's worker to finish the step under
 * way; GearlinkDestory stops every open device at the same time and then
 * waits for them, so it takes about as long as one close.
 *
 * Scale. A few I/O threads (at most four) carry every open device; an idle
 * device holds one socket and a small receive buffer, which grows for a
 * large frame (up to 2 048 000 bytes) and shrinks back when idle. What limits
 * the number of devices is the process's limit of open files (Linux: one a
 * device, plus a few) or its address space (32-bit Windows: about 13 KiB of
 * it per idle device); OpenGearlink returns false for a device that cannot
 * be opened for want of memory, and nothing else changes. */
#ifndef GEARLINK_H
#define GEARLINK_H

#include "lim_api.h"

LIM_EXTERN_C_BEGIN

#define GEARLINK_VERSION 1004

/* Notification codes passed to the status callback. */
#define GEARLINK_CONNECTED 2001            /* the TCP connection is established */
#define GEARLINK_RECEIVE_TIMEOUT 2002      /* nothing received for more than 10 s */
#define GEARLINK_CLOSING 2003              /* a socket of the connection is being closed */
#define GEARLINK_KEEPALIVE_ANSWERED 2004   /* a keep-alive reply arrived */
#define GEARLINK_KEEPALIVE_UNANSWERED 2005 /* a keep-alive is due, the last one unanswered */

/* A frame from device `deviceId`: the whole LIM frame, header first, `length`
 * bytes (its totalLength). Each device's frames wait for the callback in a
 * queue of that device (256 frames, 8 MiB); while it is more than half full
 * the device is slowed by TCP flow control. A host that falls behind for a
 * while (a burst to drain, a pause of up to about 3 s) loses nothing; one
 * whose device's reads have waited for room half of every 200 ms window for
 * 3 s loses the device's oldest data frames, at every window it stays
 * behind. A frame is thus held back at most about 3.2 s, once the oldest
 * go about 0.2 s, plus the frames queued ahead of it (at most 288 of its
 * device) times the callback's cost. Notifications are never dropped to
 * make room. Frames that were whole when the device closed or broke the
 * link still arrive, before its 2003. */
typedef void(LIM_CALL* GearlinkDataCallback)(int32_t deviceId, uint32_t type, const uint8_t* frame,
                                             uint32_t length, void* user);

/* A notification of device `deviceId`: `code` is one of GEARLINK_*; `address`
 * (16 bytes, NUL-terminated) and `port` are the device's as last opened. */
typedef void(LIM_CALL* GearlinkStatusCallback)(int32_t deviceId, int32_t code, const char* address,
                                               int32_t port, void* user);

/* 1004. */
LIM_EXPORT int32_t LIM_CALL GetGearlinkVersion(void);

/* Initialises the library (replacing an earlier initialisation, whose devices
 * are closed) with a user value handed back to both callbacks. Either callback
 * may be null: frames of that kind are then dropped. False, nothing changed,
 * from inside a callback. */
LIM_EXPORT bool LIM_CALL GearlinkInit(void* user, GearlinkDataCallback dataCallback,
                                      GearlinkStatusCallback statusCallback);

/* Closes every device and releases the library; true. From inside a callback
 * it returns false and closes nothing. While it (or a GearlinkInit that
 * replaces an initialisation) closes the devices, OpenGearlink returns false.
 * (The name is spelled this way on purpose: hosts bind it by this name.) */
LIM_EXPORT bool LIM_CALL GearlinkDestory(void);

/* Opens device `deviceId` (0 to 65535) at a dotted IPv4 `address` and `port`.
 * The address is four decimal parts of 0 to 255, NUL-terminated within 16
 * bytes; leading zeros are read as decimal ("192.168.001.010" is
 * 192.168.1.10). It is read up to its NUL and never beyond 16 bytes.
 * True when a new device was opened. Opening an open id moves it to the new
 * address and port and returns false. False and nothing opened or moved for a
 * port of 0 or less, an id outside 0 to 65535, a null address or any other
 * text (host names, "1.2.3", "0x7f.0.0.1", spaces, no NUL within 16 bytes),
 * before GearlinkInit, while the library is being destroyed, or when there is
 * no memory for the device or no I/O thread can be started. */
LIM_EXPORT bool LIM_CALL OpenGearlink(int32_t deviceId, const char* address, int32_t port);

/* Closes an open device. False for an id that is not open. What still waits
 * for the device, either way, is dropped at once. Once it has returned on a
 * host thread, no callback for that device begins, and one that was under way
 * when it was called has returned: it waits for that callback, so it must not
 * be called while holding a lock that the callback takes. Called from a
 * callback, it does not wait for the callback that calls it (which may go on
 * to its end), and no other callback for that device follows. */
LIM_EXPORT bool LIM_CALL CloseGearlink(int32_t deviceId);

/* Queues a copy of a whole LIM frame (totalLength at least 40, that many
 * readable bytes) for device `deviceId`; its check word need not be right.
 * True means accepted, not delivered: while the link is up (or paused after a
 * failed write) frames wait up to 64 MiB per device, each counted as its
 * totalLength plus 32 bytes, the oldest going beyond that (besides them, at
 * most 1 MiB, or the one frame, is on its way into the socket); while it is
 * down the newest 100 wait, within the same 64 MiB. A frame cut by a broken
 * link or by a failed write is lost. False for an id that is not open, a null
 * frame, a totalLength below 40 or above 64 MiB (a frame of exactly 64 MiB is
 * taken). `unused` has no effect. */
LIM_EXPORT bool LIM_CALL SendLIM(int32_t deviceId, const void* frame, int32_t unused);

LIM_EXTERN_C_END

#endif /* GEARLINK_H */
