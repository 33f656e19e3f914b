// MemoryBudget: one bound for the bytes that all devices together hold in a
// host, and the rule of who gives way when it is spent.
//
// What counts. Each open device has an Account, which counts three kinds of
// bytes: frames waiting for the host (received, not yet delivered or
// dropped), frames waiting for the device (accepted, not yet written or
// dropped), each frame as its totalLength plus a fixed overhead, and the part
// of its receive buffer beyond the first few KiB. The counters that move the
// first two are the device's own frame tallies (an entry adds, an exit takes
// away), so that nothing held escapes the count. The library's own
// notifications count nowhere: they are few, small, and never dropped.
//
// The rule. While the host holds less than the budget nothing changes. Once
// it is spent, on the side that is full:
//   - a device that holds less than its share (the budget divided by the
//     devices that hold anything) takes room from the device that holds the
//     most on that side, whose oldest frames go (MakeRoom): a device that
//     holds little never loses because another holds much;
//   - a device that holds its share or more gets no room: its reads wait
//     (TCP flow control holds its peer), a frame for it is refused
//     (SendLIM says false), and a receive buffer does not grow.
// What the budget takes is counted by the device that loses it, under a
// name of its own.
//
// Queries (HasRoom, Held, IsBelowShare) change nothing; actions are named
// for what they do (MakeRoom, TakeBufferRoom, Leave).
//
// Thread contract: every operation may be called from any thread. The
// counters are atomics; the list of accounts and the eviction walk are
// guarded by one lock, inside which only an account's drop function runs
// (a queue's own lock), never a callback of the host or another budget call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class MemoryBudget {
public:
    enum class Side { ToHost = 0, ToDevice = 1 };

    // The default budget of the process: a quarter of what its address
    // space and the machine's memory allow, the smaller of the two, and for
    // a 32-bit process no more than kMost32Bit.
    static uint64_t DefaultBytes();
    static constexpr uint64_t kMost32Bit = 512ull << 20;
    // The least budget a host may set: a frame of the largest size fits.
    static constexpr uint64_t kLeast = 1ull << 20;

    // On cache lines of its own: its figures move with every batch of its
    // device's frames, on the threads that count them.
    class alignas(64) Account {
    public:
        // `drop` deletes the oldest data frame that waits on a side and
        // counts it; false when none waits there.
        using DropOldest = std::function<bool(Side side)>;

        explicit Account(MemoryBudget* budget);
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Joins the budget's list, from then on a device that may lose
        // frames to others. Before the device's first frame.
        void Join(DropOldest drop);
        // Leaves the list: nothing is taken from this device any more, but
        // it still counts. Before its queues go.
        void Withdraw();
        // Withdraws and gives back whatever the account still counts;
        // later counts change nothing.
        void Leave();

        // Bytes entering (positive) or leaving (negative) a side.
        void Move(Side side, int64_t bytes);
        // The receive buffer's bytes beyond its first size, now.
        void SetBufferBytes(int64_t bytes);
        // Whether the receive buffer may grow by `bytes`: room in the
        // budget, or this device below its share.
        bool MayGrowBuffer(int64_t bytes) const;

        // The budget it counts into; nullptr for none.
        MemoryBudget* Budget() const { return budget_; }
        int64_t Held(Side side) const;
        int64_t BufferBytes() const { return buffer_.load(std::memory_order_relaxed); }
        int64_t Held() const;

    private:
        friend class MemoryBudget;
        MemoryBudget* const budget_;
        // Moves the account's total, and with it the host's figures.
        void AddTotal(int64_t bytes);

        std::atomic<int64_t> sides_[2];
        std::atomic<int64_t> buffer_{0};
        std::atomic<int64_t> total_{0};
        std::atomic<bool> counting_{true};
        DropOldest drop_;
        bool joined_ = false;
        // Had nothing to give in the MakeRoom under way; under the lock.
        bool spent_ = false;
        // Left for good; under the lock.
        bool left_ = false;
        void WithdrawLocked();
    };

    explicit MemoryBudget(uint64_t bytes = DefaultBytes());

    // Sets the budget (0: the default); values below kLeast are raised to it.
    void SetBytes(uint64_t bytes);
    uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // What all accounts hold together.
    int64_t Held() const { return held_.load(std::memory_order_relaxed); }
    // Whether `bytes` more fit within the budget.
    bool HasRoom(int64_t bytes) const;
    // Whether `account`, with `bytes` more on `side`, would hold less than
    // its share of the budget.
    bool IsBelowShare(const Account& account, Side side, int64_t bytes) const;
    // Makes room for `bytes` on `side` for `asking` when it is below its
    // share: the oldest frames of the device that holds the most there go,
    // one at a time, while it holds more than `asking` would. True when
    // there is room afterwards.
    bool MakeRoom(const Account& asking, Side side, int64_t bytes);

private:
    std::atomic<uint64_t> bytes_;
    // Moved by every device's batches, read by every device's reads: a
    // cache line of its own, apart from the figures that rarely change.
    alignas(64) std::atomic<int64_t> held_{0};
    // Accounts that hold anything.
    alignas(64) std::atomic<int64_t> holders_{0};
    mutable std::mutex lock_;
    std::vector<Account*> accounts_;
    // The accounts marked spent_ in the MakeRoom under way.
    std::vector<Account*> tried_;
};
