// CDP: the periodic worker that every active object of the system is.
//
// A CDP owns one thread and one inbox. The thread calls OnThreadStart once,
// then loops: Step, then a wait for work (or the fixed-rate schedule when
// period <= 0). The base Step advances the seconds tick and hands the frames
// that were in the inbox when it began to HandleMessage.
//
// Waiting. The worker never sleeps a fixed time: it waits on a wake event
// that every push into its inbox and every stop request raises, and a
// derived class may add sockets to the wait (WaitForWork, WaitEvents). When
// nothing comes, the wait ends after IdleWaitMs (the period, unless a
// derived class knows that nothing falls due earlier), so the periodic duties
// keep their timing and an idle worker costs next to nothing.
//
// The seconds tick counts the wall-clock seconds that have passed, also
// across a wait that spans several of them; so that a clock that is set
// forward does not count as time gone by, one update never adds more seconds
// than the steady clock has seen pass (plus the one just begun).
//
// Thread contract. Two threads meet in a worker: the worker thread (Run,
// OnThreadStart, Step, HandleMessage, IsInboxEmpty, WaitForWork) and the
// owner's thread (constructor, Start, RequestStop, Stop, destructor). Any
// other thread may only push into the inbox (Inbox().Push), which is locked,
// and call Wake. Stop and the destructor must never run on the worker thread
// itself: they wait for it.
//
// Ownership. The worker owns its inbox, every frame in it and its wake event.
// HandleMessage returning true makes the worker delete the frame; false means
// the handler kept it or passed it on. `parent` is never owned.
//
// Destruction contract. The worker calls virtual operations of the most-derived
// class, so it must have stopped before any destructor tears that class down.
// Therefore the destructor of every class that can be the most-derived one
// calls Stop() first (or after the teardown its own contract puts before the
// stop, while its members stay usable). ~CDP does not hide a missed stop: it
// prints a message, so that the mistake shows in the first test that makes
// it, and stops the worker itself instead of ending the host.
//
// Memory. A step that runs out of memory where it cannot turn that into a
// value (a container of the library that must grow) is abandoned where it
// stood; the worker steps again after a period.
//
// Pooled workers. A worker made with an IoPool owns no thread and no wake
// descriptor: Start attaches it to one of the pool's I/O threads, which steps
// it exactly as its own thread would (OnThreadStart, then Step and the wait
// that PrepareWait describes, over and over) and ends it the same way; Stop
// waits for that end. Its wake event relays to the I/O thread. The worker
// thread of the contract above is then its I/O thread while it steps the
// worker, and IsWorkerThread is true there only during the worker's steps.
// A pooled worker looks at a due tick a little after the wall-clock second
// begins (at most IoPool::kSpreadMs), each worker at its own moment, so that
// thousands of links do not all step in the same millisecond.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/IoPool.h"
#include "core/LIM_FIFO.h"
#include "platform/platform.h"

class CDP {
public:
    // The inbox is bounded mainly by bytes: a count would be too small for
    // one read's burst of small frames, and too large for big ones.
    static constexpr uint32_t kInboxCapacity = 1u << 20;
    // The largest frame a host may hand over; the byte bound is what such a
    // frame costs, so that it fits alone.
    static constexpr uint32_t kMaxFrameBytes = 64u << 20;
    static constexpr uint64_t kInboxByteCapacity =
        uint64_t{kMaxFrameBytes} + LIM_FIFO::kFrameOverhead;
    static constexpr int32_t kInterval = 100;
    // Frames the inbox pass takes out under one holding of the inbox's lock.
    static constexpr uint32_t kInboxBatch = 64;

    using ClockFn = plat::WallTime (*)();

    // With a pool the worker is stepped by the pool's threads (the pool must
    // outlive it); without, it has a thread of its own.
    CDP(uint16_t workerId, CDP* parent, int32_t period, IoPool* pool = nullptr);
    virtual ~CDP();

    CDP(const CDP&) = delete;
    CDP& operator=(const CDP&) = delete;

    // Starts the worker thread; true and nothing else when it already runs.
    virtual bool Start();
    // Asks the worker to finish once its inbox is empty and waits until its
    // thread has ended. Always true.
    virtual bool Stop();
    virtual bool HandleMessage(uint8_t* frame);
    virtual bool OnThreadStart();
    virtual void Step();
    virtual int Run();
    virtual bool IsInboxEmpty();

    static void ThreadEntry(CDP* worker);

    // Asks the worker to finish once its inbox is empty and returns at once;
    // Stop then only waits. Owner's thread.
    void RequestStop();
    // Ends the worker's current or next wait, so that it steps again. Any
    // thread.
    void Wake() { plat::RaiseWakeEvent(wakeEvent_); }

    LIM_FIFO& Inbox() { return *inbox_; }
    bool IsRunning() const { return !Stopped(); }
    // True when the caller runs on this worker's own thread: Stop and the
    // destructor must never be called there, and exports that would do so
    // use this to refuse.
    bool IsWorkerThread() const { return std::this_thread::get_id() == workerThreadId_.load(); }
    uint32_t Tick() const { return tick_; }
    uint16_t WorkerId() const { return workerId_.load(); }
    CDP* Parent() const { return parent_; }
    bool IsPooled() const { return pool_ != nullptr; }

