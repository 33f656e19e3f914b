#include "core/CDP.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/LimFrame.h"
#include "platform/FaultPoint.h"

CDP::CDP(uint16_t workerId, CDP* parent, int32_t period)
    : stopRequest_(false),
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
      wakeEvent_(plat::CreateWakeEvent()) {
    inbox_->SetWakeEvent(wakeEvent_);
}

CDP::~CDP() {
    if (threadHandle_.joinable() && !stopped_.load()) {
        std::fputs("CDP: worker destroyed while its thread runs\r\n", stderr);
        std::abort();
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
    if (!stopped_.load()) {
        return true;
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
    if (stopped_.load()) {
        return;
    }
    stopRequest_.store(true);
    Wake();
}

bool CDP::Stop() {
    if (!stopped_.load()) {
        RequestStop();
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

void CDP::WaitForWork() {
    const bool work = !IsInboxEmpty() && InboxPassRoom() > 0;
    WaitEvents(nullptr, 0, work || stopRequest_.load() ? 0 : IdleWaitMs());
}

void CDP::WaitEvents(plat::WaitSocket* sockets, int count, int timeoutMs) {
    if (wakeEvent_ == nullptr && timeoutMs > period_) {
        // Without an event nothing could end a long wait early.
        timeoutMs = period_;
    }
    plat::WaitForEvents(wakeEvent_, sockets, count, timeoutMs);
}

int CDP::MsToNextSecond() {
    return 1001 - clock_().milliseconds;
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
        Step();
        if (period_ > 0) {
            WaitForWork();
        } else {
            FixedRatePause();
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
