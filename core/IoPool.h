// IoPool: a few I/O threads that step every pooled worker.
//
// A pooled CDP owns no thread. It tells, after each step, which sockets it
// waits on and how long it may wait at most (the same WaitSocket list and
// time-out as a worker with a thread of its own would wait on); its I/O
// thread turns that into watches of one poller and one entry in one timer
// wheel, and steps the worker again when a socket is ready, the time is up or
// the worker is woken. A wake (an inbox push, a room raise, a stop request)
// puts the worker on its thread's ready list and raises the thread's one wake
// event, so a worker needs no descriptor of its own for its wake.
//
// Threads. Each worker stays on the thread it was attached to; a thread steps
// its workers one after another, so one worker's steps never overlap. A thread
// is started when the first worker comes to it and runs until the pool goes.
//
// Workers. The pool knows a worker only by its PoolEntry: a record of the
// pool's own that the worker embeds (its thread, its place in the thread's
// table, its due time and its queued flag, all written by the pool) with one
// step call. The worker reads the record only through the functions below.
//
// Thread contract. Attach and WaitDetached run on owners' threads (never on
// an I/O thread); Wake on any thread. The pool must outlive every worker
// attached to it, and every worker must have been detached before the pool
// is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class IoThread;
namespace plat {
struct Poller;
}

// The pool's record of one worker, embedded in the worker. The pool writes
// it; the worker reads it only through the accessors and functions here.
class PoolEntry {
public:
    // Watches whose readiness a step can be told.
    static constexpr int kMostWatches = 16;

    // One step of `worker` on its I/O thread. `ready` tells which of the
    // watches that its last step asked for (IoPoolWatchToken) were found
    // ready since: bit 2i readable, bit 2i+1 writable, for watch i. Into
    // *waitMs goes the longest wait before the next step (0 or less: step
    // again at once). False once the worker has ended: it is not stepped
    // again, and its owner may destroy it when WaitDetached has returned.
    using StepCall = bool (*)(void* worker, uint32_t ready, int* waitMs);

    PoolEntry(StepCall stepCall, void* worker) : stepCall_(stepCall), worker_(worker) {}
    PoolEntry(const PoolEntry&) = delete;
    PoolEntry& operator=(const PoolEntry&) = delete;

    // Attached, and not yet handed back by its thread.
    bool Attached() const { return attached_.load(); }
    // Its thread's moment after the whole second, in ms (0 when unpooled).
    int SpreadMs() const { return spreadMs_; }

private:
    friend class IoPool;
    friend class IoThread;
    friend plat::Poller* IoPoolPoller(const PoolEntry& entry);
    friend bool IoPoolCanWake(const PoolEntry& entry);
    friend void IoPoolWake(PoolEntry* entry);
    friend uint64_t IoPoolWatchToken(const PoolEntry& entry, int watch);

    const StepCall stepCall_;
    void* const worker_;
    // Set by Attach; cleared only by the owner, once the thread has let go
    // of the ended worker (WaitDetached); read by any waker.
    std::atomic<IoThread*> thread_{nullptr};
    // From Attach until the thread's last touch of the worker, which clears
    // it under the thread's lock.
    std::atomic<bool> attached_{false};
    // On the ready list of its thread (or about to be stepped).
    std::atomic<bool> queued_{false};
    // The rest under the thread's lock.
    uint32_t index_ = 0;
    uint32_t generation_ = 0;
    // Its entry in the thread's timer wheel (due 0: none): when it is due,
    // and its neighbours in the wheel's slot, by table index.
    int64_t timerDue_ = 0;
    uint32_t timerNext_ = 0;
    uint32_t timerPrev_ = 0;
    // Watches found ready since the last step (see StepCall).
    uint32_t ready_ = 0;
    int spreadMs_ = 0;
};

class IoPool {
public:
    // At most this many I/O threads, whatever the machine.
    static constexpr int kMaxThreads = 4;
    // Pooled workers look at a due tick within this many ms after the whole
    // second, each at its own moment (PoolSpreadMs).
    static constexpr int kSpreadMs = 500;
    // What the machine suggests: a thread per core, two at least (so that a
    // worker in a long step never holds every other link), kMaxThreads at
    // most.
    static int DefaultThreads();

    explicit IoPool(int threads = DefaultThreads());
    ~IoPool();

    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Gives the worker to the thread with the fewest workers (starting that
    // thread when it has not run yet) and steps it soon. False when the thread
    // or its poller cannot be made, or its tables cannot take one more
    // worker; nothing is left behind then.
    bool Attach(PoolEntry* entry);
    // Waits until the worker has been stepped to its end (its stop was asked
    // for) and its thread has let go of it, so that the owner may destroy it:
    // at most for a step under way, and the steps its stop still needs.
    // Owner's thread; at once for a worker that is not attached.
    void WaitDetached(PoolEntry* entry);

    int Threads() const { return static_cast<int>(threads_.size()); }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<IoThread>> threads_;
    unsigned spreadNext_ = 0;
};

// For the pooled worker: its thread's poller (nullptr when not attached),
// whether its thread has a wake event, a wake of the worker (no-op when not
// attached), and the poller token of its watch number `watch`.
plat::Poller* IoPoolPoller(const PoolEntry& entry);
bool IoPoolCanWake(const PoolEntry& entry);
void IoPoolWake(PoolEntry* entry);
uint64_t IoPoolWatchToken(const PoolEntry& entry, int watch);
