// DeviceOutbox: what one device connection passes up to the host, waiting
// for the dispatcher; and DispatchQueue, the list of outboxes that have
// something waiting.
//
// Each open device has one outbox, shared by its connection (the producer)
// and the registry's dispatcher (the only consumer). The connection pushes
// every batch of received frames in one push and its own notifications one
// by one, then announces the outbox, which costs a lock of the shared list
// only when the outbox was idle. The dispatcher visits the announced
// outboxes in turn, one frame each per round, so that every device gets its
// share of the callbacks and none waits behind another's backlog.
//
// Bounds. What waits for the host per device is bounded: kDataFrames data
// frames and kBytes bytes; beyond them the oldest data of that device goes.
// The connection's own notifications are kept (only kFrames of all kinds
// bound them). The connection holds its reads while the outbox is full, so
// that a host that only lags a little loses nothing; see CdpEqComm.
//
// Closing. Once Close has returned on a thread other than the dispatcher's,
// no callback for the device starts, and one that was under way has
// returned. The dispatcher opens a delivery (BeginDelivery) before it
// hands the device's frames on, checks `closed` before each callback, and
// ends it (EndDelivery) after the callback; Close sets `closed` and waits
// for a delivery that is open. A delivery spans a run of the device's
// frames, or a batch that holds some of them, so that it costs two atomic
// operations a run and not a lock a frame; Close still waits for no more
// than the callback under way (or the one batch that carries the device's
// frames). On the dispatcher thread (a callback that closes a device) Close
// only sets the flag: the callback under way is the caller's own, and
// waiting for it would never end.
//
// Thread contract: `frames` locks itself; `scheduled` and `closed` are
// atomic; `taken`, `deliveryOpen` and the counters belong to the
// dispatcher thread alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/LIM_FIFO.h"
#include "gearlink/DeviceStats.h"
#include "platform/platform.h"

struct DeviceOutbox;

class DispatchQueue {
public:
    explicit DispatchQueue(plat::WakeEvent* event) : event_(event) {}

    // Any thread: the outbox has frames for the dispatcher. False when the
    // list had no memory to take it.
    bool Add(const std::shared_ptr<DeviceOutbox>& box);
    // Dispatcher thread: appends the announced outboxes to `ring`.
    void TakeAll(std::vector<std::shared_ptr<DeviceOutbox>>* ring);
    bool Pending() const { return pending_.load(std::memory_order_acquire); }

private:
    plat::WakeEvent* const event_;
    std::mutex lock_;
    std::vector<std::shared_ptr<DeviceOutbox>> ready_;
    std::atomic<bool> pending_{false};
};

struct DeviceOutbox : std::enable_shared_from_this<DeviceOutbox> {
    static constexpr uint32_t kDataFrames = 256;
    static constexpr uint32_t kFrames = 4096;
    static constexpr uint64_t kBytes = 8ull << 20;
    // Frames the dispatcher takes out at a time.
    static constexpr uint32_t kTakeBatch = 32;
    static constexpr int64_t kTakeBytes = 256 * 1024;

    // The device's counters (a fresh set when null): the bounds' drops go
    // to droppedBehind, the dispatcher counts its deliveries there.
    DeviceOutbox(int32_t id, DispatchQueue* queue, std::shared_ptr<DeviceStats> counters = nullptr)
        : deviceId(id),
          frames(kFrames, kBytes, kDataFrames),
          dispatch(queue),
          stats(counters ? std::move(counters) : std::make_shared<DeviceStats>()) {
        frames.SetDropTally(&stats->droppedBehind);
    }
    ~DeviceOutbox();

    DeviceOutbox(const DeviceOutbox&) = delete;
    DeviceOutbox& operator=(const DeviceOutbox&) = delete;

    // Producer side, after a push: makes sure the dispatcher will visit.
    void Announce() {
        if (!scheduled.exchange(true) && !dispatch->Add(shared_from_this())) {
            // Announced again with the next push.
            scheduled = false;
        }
    }
    // Dispatcher side: the next frame, or nullptr when none waits;
    // *fromDevice says whether it came from the device's stream (or is one
    // of the connection's own notifications).
    uint8_t* Next(bool* fromDevice) {
        if (takenNext == takenCount) {
            takenNext = 0;
            // Bounded in bytes too: what the dispatcher holds has left the
            // outbox's bound.
            int64_t budget = kTakeBytes;
            takenCount = frames.PopBatchWithin(taken, kTakeBatch, &budget, takenKept);
            if (takenCount == 0) {
                return nullptr;
            }
        }
        // Only the connection's notifications are pushed as kept.
        *fromDevice = !takenKept[takenNext];
        return taken[takenNext++];
    }

    // Dispatcher side: opens a delivery of the device's frames; false, and
    // nothing open, once the device is closed. Close waits for an open
    // delivery to end. Both sides store their flag before they look at the
    // other's (sequentially consistent), so one of them always sees the
    // other: the dispatcher sees `closed`, or Close sees the delivery.
    bool BeginDelivery() {
        delivering_.store(true);
        if (closed.load()) {
            EndDelivery();
            return false;
        }
        deliveryOpen = true;
        return true;
    }
    void EndDelivery() {
        deliveryOpen = false;
        delivering_.store(false);
        if (closeWaiting_.load()) {
            std::lock_guard<std::mutex> hold(waitLock_);
            deliveryEnded_.notify_all();
        }
    }
    // Any thread, holding no lock a callback may need (the registry's):
    // whatever still waits is dropped undelivered, and no delivery starts
    // afterwards; with `onDispatcher` false it also waits for the one under
    // way.
    void Close(bool onDispatcher);

    // The device's address and port as the status callback reports them,
    // kept here so that delivering a notification needs no lock of the
    // registry (which the host's threads take for every SendLIM).
    void SetPeer(const char address[16], int32_t port);
    void Peer(char address[16], int32_t* port) const;

    const int32_t deviceId;
    LIM_FIFO frames;
    DispatchQueue* const dispatch;
    const std::shared_ptr<DeviceStats> stats;
    // In the dispatcher's ready list or round.
    std::atomic<bool> scheduled{false};
    // The device was closed: whatever still waits is dropped undelivered.
    std::atomic<bool> closed{false};

    uint8_t* taken[kTakeBatch] = {};
    bool takenKept[kTakeBatch] = {};
    uint32_t takenCount = 0;
    uint32_t takenNext = 0;
    // Between BeginDelivery and EndDelivery.
    bool deliveryOpen = false;

private:
    std::atomic<bool> delivering_{false};
    std::atomic<bool> closeWaiting_{false};
    std::mutex waitLock_;
    std::condition_variable deliveryEnded_;
    mutable std::mutex peerLock_;
    char address_[16] = {};
    int32_t port_ = 0;
};
