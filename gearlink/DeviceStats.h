// DeviceStats: the counters of one open device, as GearlinkGetStats shows
// them.
//
// One instance per device, shared by its record, its connection (which
// counts what it reads, writes, drops and resets) and its outbox (through
// which the dispatcher counts deliveries). Every counter is a relaxed atomic:
// counting costs no lock, and reading needs none, from any thread. The
// queues count their own drops into the tallies handed to them (see
// LIM_FIFO::SetDropTally), so that no drop passes uncounted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/FrameTally.h"
#include "core/MemoryBudget.h"
#include "include/gearlink.h"

class alignas(64) DeviceStats {
public:
    // With a budget, what the device holds both ways is metered into its
    // account there (see MemoryBudget): the frame tallies move it.
    explicit DeviceStats(MemoryBudget* budget = nullptr);
    DeviceStats(const DeviceStats&) = delete;
    DeviceStats& operator=(const DeviceStats&) = delete;

    MemoryBudget::Account budget;

    // Each group below is written by one thread: the connection's I/O
    // thread, the dispatcher, the host's threads that call SendLIM. A group
    // starts a cache line of its own, so that one thread's counting never
    // stalls another's; the rare counts from elsewhere (a drop that the
    // budget makes for another device, a close) change no figure's worth.
    static constexpr size_t kLine = 64;

    // The connection's I/O thread. Toward the host:
    alignas(kLine) FrameTally received;
    FrameTally droppedBehind;
    // No memory: the host's budget was spent, or the system refused it.
    FrameTally droppedMemory;
    // Toward the device.
    FrameTally written;
    FrameTally droppedLinkDown;
    FrameTally droppedCut;
    FrameTally droppedNotSent;
    // The link.
    EventTally connections;
    EventTally resetsSilence;
    EventTally resetsWriteFailed;
    EventTally resetsClosedByDevice;
    EventTally keepAlivesSent;
    EventTally keepAliveReplies;
    std::atomic<uint64_t> keepAliveRoundTripUs{0};
    std::atomic<bool> linkUp{false};
    // Connection attempts, and why the last one that failed did.
    EventTally connectAttempts;
    EventTally connectFailures;
    std::atomic<uint64_t> lastFailureCause{GEARLINK_CAUSE_NONE};
    std::atomic<uint64_t> lastFailureUnixMs{0};

    // The dispatcher.
    alignas(kLine) FrameTally delivered;
    FrameTally droppedNoCallback;

    // The host's threads.
    alignas(kLine) FrameTally accepted;
    FrameTally droppedSendBound;
    FrameTally droppedMemorySend;

    // A failed attempt of `cause` (GEARLINK_CAUSE_*), now.
    void CountFailure(uint64_t cause);

    // What waits for the device (accepted, not yet written or dropped), each
    // frame counted as its totalLength plus `overhead` bytes. A frame on its
    // way out may still be counted: the figure errs on the high side.
    uint64_t ToDeviceHeld(uint64_t overhead) const;

    // Writes at most `size` bytes of the counters, whole fields only, and
    // sets out->size to what was written. False for a size below the
    // struct's first two fields.
    bool Fill(GearlinkStats* out, uint32_t size) const;
};
