#include "core/CDP.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "core/LimFrame.h"
#include "platform/FaultPoint.h"

static_assert(plat::kMaxWaitSockets <= PoolEntry::kMostWatches,
              "the pool tells the readiness of every watch");

CDP::CDP(uint16_t workerId, CDP* parent, int32_t period, IoPool* pool)
    : pool_(pool),
      poolEntry_(&CDP::PoolStepCall, this),
      threadStarted_(false),
      watchesCommitted_(false),
      pooledWaits_{},
      watches_{},
      pooledCount_(0),
      stopRequest_(false),
      stopped_(true),
      period_(period),
      interval_(kInterval),
      schedule_(plat::Now()),
      workerId_(workerId),
      parent_(parent),
      inbox_(new LIM_FIFO(kInboxCapacity, kInboxByteCapacity)),
      tick_(0),
      workerThreadId_(std::thread::id()),
      lastSecond_(0),
      lastSecondSet_(false),
      lastSecondSteadyMs_(0),
      clock_(&plat::Now),
      wakeEvent_(pool != nullptr ? plat::CreateRelayEvent(&CDP::RelayWake, this)
                                 : plat::CreateWakeEvent()) {
    for (Watch& w : watches_) {
        w = Watch{plat::kNoSocket, false, false};
    }
    inbox_->SetWakeEvent(wakeEvent_);
}

CDP::~CDP() {
    if ((threadHandle_.joinable() || pool_ != nullptr) && !Stopped()) {
        // A derived class missed its stop (a fault of the library, never of
        // the host): the message shows it, and the worker, which now sees
        // only this base, is stopped here rather than the host ended.
        std::fputs("CDP: worker destroyed while its thread runs\r\n", stderr);
        CDP::Stop();
    }
    if (pool_ != nullptr) {
        // Ended after a RequestStop that no Stop followed: its I/O thread
        // may still be handing it back.
        pool_->WaitDetached(&poolEntry_);
    }
    if (threadHandle_.joinable()) {
        threadHandle_.join();
    }
    inbox_->SetWakeEvent(nullptr);
    plat::DestroyWakeEvent(wakeEvent_);
}

void CDP::SetClock(ClockFn clock) {
    clock_ = clock;
    schedule_ = clock_();
}

bool CDP::Start() {
    if (!Stopped()) {
        return true;
    }
    if (pool_ != nullptr) {
        pool_->WaitDetached(&poolEntry_);
        threadStarted_ = false;
        return pool_->Attach(&poolEntry_);
    }
    if (threadHandle_.joinable()) {
        threadHandle_.join();
    }
    stopped_.store(false);
    try {
        if (plat::FaultHit(plat::FaultSite::ThreadCreate)) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        threadHandle_ = std::thread(&CDP::ThreadEntry, this);
    } catch (const std::system_error&) {
        stopped_.store(true);
        return false;
    }
    return true;
}

void CDP::RequestStop() {
    if (Stopped()) {
        return;
    }
    stopRequest_.store(true);
    Wake();
}

bool CDP::Stop() {
    if (!Stopped()) {
        RequestStop();
    }
    if (pool_ != nullptr) {
        pool_->WaitDetached(&poolEntry_);
        stopRequest_.store(false);
        return true;
    }
    // The thread ends once its inbox is empty; joining returns as soon as it
    // has (and at once when an earlier RequestStop already let it end).
    if (threadHandle_.joinable()) {
        threadHandle_.join();
    }
    stopRequest_.store(false);
    return true;
}

bool CDP::HandleMessage(uint8_t*) {
    return true;
}

bool CDP::OnThreadStart() {
    return true;
}

void CDP::UpdateTick() {
    UpdateTick(true);
}

void CDP::UpdateTick(bool lookAtSteadyClock) {
    const uint32_t second = static_cast<uint32_t>(clock_().seconds);
    if (lastSecondSet_ && second == lastSecond_ && !lookAtSteadyClock) {
        // The common case between frames of one pass: nothing to count.
        return;
    }
    const int64_t steady = plat::SteadyMs();
    if (!lastSecondSet_) {
        tick_ += 1;
        lastSecond_ = second;
        lastSecondSet_ = true;
        lastSecondSteadyMs_ = steady;
        return;
    }
    // The steady clock says how many seconds really passed since the last
    // count; the wall clock only places the count on its second boundaries.
    // A clock set back or forward during a long wait thus neither loses nor
    // invents seconds.
    const int64_t passedMs = steady - lastSecondSteadyMs_;
    const uint32_t least = static_cast<uint32_t>(passedMs / 1000);
    const uint32_t most = least + 1;
    const uint32_t wall = second - lastSecond_;
    uint32_t add;
    if (wall == 0) {
        // Same wall second: nothing to count, unless the clock was set back
        // by at least the time that passed.
        add = least;
    } else if (wall >= 0x80000000u || wall < least) {
        add = least > 1 ? least : 1;
    } else {
        add = wall < most ? wall : most;
    }
    if (add == 0) {
        return;
    }
    tick_ += add;
    lastSecond_ = second;
    // Whole seconds counted from the steady reading keep their fraction, so
    // that counting in the same wall second never counts it twice.
    lastSecondSteadyMs_ =
        wall == 0 ? lastSecondSteadyMs_ + 1000 * static_cast<int64_t>(add) : steady;
}

