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
 * A long write. A link with nothing received for more than 5 s is reset
 * (2003, then 2001), unless a frame is being written to it and the socket
 * keeps taking its bytes after it ran full, or (on Linux) the device still
 * acknowledges the bytes such a write left in the socket: the device is
 * reading then, and the link is not silent, however long the frame takes (a
 * 20 MB frame to a device that reads 2 MB/s, about 10 s). On Windows the
 * keep-alive that follows the frame must then be answered within the 5 s,
 * behind the bytes the socket still holds. The keep-alives due meanwhile wait
 * behind the frame and follow it, so the host sees a 2005 at each keep-alive
 * that finds the one before unanswered, a 2002 once nothing has been received
 * for 10 s (from a device that sends nothing of its own), and the 2004s once
 * the replies come. A socket that takes nothing for more than 5 s is reset
 * as before, and the frame under way counts as droppedCut.
 *
 * Scale. A few I/O threads (at most four) carry every open device; an idle
 * device holds one socket and a small receive buffer, which grows for a
 * large frame (up to 2 048 000 bytes) and shrinks back when idle. What limits
 * the number of devices is the process's limit of open files (Linux: one a
 * device, plus a few) or its address space (32-bit Windows: about 13 KiB of
 * it per idle device); OpenGearlink returns false for a device that cannot
 * be opened for want of memory, and nothing else changes.
 *
 * Limits. No limit ends the host: memory, descriptors or threads that run
 * out make the export that asked say false (GearlinkInit, OpenGearlink,
 * SendLIM), or a frame read from a device is dropped and counted
 * (GearlinkStats.droppedMemoryFrames); the library goes on. The one contract
 * whose breach ends the process is the callbacks': a C++ exception that
 * leaves a callback cannot be recovered (std::terminate). */
#ifndef GEARLINK_H
#define GEARLINK_H

#include "lim_api.h"

LIM_EXTERN_C_BEGIN

#define GEARLINK_VERSION 1007
/* The first version that exports GearlinkGetStats. A host that binds the
 * library at run time (GetProcAddress, dlsym, ctypes, P/Invoke) calls
 * GearlinkGetStats only when GetGearlinkVersion() returns this or more; 1004
 * has the six exports above it and nothing else. */
#define GEARLINK_VERSION_STATS 1005
/* The first version that exports GearlinkSetLog (bind it only from this
 * version on, as GearlinkGetStats from 1005). */
#define GEARLINK_VERSION_LOG 1006
/* The first version that exports GearlinkSetBudget and fills the
 * droppedMemory fields of GearlinkStats. */
#define GEARLINK_VERSION_BUDGET 1006
/* The first version that exports GearlinkSetBatchCallback. */
#define GEARLINK_VERSION_BATCH 1007

/* Notification codes passed to the status callback. */
#define GEARLINK_CONNECTED 2001            /* the TCP connection is established */
#define GEARLINK_RECEIVE_TIMEOUT 2002      /* nothing received for more than 10 s */
#define GEARLINK_CLOSING 2003              /* a socket of the connection is being closed */
#define GEARLINK_KEEPALIVE_ANSWERED 2004   /* a keep-alive reply arrived */
#define GEARLINK_KEEPALIVE_UNANSWERED 2005 /* a keep-alive is due, the last one unanswered */
/* A 2004 comes within 100 ms of its reply, in order with the device's
 * frames; the others come at once. A host without a status callback makes
 * the library raise no 2004 at all, which spares a wake for every reply. */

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
 * link still arrive, before its 2003; so do those already read when the
 * library itself resets the link (silence, a failed write) or moves it to
 * another address, although such a link closes at once: if the device's
 * queue is full then, its oldest data frames go to make room, counted as
 * droppedBehind. */
typedef void(LIM_CALL* GearlinkDataCallback)(int32_t deviceId, uint32_t type, const uint8_t* frame,
                                             uint32_t length, void* user);

/* A notification of device `deviceId`: `code` is one of GEARLINK_*; `address`
 * (16 bytes, NUL-terminated) and `port` are the device's as last opened. */
typedef void(LIM_CALL* GearlinkStatusCallback)(int32_t deviceId, int32_t code, const char* address,
                                               int32_t port, void* user);