    // Replaces the wall clock used by the tick and the fixed-rate schedule
    // (for tests). Call before Start.
    void SetClock(ClockFn clock);

protected:
    void SetWorkerId(uint16_t id) { workerId_.store(id); }
    // The event that ends this worker's wait (nullptr when it has none).
    plat::WakeEvent* WakeEventHandle() const { return wakeEvent_; }
    void UpdateTick();
    // As UpdateTick; without lookAtSteadyClock the steady clock is read only
    // when the wall-clock second has changed (a clock set back is then seen
    // at the next full update, at the start of a step).
    void UpdateTick(bool lookAtSteadyClock);
    bool StopRequested() const { return stopRequest_.load(); }
    int32_t Period() const { return period_; }

    // Waits for the next step: PrepareWait, WaitEvents on what it asked
    // for, then AfterWait. A pooled worker never calls it: its I/O thread
    // waits for it.
    virtual void WaitForWork();
    // What the next wait is to watch (at most kMaxWaitSockets sockets into
    // `sockets`, their number into *count) and its time-out in ms. The base
    // watches no socket and waits IdleWaitMs, or not at all when the inbox
    // holds frames or a stop is asked for.
    virtual int PrepareWait(plat::WaitSocket* sockets, int* count);
    // What the wait found, with the list PrepareWait filled.
    virtual void AfterWait(const plat::WaitSocket* sockets, int count);
    // The last thing a pooled worker does on its I/O thread, once its stop
    // has come: what it can let go of there (its sockets) goes in parallel
    // with the other workers' ends instead of one after another on the
    // owner's thread. The base does nothing.
    virtual void OnPooledEnd();
    // A socket that a pooled wait may watch is about to be closed. Any thread
    // that may touch the worker's sockets.
    void ForgetSocket(plat::SocketHandle socket);
    // For a PrepareWait that must hand its sockets to the poller under the
    // same lock under which it looked at them (a pooled worker; a no-op for
    // one with its own thread).
    void CommitWatches(const plat::WaitSocket* sockets, int count);
    // How long an idle wait may last, in ms; the base takes the period.
    virtual int IdleWaitMs();
    // How many frames the inbox pass may still take now; 0 holds the rest
    // back in the inbox (until the next step). The base takes every frame.
    virtual uint32_t InboxPassRoom();
    // How many bytes of frames the inbox pass may still take now; the frame
    // that crosses the figure is the last one taken. The base: no bound.
    virtual int64_t InboxPassBytes();
    // Hands the frames waiting in the inbox to HandleMessage, as the base
    // Step does after its tick update.
    void InboxPass();
    // Waits on the wake event and the given sockets, at most timeoutMs.
    void WaitEvents(plat::WaitSocket* sockets, int count, int timeoutMs);
    // Milliseconds until just after the wall clock's next whole second.
    int MsToNextSecond();
    // Milliseconds until just after the wall-clock second at which the tick
    // reaches `due` (at least until the next second; at most a minute).
    int MsUntilTick(uint32_t due);

private:
    // One pooled step: the wait's findings, the end check, Step, and the
    // next wait's watches. False once the worker has ended. I/O thread.
    bool PoolStep(uint32_t ready, int* timeoutMs);
    static bool PoolStepCall(void* worker, uint32_t ready, int* timeoutMs);
    // No thread runs the worker: a pooled one is not attached, one with a
    // thread of its own has set `stopped`.
    bool Stopped() const { return pool_ != nullptr ? !poolEntry_.Attached() : stopped_.load(); }
    // Brings the poller's watches in line with the wait just prepared.
    void UpdateWatches(const plat::WaitSocket* sockets, int count);
    void ForgetAllSockets();
    static void RelayWake(void* self);

    struct Watch {
        plat::SocketHandle socket;
        bool read;
        bool write;
    };
    IoPool* const pool_;
    PoolEntry poolEntry_;
    bool threadStarted_;
    bool watchesCommitted_;
    // Guards the watches and the wait list, which the worker's step and an
    // owner that closes sockets both touch.
    std::mutex watchLock_;
    plat::WaitSocket pooledWaits_[plat::kMaxWaitSockets];
    Watch watches_[plat::kMaxWaitSockets];
    int pooledCount_;

    std::atomic<bool> stopRequest_;
    // A worker with a thread of its own; a pooled one asks its record.
    std::atomic<bool> stopped_;
    int32_t period_;
    int32_t interval_;
    plat::WallTime schedule_;
    // Written by the owner (Reconfigure) while the worker reads it.
    std::atomic<uint16_t> workerId_;
    CDP* parent_;
    std::unique_ptr<LIM_FIFO> inbox_;
    uint32_t tick_;
    std::thread threadHandle_;
    // Set by the thread itself, so it is right even before Start returns.
    std::atomic<std::thread::id> workerThreadId_;
    uint32_t lastSecond_;
    bool lastSecondSet_;
    // When lastSecond was taken, on the steady clock, in ms.
    int64_t lastSecondSteadyMs_;
    ClockFn clock_;
    plat::WakeEvent* wakeEvent_;

    void FixedRatePause();
};
