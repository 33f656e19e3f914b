#include "core/IoPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/FaultPoint.h"
#include "platform/platform.h"

namespace {

// Events taken from the poller per wait.
constexpr int kEventsPerWait = 256;
// The longest wait of a thread with nothing due: a guard, nothing waits for it.
constexpr int kLongestWaitMs = 60000;
// A thread that has no wake event looks at its ready list this often.
constexpr int kWithoutWakeMs = 20;
// A step abandoned for want of memory is tried again after this long.
constexpr int kRetryAfterNoMemoryMs = 20;

} // namespace

class IoThread {
public:
    IoThread() = default;
    ~IoThread() { Finish(); }

    bool Start();
    void Finish();
    // False, nothing changed, when the tables cannot take the worker.
    bool Add(PoolEntry* entry);
    void WaitGone(PoolEntry* entry);
    void Wake(PoolEntry* entry);

    plat::Poller* poller = nullptr;
    plat::WakeEvent* wake = nullptr;
    std::atomic<size_t> workers{0};

private:
    struct Entry {
        PoolEntry* entry = nullptr;
        uint32_t generation = 0;
    };

    void Run();
    // Under lock_: the worker at `index` goes on the ready list unless it is
    // on it already.
    void EnqueueLocked(uint32_t index);
    void DropTimerLocked(PoolEntry* entry);

    std::mutex lock_;
    std::condition_variable gone_;
    std::vector<Entry> table_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> ready_;
    // Due time on the steady clock, index in the table.
    std::set<std::pair<int64_t, uint32_t>> timers_;
    std::thread thread_;
    bool quit_ = false;
    bool running_ = false;
};

bool IoThread::Start() {
    if (running_) {
        return true;
    }
    wake = plat::CreateWakeEvent();
    poller = plat::CreatePoller(wake);
    if (poller == nullptr) {
        plat::DestroyWakeEvent(wake);
        wake = nullptr;
        return false;
    }
    try {
        if (plat::FaultHit(plat::FaultSite::ThreadCreate)) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        quit_ = false;
        thread_ = std::thread(&IoThread::Run, this);
    } catch (const std::system_error&) {
        plat::DestroyPoller(poller);
        poller = nullptr;
        plat::DestroyWakeEvent(wake);
        wake = nullptr;
        return false;
    }
    running_ = true;
    return true;
}

void IoThread::Finish() {
    if (!running_) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    plat::RaiseWakeEvent(wake);
    thread_.join();
    plat::DestroyPoller(poller);
    poller = nullptr;
    plat::DestroyWakeEvent(wake);
    wake = nullptr;
    running_ = false;
}

bool IoThread::Add(PoolEntry* entry) {
    uint32_t index = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (free_.empty()) {
            // Every list that later holds the worker's index gets its room
            // now, where a refusal can still make the open say false: the
            // thread itself then never needs memory to step its workers.
            try {
                if (plat::FaultHit(plat::FaultSite::IoThreadTable)) {
                    throw std::bad_alloc();
                }
                const size_t most = table_.size() + 1;
                table_.reserve(most);
                free_.reserve(most);
                // An index may wait twice (once for its old worker, once for
                // the new one that took its place), and a round's entries
                // stay until it ends, with those of the next behind them.
                ready_.reserve(4 * most);
            } catch (const std::bad_alloc&) {
                return false;
            }
            index = static_cast<uint32_t>(table_.size());
            table_.emplace_back();
        } else {
            index = free_.back();
            free_.pop_back();
        }
        Entry& e = table_[index];
        e.entry = entry;
        e.generation = (e.generation + 1) & 0xffffffu;
        entry->index_ = index;
        entry->generation_ = e.generation;
        entry->timerDue_ = 0;
        entry->ready_ = 0;
        entry->queued_.store(false);
        entry->thread_.store(this);
        entry->attached_.store(true);
        EnqueueLocked(index);
    }
    plat::RaiseWakeEvent(wake);
    return true;
}

void IoThread::WaitGone(PoolEntry* entry) {
    // Always through the lock: the end is published under it, so the thread
    // has let go of the worker by the time this returns.
    std::unique_lock<std::mutex> hold(lock_);
    gone_.wait(hold, [&] { return !entry->attached_.load(); });
}

void IoThread::EnqueueLocked(uint32_t index) {
    PoolEntry* entry = table_[index].entry;
    if (entry != nullptr && !entry->queued_.exchange(true)) {
        ready_.push_back(index);
    }
}

void IoThread::DropTimerLocked(PoolEntry* entry) {
    if (entry->timerDue_ != 0) {
        timers_.erase({entry->timerDue_, entry->index_});
        entry->timerDue_ = 0;
    }
}

void IoThread::Wake(PoolEntry* entry) {
    // Once queued, a worker is stepped after this raise: only the thread
    // needs waking then, and its event costs no system call while raised.
    if (!entry->queued_.load()) {
        std::lock_guard<std::mutex> hold(lock_);
        if (entry->thread_.load() == this && entry->index_ < table_.size() &&
            table_[entry->index_].entry == entry) {
            EnqueueLocked(entry->index_);
        }
    }
    plat::RaiseWakeEvent(wake);
}