/* 1007 (GEARLINK_VERSION); 1006 before GearlinkSetBatchCallback was added,
 * 1005 before GearlinkSetLog and GearlinkSetBudget, 1004 before
 * GearlinkGetStats. */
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
 * True when a new device was opened, also when another thread's CloseGearlink
 * closed it again while this call was still making it (that close says true
 * too: each CloseGearlink that says true closed one OpenGearlink that said
 * true). Opening an open id moves it to the new address and port and returns
 * false. False and nothing opened or moved for a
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
 * True means accepted, not delivered. What waits for one device, the frame
 * being written included, is at most 64 MiB + 32 bytes, each frame counted
 * as its totalLength plus 32 bytes: to make room for a new frame the oldest
 * that wait go (droppedSendBound), save those already on their way into the
 * socket (about 1 MiB, or the one frame); a frame that finds no room even
 * so is refused. While the link is down the newest 100 wait, within the
 * same bound. A frame cut by a broken link or by a failed write is lost.
 * False for an id that is not open, a null frame, a totalLength below 40 or
 * above 64 MiB (a frame of exactly 64 MiB is taken), no room as said, or no
 * memory for the copy. `unused` has no effect. */
LIM_EXPORT bool LIM_CALL SendLIM(int32_t deviceId, const void* frame, int32_t unused);

/* The counters of one open device, since it was opened (a move to another
 * address with OpenGearlink keeps them; CloseGearlink ends them). A frame
 * counts once at each counter it passes, its bytes as its totalLength.
 *
 * Toward the host, every frame received ends in exactly one of delivered,
 * droppedBehind, droppedNoCallback, droppedMemory or still waiting:
 *   received = delivered + droppedBehind + droppedNoCallback + droppedMemory
 *              + waitingToHost.
 * Toward the device, every frame SendLIM accepted ends in exactly one of
 * written, droppedSendBound, droppedLinkDown, droppedCut, droppedNotSent,
 * droppedMemorySend or still waiting:
 *   accepted = written + droppedSendBound + droppedLinkDown + droppedCut
 *              + droppedNotSent + droppedMemorySend + waitingToDevice.
 * (A host built against a header before 1006 does not see the droppedMemory
 * fields; it sees them as still waiting.)
 * Keep-alives and their replies, and the library's notifications, count in
 * none of these but their own. A frame that the device sends with a
 * notification type (2001 to 2005) goes to the status callback and counts
 * as any other frame from the device does (received, then delivered or
 * dropped). Each counter is exact; read while frames flow, two counters may
 * be a few frames apart, and the waiting figures, which are computed from
 * them, with them.
 *
 * The struct only grows at its end: a host built against an older header
 * passes its smaller size and gets the fields it knows. Every field after
 * the first two is 64 bits wide and falls on a multiple of 8 bytes. */
