#include "core/IoPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <new>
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
// The timer wheel: one slot a millisecond, over a span longer than any
// duty's wait (a keep-alive's 5 s, the silence checks); a longer wait comes
// round once more per span.
constexpr uint32_t kWheelSlots = 8192;
constexpr uint32_t kWheelMask = kWheelSlots - 1;
constexpr uint32_t kNoIndex = UINT32_MAX;
// A timer that a step would set at most this many ms earlier than the one
// it has keeps the one it has.
constexpr int64_t kTimerSlackMs = 3;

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
    // The timer wheel, under lock_: a worker's due time is linked into the
    // slot of its millisecond, so that setting, moving and firing one costs
    // no allocation and no search, whatever the number of workers.
    void SetTimerLocked(uint32_t index, int64_t due);
    void DropTimerLocked(PoolEntry* entry);
    // Puts every worker that is due by `now` on the ready list.
    void FireTimersLocked(int64_t now);
    // The earliest slot that holds a timer, as a time; false when none does.
    bool NextTimerLocked(int64_t* due) const;

    std::mutex lock_;
    std::condition_variable gone_;
    std::vector<Entry> table_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> ready_;
    // The first worker of each slot (kNoIndex: none), a bit per slot that
    // holds any, how many timers are set, and the last millisecond whose
    // timers have fired (a timer set for it or earlier goes to the next).
    std::vector<uint32_t> wheel_;
    std::vector<uint64_t> wheelBits_;
    uint32_t timers_ = 0;
    int64_t firedUpToMs_ = 0;
    std::thread thread_;
    bool quit_ = false;
    bool running_ = false;
};

bool IoThread::Start() {
    if (running_) {
        return true;
    }
    try {
        wheel_.assign(kWheelSlots, kNoIndex);
        wheelBits_.assign(kWheelSlots / 64, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    firedUpToMs_ = plat::SteadyMs();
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

void IoThread::SetTimerLocked(uint32_t index, int64_t due) {
    PoolEntry* entry = table_[index].entry;
    DropTimerLocked(entry);
    if (due <= firedUpToMs_) {
        due = firedUpToMs_ + 1;
    }
    const uint32_t slot = static_cast<uint32_t>(due) & kWheelMask;
    entry->timerDue_ = due;
    entry->timerPrev_ = kNoIndex;
    entry->timerNext_ = wheel_[slot];
    if (wheel_[slot] != kNoIndex) {
        table_[wheel_[slot]].entry->timerPrev_ = index;
    }
    wheel_[slot] = index;
    wheelBits_[slot / 64] |= uint64_t{1} << (slot % 64);
    ++timers_;
}

void IoThread::DropTimerLocked(PoolEntry* entry) {
    if (entry->timerDue_ == 0) {
        return;
    }
    const uint32_t slot = static_cast<uint32_t>(entry->timerDue_) & kWheelMask;
    if (entry->timerPrev_ != kNoIndex) {
        table_[entry->timerPrev_].entry->timerNext_ = entry->timerNext_;
    } else {
        wheel_[slot] = entry->timerNext_;
        if (entry->timerNext_ == kNoIndex) {
            wheelBits_[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        }
    }
    if (entry->timerNext_ != kNoIndex) {
        table_[entry->timerNext_].entry->timerPrev_ = entry->timerPrev_;
    }
    entry->timerDue_ = 0;
    --timers_;
}

void IoThread::FireTimersLocked(int64_t now) {
    if (timers_ == 0 || now <= firedUpToMs_) {
        firedUpToMs_ = now > firedUpToMs_ ? now : firedUpToMs_;
        return;
    }
    // Each slot once at the most: after a long step, every slot is looked at.
    const int64_t span = now - firedUpToMs_;
    const int64_t slots = span < kWheelSlots ? span : kWheelSlots;
    for (int64_t ms = firedUpToMs_ + 1; ms <= firedUpToMs_ + slots; ++ms) {
        const uint32_t slot = static_cast<uint32_t>(ms) & kWheelMask;
        if ((wheelBits_[slot / 64] >> (slot % 64) & 1u) == 0) {
            continue;
        }
        uint32_t index = wheel_[slot];
        while (index != kNoIndex) {
            PoolEntry* entry = table_[index].entry;
            const uint32_t next = entry->timerNext_;
            // A later round of the wheel stays.
            if (entry->timerDue_ <= now) {
                DropTimerLocked(entry);
                EnqueueLocked(index);
            }
            index = next;
        }
    }
    firedUpToMs_ = now;
}

bool IoThread::NextTimerLocked(int64_t* due) const {
    if (timers_ == 0) {
        return false;
    }
    const uint32_t first = static_cast<uint32_t>(firedUpToMs_ + 1) & kWheelMask;
    constexpr uint32_t kWords = kWheelSlots / 64;
    for (uint32_t step = 0; step <= kWords; ++step) {
        const uint32_t word = (first / 64 + step) % kWords;
        uint64_t bits = wheelBits_[word];
        if (step == 0) {
            // The slots before `first` in its word come last, a round later.
            bits &= ~uint64_t{0} << (first % 64);
        }
        if (bits == 0) {
            continue;
        }
        const uint32_t slot = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        const uint32_t ahead = (slot - first) & kWheelMask;
        *due = firedUpToMs_ + 1 + ahead;
        return true;
    }
    return false;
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
    // Held but for the wait and the steps: a step costs one taking of the
    // lock, which hands its worker back and takes the next one out.
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (quit_) {
            return;
        }
        int timeout = 0;
        if (ready_.empty()) {
            timeout = kLongestWaitMs;
            int64_t due = 0;
            if (NextTimerLocked(&due)) {
                const int64_t left = due - plat::SteadyMs();
                timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, timeout));
            }
            if (wake == nullptr && timeout > kWithoutWakeMs) {
                timeout = kWithoutWakeMs;
            }
        }
        hold.unlock();
        const int n = plat::PollerWait(poller, events, kEventsPerWait, timeout);
        const int64_t now = plat::SteadyMs();
        hold.lock();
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
        FireTimersLocked(now);
        // The workers that were ready when the round began; those that
        // become ready during it wait behind them for the next round, after
        // a look at the poller. Read under the lock, which Add holds while
        // it makes the lists larger.
        const size_t round = ready_.size();
        for (size_t next = 0; next < round; ++next) {
            const uint32_t index = ready_[next];
            PoolEntry* entry = table_[index].entry;
            if (entry == nullptr) {
                continue;
            }
            const uint32_t ready = entry->ready_;
            entry->ready_ = 0;
            hold.unlock();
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
            const int64_t after = waitMs > 0 ? plat::SteadyMs() : 0;
            hold.lock();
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
            } else if (waitMs <= 0 || entry->queued_.load()) {
                // Stepped again soon in any case.
                DropTimerLocked(entry);
                EnqueueLocked(index);
            } else {
                // A step on a reply asks again for the duty it waited for
                // already: its timer stays where it is, which spares the
                // wheel's links (and their misses of the cache) a move.
                const int64_t due = after + waitMs;
                if (entry->timerDue_ < due || entry->timerDue_ > due + kTimerSlackMs) {
                    SetTimerLocked(index, due);
                }
            }
        }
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