void CDP::Step() {
    UpdateTick();
    InboxPass();
}

void CDP::InboxPass() {
    // Only what was there when the pass began: a producer that keeps pushing
    // must not keep the rest of the step from running.
    uint32_t left = inbox_->Count();
    uint8_t* batch[kInboxBatch];
    while (left > 0) {
        uint32_t most = left < kInboxBatch ? left : kInboxBatch;
        const uint32_t room = InboxPassRoom();
        if (room < most) {
            most = room;
        }
        int64_t bytes = InboxPassBytes();
        if (most == 0 || bytes <= 0) {
            break;
        }
        const uint32_t n = inbox_->PopBatchWithin(batch, most, &bytes);
        if (n == 0) {
            break;
        }
        left = n < left ? left - n : 0;
        for (uint32_t i = 0; i < n; ++i) {
            UpdateTick(false);
            if (HandleMessage(batch[i])) {
                lim::DeleteFrame(batch[i]);
            }
        }
    }
}

uint32_t CDP::InboxPassRoom() {
    return kInboxBatch;
}

int64_t CDP::InboxPassBytes() {
    return INT64_MAX;
}

int CDP::IdleWaitMs() {
    return period_;
}

int CDP::PrepareWait(plat::WaitSocket*, int* count) {
    *count = 0;
    const bool work = !IsInboxEmpty() && InboxPassRoom() > 0;
    return work || stopRequest_.load() ? 0 : IdleWaitMs();
}

void CDP::AfterWait(const plat::WaitSocket*, int) {}

void CDP::OnPooledEnd() {}

void CDP::WaitForWork() {
    plat::WaitSocket sockets[plat::kMaxWaitSockets];
    int count = 0;
    const int timeoutMs = PrepareWait(sockets, &count);
    WaitEvents(sockets, count, timeoutMs);
    AfterWait(sockets, count);
}

bool CDP::PoolStepCall(void* worker, uint32_t ready, int* timeoutMs) {
    return static_cast<CDP*>(worker)->PoolStep(ready, timeoutMs);
}

bool CDP::PoolStep(uint32_t ready, int* timeoutMs) {
    workerThreadId_.store(std::this_thread::get_id());
    if (!threadStarted_) {
        threadStarted_ = true;
        OnThreadStart();
    } else {
        plat::WaitSocket found[plat::kMaxWaitSockets];
        int count = 0;
        {
            std::lock_guard<std::mutex> hold(watchLock_);
            count = pooledCount_;
            for (int i = 0; i < count; ++i) {
                found[i] = pooledWaits_[i];
                found[i].readable = (ready >> (2 * i) & 1u) != 0;
                found[i].writable = (ready >> (2 * i) & 2u) != 0;
            }
        }
        AfterWait(found, count);
    }
    if (stopRequest_.load() && IsInboxEmpty()) {
        ForgetAllSockets();
        OnPooledEnd();
        workerThreadId_.store(std::thread::id());
        return false;
    }
    Step();
    plat::WaitSocket sockets[plat::kMaxWaitSockets];
    int count = 0;
    watchesCommitted_ = false;
    int timeout = PrepareWait(sockets, &count);
    if (!watchesCommitted_) {
        CommitWatches(sockets, count);
    }
    if ((wakeEvent_ == nullptr || !IoPoolCanWake(poolEntry_)) && timeout > period_) {
        // Without a wake nothing could end a long wait early.
        timeout = period_;
    }
    workerThreadId_.store(std::thread::id());
    *timeoutMs = timeout;
    return true;
}

void CDP::CommitWatches(const plat::WaitSocket* sockets, int count) {
    if (pool_ == nullptr || !IsWorkerThread()) {
        return;
    }
    watchesCommitted_ = true;
    UpdateWatches(sockets, count);
}