typedef struct GearlinkStats {
    uint32_t size;   /* bytes filled in, set by GearlinkGetStats */
    uint32_t linkUp; /* 1 while the TCP connection is established */

    uint64_t framesReceived; /* read from the device's stream (keep-alive replies aside) */
    uint64_t bytesReceived;
    /* Handed to the data or batch callback (typed 2001 to 2005: the status
     * callback). */
    uint64_t framesDelivered;
    uint64_t bytesDelivered;
    uint64_t framesAccepted; /* accepted by SendLIM */
    uint64_t bytesAccepted;
    uint64_t framesWritten; /* written whole to the socket */
    uint64_t bytesWritten;

    /* The host fell behind: its queue (256 frames, 8 MiB) was full and the
     * oldest went, or frames were skipped unread while it caught up. */
    uint64_t droppedBehindFrames;
    uint64_t droppedBehindBytes;
    /* Read while the callback it was for was null. */
    uint64_t droppedNoCallbackFrames;
    uint64_t droppedNoCallbackBytes;
    /* The send bound: more than 64 MiB + 32 bytes waited for the device. */
    uint64_t droppedSendBoundFrames;
    uint64_t droppedSendBoundBytes;
    /* The link was down: beyond the newest 100, or what waited when the
     * device was moved to another address. */
    uint64_t droppedLinkDownFrames;
    uint64_t droppedLinkDownBytes;
    /* Cut by a broken link in the middle of its write, or lost in a failed
     * write. */
    uint64_t droppedCutFrames;
    uint64_t droppedCutBytes;
    /* Of type 11, which is never sent (taken for a keep-alive reply). */
    uint64_t droppedNotSentFrames;
    uint64_t droppedNotSentBytes;

    uint64_t waitingToHostFrames; /* received, not yet delivered */
    uint64_t waitingToHostBytes;
    uint64_t waitingToDeviceFrames; /* accepted, not yet written */
    uint64_t waitingToDeviceBytes;

    uint64_t connections;          /* TCP connections made (each 2001) */
    uint64_t resetsSilence;        /* reset after more than 5 s with nothing received */
    uint64_t resetsWriteFailed;    /* reset after a failed write */
    uint64_t resetsClosedByDevice; /* closed or broken from the device's side */
    uint64_t keepAlivesSent;       /* keep-alives written to the socket */
    uint64_t keepAliveReplies;     /* keep-alive replies received */
    /* From the last keep-alive's queueing to its reply, in microseconds; 0
     * before the first reply. */
    uint64_t keepAliveRoundTripUs;

    /* Why a device does not connect. Each connection attempt (one every
     * 1.5 s while the device is down) counts once; one that fails also
     * counts as failed, as soon as the system says why (or, for no answer,
     * as its 1.5 s run out), and its cause and time are kept: attempts =
     * connections + connectFailures, plus the attempt under way (and one cut
     * short by CloseGearlink or a move to another address). */
    uint64_t connectAttempts;
    uint64_t connectFailures;
    /* GEARLINK_CAUSE_* of the last failed attempt; 0 before the first. */
    uint64_t lastFailureCause;
    /* When it failed, in ms since 1970-01-01 UTC; 0 before the first. */
    uint64_t lastFailureUnixMs;
    /* Since 1006. Memory: the host's memory budget was spent (see
     * GearlinkSetBudget), or the system refused memory. Toward the host,
     * frames read whole but not kept; toward the device, frames accepted
     * that the budget took back for another device. */
    uint64_t droppedMemoryFrames;
    uint64_t droppedMemoryBytes;
    uint64_t droppedMemorySendFrames;
    uint64_t droppedMemorySendBytes;
} GearlinkStats;

/* Causes of a failed connection attempt (GearlinkStats.lastFailureCause). */
#define GEARLINK_CAUSE_NONE 0        /* no attempt has failed */
#define GEARLINK_CAUSE_REFUSED 1     /* the host answered; nothing listens on the port */
#define GEARLINK_CAUSE_UNREACHABLE 2 /* no route to the host's network */
#define GEARLINK_CAUSE_NO_ROUTE 3    /* no route to the host (it does not answer on its network) */
#define GEARLINK_CAUSE_TIMED_OUT 4   /* no answer within the attempt's 1.5 s */
#define GEARLINK_CAUSE_NO_DESCRIPTOR 5 /* the process had no descriptor left for the socket */
#define GEARLINK_CAUSE_NO_MEMORY 6     /* the system refused the memory for the socket */
#define GEARLINK_CAUSE_OTHER 7         /* any other error of the system */

/* Since 1005 (see GEARLINK_VERSION_STATS). Fills the counters of open device
 * `deviceId` into `stats`, at most `size` bytes of it (sizeof(GearlinkStats)
 * as the host's header has it; the library fills what both know, whole
 * fields, and sets stats->size to that). True when filled. False, nothing
 * written, for an id that is not open, before GearlinkInit, a null `stats`
 * or a `size` below 8. Takes no lock that a link or the dispatcher holds
 * for a frame: it may be called from any thread at any rate, and from
 * inside either callback. */
LIM_EXPORT bool LIM_CALL GearlinkGetStats(int32_t deviceId, GearlinkStats* stats, uint32_t size);

/* Since 1006 (see GEARLINK_VERSION_LOG). Sends the library's log lines to
 * `callback` with `user`: the trace lines ("connect to server[...]", "lost
 * connect ..."), then no longer printed, and lines of its own (a failed
 * connection attempt, the process out of descriptors), each with a level,
 * the device's id, address and port. Lines above `maxLevel` (LIM_LOG_*) are
 * not passed. A null callback gives the trace lines back to standard output,
 * as they are without a callback. It may be set before GearlinkInit, and
 * stays set across GearlinkInit and GearlinkDestory. Once it has returned,
 * the callback it replaced is not called again: it waits for a line under
 * way, so it must not be called while holding a lock that the callback
 * takes. True when set; false,
 * nothing changed, for a `maxLevel` outside LIM_LOG_ERROR to LIM_LOG_DEBUG
 * (with a callback) and from inside the log callback. */