void IoThread::Run() {
    plat::PollerEvent events[kEventsPerWait];
    for (;;) {
        int timeout = 0;
        size_t round = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (quit_) {
                return;
            }
            if (ready_.empty()) {
                timeout = kLongestWaitMs;
                if (!timers_.empty()) {
                    const int64_t left = timers_.begin()->first - plat::SteadyMs();
                    timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, timeout));
                }
                if (wake == nullptr && timeout > kWithoutWakeMs) {
                    timeout = kWithoutWakeMs;
                }
            }
        }
        const int n = plat::PollerWait(poller, events, kEventsPerWait, timeout);
        const int64_t now = plat::SteadyMs();
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (int i = 0; i < n; ++i) {
                const uint32_t index = static_cast<uint32_t>(events[i].token >> 32);
                const uint32_t generation = static_cast<uint32_t>(events[i].token >> 8) & 0xffffffu;
                if (index >= table_.size() || table_[index].entry == nullptr ||
                    table_[index].generation != generation) {
                    continue;
                }
                const unsigned watch = static_cast<unsigned>(events[i].token & 0xffu);
                if (watch < static_cast<unsigned>(PoolEntry::kMostWatches)) {
                    table_[index].entry->ready_ |= (events[i].readable ? 1u << (2 * watch) : 0u) |
                                                   (events[i].writable ? 2u << (2 * watch) : 0u);
                }
                EnqueueLocked(index);
            }
            while (!timers_.empty() && timers_.begin()->first <= now) {
                const uint32_t index = timers_.begin()->second;
                timers_.erase(timers_.begin());
                table_[index].entry->timerDue_ = 0;
                EnqueueLocked(index);
            }
            round = ready_.size();
        }
        // The workers that were ready when the round began; those that
        // become ready during it wait behind them for the next round, after
        // a look at the poller. Read under the lock, which Add holds while
        // it makes the lists larger.
        for (size_t next = 0; next < round; ++next) {
            PoolEntry* entry = nullptr;
            uint32_t index = 0;
            uint32_t ready = 0;
            {
                std::lock_guard<std::mutex> hold(lock_);
                index = ready_[next];
                entry = table_[index].entry;
                if (entry == nullptr) {
                    continue;
                }
                DropTimerLocked(entry);
                ready = entry->ready_;
                entry->ready_ = 0;
            }
            // Cleared before the step: a wake that comes during it queues
            // the worker again, so nothing it brings waits for a time-out.
            entry->queued_.store(false);
            int waitMs = 0;
            bool alive = true;
            try {
                alive = entry->stepCall_(entry->worker_, ready, &waitMs);
            } catch (const std::bad_alloc&) {
                // Memory ran out in the middle of the step: what it had in
                // hand is lost, and the worker steps again after a period.
                waitMs = kRetryAfterNoMemoryMs;
            }
            const int64_t after = plat::SteadyMs();
            std::lock_guard<std::mutex> hold(lock_);
            if (!alive) {
                DropTimerLocked(entry);
                table_[index].entry = nullptr;
                free_.push_back(index);
                --workers;
                (void)plat::FaultHit(plat::FaultSite::WorkerEnd);
                // The thread's last touch of the worker, under the lock that
                // WaitGone takes: once the owner sees it, the worker may go.
                entry->attached_.store(false);
                gone_.notify_all();
            } else if (waitMs <= 0) {
                EnqueueLocked(index);
            } else if (!entry->queued_.load()) {
                try {
                    timers_.insert({after + waitMs, index});
                    entry->timerDue_ = after + waitMs;
                } catch (const std::bad_alloc&) {
                    // No room for the timer: stepped again at once instead.
                    EnqueueLocked(index);
                }
            }
        }
        std::lock_guard<std::mutex> hold(lock_);
        ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(round));
    }
}

int IoPool::DefaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::min<unsigned>(kMaxThreads, std::max(2u, cores)));
}

IoPool::IoPool(int threads) {
    const int n = std::max(1, std::min(threads, kMaxThreads));
    for (int i = 0; i < n; ++i) {
        threads_.emplace_back(new IoThread());
    }
}

IoPool::~IoPool() {
    for (auto& t : threads_) {
        t->Finish();
    }
}

bool IoPool::Attach(PoolEntry* entry) {
    IoThread* chosen = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& t : threads_) {
            if (chosen == nullptr || t->workers < chosen->workers) {
                chosen = t.get();
            }
        }
        if (!chosen->Start()) {
            return false;
        }
        ++chosen->workers;
        // The workers look at their due ticks in kSpreadSlots moments of the
        // first half of the second, taken in turn: spread enough that a
        // restart of thousands never wakes them all in one millisecond,
        // together enough that one wake of a thread serves many of them.
        static constexpr unsigned kSpreadSlots = 10;
        static constexpr unsigned kSlotStride = 3; // coprime to the slots
        spreadNext_ = (spreadNext_ + kSlotStride) % kSpreadSlots;
        entry->spreadMs_ = static_cast<int>(spreadNext_ * (kSpreadMs / kSpreadSlots));
    }
    if (!chosen->Add(entry)) {
        --chosen->workers;
        return false;
    }
    return true;
}

void IoPool::WaitDetached(PoolEntry* entry) {
    // Only the owner clears thread_, here: the I/O thread never does, so
    // seeing it set can only mean that the hand-off is still to be waited for.
    IoThread* t = entry->thread_.load();
    if (t == nullptr) {
        return;
    }
    t->WaitGone(entry);
    entry->thread_.store(nullptr);
}

plat::Poller* IoPoolPoller(const PoolEntry& entry) {
    IoThread* thread = entry.thread_.load();
    return thread != nullptr ? thread->poller : nullptr;
}

bool IoPoolCanWake(const PoolEntry& entry) {
    IoThread* thread = entry.thread_.load();
    return thread != nullptr && thread->wake != nullptr;
}

void IoPoolWake(PoolEntry* entry) {
    IoThread* thread = entry->thread_.load();
    if (thread != nullptr) {
        thread->Wake(entry);
    }
}

uint64_t IoPoolWatchToken(const PoolEntry& entry, int watch) {
    return (static_cast<uint64_t>(entry.index_) << 32) |
           (static_cast<uint64_t>(entry.generation_ & 0xffffffu) << 8) |
           static_cast<uint64_t>(watch & 0xff);
}