void CDP::UpdateWatches(const plat::WaitSocket* sockets, int count) {
    plat::Poller* poller = IoPoolPoller(poolEntry_);
    std::lock_guard<std::mutex> hold(watchLock_);
    for (int i = 0; i < plat::kMaxWaitSockets; ++i) {
        const bool read = i < count && sockets[i].wantRead;
        const bool write = i < count && sockets[i].wantWrite;
        const plat::SocketHandle wanted =
            i < count && (read || write) ? sockets[i].socket : plat::kNoSocket;
        Watch& w = watches_[i];
        if (w.socket != plat::kNoSocket && w.socket != wanted) {
            plat::PollerForget(poller, w.socket);
            w.socket = plat::kNoSocket;
        }
        if (wanted != plat::kNoSocket &&
            (w.socket != wanted || w.read != read || w.write != write)) {
            if (plat::PollerWatch(poller, wanted, IoPoolWatchToken(poolEntry_, i), read, write)) {
                w = Watch{wanted, read, write};
            } else {
                w.socket = plat::kNoSocket;
            }
        }
        if (i < count) {
            pooledWaits_[i] = sockets[i];
            pooledWaits_[i].readable = false;
            pooledWaits_[i].writable = false;
        }
    }
    pooledCount_ = count;
}

void CDP::ForgetSocket(plat::SocketHandle socket) {
    if (pool_ == nullptr || socket == plat::kNoSocket) {
        return;
    }
    std::lock_guard<std::mutex> hold(watchLock_);
    plat::Poller* poller = IoPoolPoller(poolEntry_);
    for (Watch& w : watches_) {
        if (w.socket == socket) {
            if (poller != nullptr) {
                plat::PollerForget(poller, socket);
            }
            w.socket = plat::kNoSocket;
        }
    }
}

void CDP::ForgetAllSockets() {
    std::lock_guard<std::mutex> hold(watchLock_);
    plat::Poller* poller = IoPoolPoller(poolEntry_);
    for (Watch& w : watches_) {
        if (w.socket != plat::kNoSocket && poller != nullptr) {
            plat::PollerForget(poller, w.socket);
        }
        w.socket = plat::kNoSocket;
    }
    pooledCount_ = 0;
}

void CDP::RelayWake(void* self) {
    IoPoolWake(&static_cast<CDP*>(self)->poolEntry_);
}

void CDP::WaitEvents(plat::WaitSocket* sockets, int count, int timeoutMs) {
    if (wakeEvent_ == nullptr && timeoutMs > period_) {
        // Without an event nothing could end a long wait early.
        timeoutMs = period_;
    }
    plat::WaitForEvents(wakeEvent_, sockets, count, timeoutMs);
}

int CDP::MsToNextSecond() {
    return 1001 + poolEntry_.SpreadMs() - clock_().milliseconds;
}

int CDP::MsUntilTick(uint32_t due) {
    const uint32_t ahead = due - tick_;
    if (ahead == 0 || ahead >= 0x80000000u) {
        // Due now or overdue: look again in the next second.
        return MsToNextSecond();
    }
    if (ahead > 60) {
        return 60000;
    }
    return MsToNextSecond() + 1000 * static_cast<int>(ahead - 1);
}

bool CDP::IsInboxEmpty() {
    return inbox_->Count() == 0;
}

void CDP::FixedRatePause() {
    plat::WallTime now = clock_();
    int64_t delay = (schedule_.seconds - now.seconds) * 1000 +
                    (static_cast<int64_t>(schedule_.milliseconds) - now.milliseconds) + interval_;
    if (delay > 0 && delay <= 10000) {
        plat::SleepMs(static_cast<int>(delay));
    } else if (delay > 10000) {
        // The clock was set back: the schedule lies in the future beyond any
        // pause it would take, and advancing it one interval per cycle would
        // never bring it back. Start the schedule again from now.
        schedule_ = now;
    }
    int32_t ms = schedule_.milliseconds + interval_;
    schedule_.seconds += ms / 1000;
    schedule_.milliseconds = static_cast<uint16_t>(ms % 1000);
}

int CDP::Run() {
    workerThreadId_.store(std::this_thread::get_id());
    OnThreadStart();
    while (!stopped_.load()) {
        if (stopRequest_.load() && IsInboxEmpty()) {
            // Before `stopped`: once that is seen the object may be gone.
            workerThreadId_.store(std::thread::id());
            stopped_.store(true);
            break;
        }
        try {
            Step();
            if (period_ > 0) {
                WaitForWork();
            } else {
                FixedRatePause();
            }
        } catch (const std::bad_alloc&) {
            // Memory ran out in the middle of a step: what it had in hand
            // is lost, the worker goes on with the next step.
            plat::SleepMs(period_ > 0 ? period_ : interval_);
        }
    }
    return 1;
}

void CDP::ThreadEntry(CDP* worker) {
    if (worker == nullptr) {
        return;
    }
    worker->Run();
}