LIM_EXPORT bool LIM_CALL GearlinkSetLog(LimLogCallback callback, void* user, int32_t maxLevel);
/* The host's memory budget: one bound for the bytes that all open devices
 * hold together, frames waiting for the host, frames waiting for devices
 * (each frame as its totalLength plus 32 bytes) and the receive buffers
 * beyond their first 8 KiB. The library's own notifications are not
 * counted and never dropped.
 *
 * The default is a quarter of the smaller of the process's address space
 * (its RLIMIT_AS, where one is set) and the machine's physical memory, and
 * at most 512 MiB in a 32-bit process (2 GiB of address space in all: a
 * quarter leaves the host the rest, for its own heap, its threads' stacks
 * and the library's per-device overhead). Set it lower for a host that
 * keeps memory for other work, higher only where the address space allows.
 *
 * While the devices hold less than the budget, nothing changes: each keeps
 * its own bounds (see the data callback and SendLIM). Once it is spent, the
 * devices share it: a device that holds less than its share (the budget
 * divided among the devices that hold anything) takes room from the device
 * that holds the most on the same side, whose oldest data frames go and
 * count as droppedMemory (toward the host) or droppedMemorySend (toward the
 * device); a device that holds its share or more gets nothing: its reads
 * wait (TCP flow control holds the device, and a host that stays behind
 * for 3 s loses that device's oldest frames, as droppedMemory), a SendLIM
 * for it says false, and its receive buffer does not grow. So a device that
 * holds little never loses because another holds much. */
typedef struct GearlinkBudget {
    uint32_t size; /* sizeof(GearlinkBudget) as the host's header has it */
    uint32_t set;  /* 1: set hostBytes; 0: only read */
    /* In (with set): the budget in bytes, 0 for the default; at least
     * 1 MiB is kept. Out: the budget in force. */
    uint64_t hostBytes;
    uint64_t heldBytes;    /* out: what all devices hold now */
    uint64_t defaultBytes; /* out: the default of this process */
} GearlinkBudget;

/* Since 1006 (see GEARLINK_VERSION_BUDGET). Sets the host's memory budget
 * (with budget->set 1) and reads it back: fills the fields that both the
 * host's struct and the library know (whole fields) and sets budget->size
 * to that. May be called at any time, before GearlinkInit too, from any
 * thread and from inside either callback; the budget holds for the life of
 * the process, across GearlinkInit and GearlinkDestory. A lower budget
 * than what is held takes effect as frames leave and by the rule above.
 * False, nothing changed, for a null `budget` or a size below 16. */
LIM_EXPORT bool LIM_CALL GearlinkSetBudget(GearlinkBudget* budget);

/* One data frame of a batch: as the data callback's arguments. 16 bytes in
 * a 32-bit process, 24 in a 64-bit one. */
typedef struct GearlinkFrameRef {
    int32_t deviceId;
    uint32_t type;        /* as the data callback's `type` */
    const uint8_t* frame; /* the whole LIM frame, header first */
    uint32_t length;      /* its totalLength */
} GearlinkFrameRef;

/* `count` (>= 1) frames, valid for the call only, in the order the data
 * callback would have had them (a device's frames in its order; between
 * devices as fair as the data callback's turns). For a host whose every
 * call costs much of its own (a language runtime's lock, a crossing into
 * managed code): it pays that once a batch, not once a frame. */
typedef void(LIM_CALL* GearlinkBatchCallback)(const GearlinkFrameRef* frames, uint32_t count,
                                              void* user);

/* Since 1007 (see GEARLINK_VERSION_BATCH). With a non-null `callback`, data
 * frames go to it instead of the data callback, at most `maxFrames` a call
 * (0: 256; at most 4096), and `user` is the value GearlinkInit was given.
 * Null switches back to the data callback. May be called before or after
 * GearlinkInit and from inside a callback; it holds across GearlinkInit and
 * ends with GearlinkDestory. Notifications still go to the status callback,
 * in order with that device's frames (a batch never holds frames that
 * follow a device's notification which has not yet been raised). Every rule
 * of the data callback holds: no callback begins after CloseGearlink
 * returned for a device whose frames it would carry, counters count each
 * frame once (a frame in a batch counts as delivered, before the call).
 * True when set; false, nothing changed, for a `maxFrames` above 4096. */
LIM_EXPORT bool LIM_CALL GearlinkSetBatchCallback(GearlinkBatchCallback callback,
                                                  uint32_t maxFrames);

LIM_EXTERN_C_END

#endif /* GEARLINK_H */
