// CDP: the periodic worker that every active object of the system is.
//
// A CDP owns one thread and one inbox. The thread calls OnThreadStart once,
// then loops: Step, then a pause of `period` ms (or the fixed-rate schedule
// when period <= 0). The base Step advances the seconds tick and hands every
// inbox frame to HandleMessage.
//
// Thread contract. Two threads meet in a worker: the worker thread (Run,
// OnThreadStart, Step, HandleMessage, IsInboxEmpty) and the owner's thread
// (constructor, Start, Stop, destructor). Any other thread may only push into
// the inbox (Inbox().Push), which is locked. Stop and the destructor must never
// run on the worker thread itself: they wait for it.
//
// Ownership. The worker owns its inbox and every frame in it. HandleMessage
// returning true makes the worker delete the frame; false means the handler
// kept it or passed it on. `parent` is never owned.
//
// Destruction contract. The worker calls virtual operations of the most-derived
// class, so it must have stopped before any destructor tears that class down.
// Therefore the destructor of every class that can be the most-derived one
// calls Stop() first (or after the teardown its own contract puts before the
// stop, while its members stay usable). ~CDP does not paper over a missed
// stop: destroying a running worker ends the process with a message, so the
// mistake shows in the first test that makes it instead of as a rare race.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/LIM_FIFO.h"
#include "platform/platform.h"

class CDP {
public:
    static constexpr uint32_t kInboxCapacity = 200;
    static constexpr int32_t kInterval = 100;

    using ClockFn = plat::WallTime (*)();

    CDP(uint16_t workerId, CDP* parent, int32_t period);
    virtual ~CDP();

    CDP(const CDP&) = delete;
    CDP& operator=(const CDP&) = delete;

    // Starts the worker thread; true and nothing else when it already runs.
    virtual bool Start();
    // Asks the worker to finish once its inbox is empty and waits for it in
    // one-second sleeps, then one more second. Always true.
    virtual bool Stop();
    virtual bool HandleMessage(uint8_t* frame);
    virtual bool OnThreadStart();
    virtual void Step();
    virtual int Run();
    virtual bool IsInboxEmpty();

    static void ThreadEntry(CDP* worker);

    LIM_FIFO& Inbox() { return *inbox_; }
    bool IsRunning() const { return !stopped_.load(); }
    // True when the caller runs on this worker's own thread: Stop and the
    // destructor must never be called there, and exports that would do so
    // use this to refuse.
    bool IsWorkerThread() const { return std::this_thread::get_id() == workerThreadId_.load(); }
    uint32_t Tick() const { return tick_; }
    uint16_t WorkerId() const { return workerId_.load(); }
    CDP* Parent() const { return parent_; }

    // Replaces the wall clock used by the tick and the fixed-rate schedule
    // (for tests). Call before Start.
    void SetClock(ClockFn clock);

protected:
    void SetWorkerId(uint16_t id) { workerId_.store(id); }
    void UpdateTick();

private:
    std::atomic<bool> stopRequest_;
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
    ClockFn clock_;

    void FixedRatePause();
};
