// BackPressure: what may wait, and who loses first, for the frames of one
// device, both ways.
//
// Reads wait for room where the frames go (a queue with bounds of its own
// and a room event, the device's outbox), and TCP flow control holds the
// device meanwhile. Time is cut into windows of kHoldMs: a window in which
// reads waited half of the time or more, leaving out the time spent
// catching up, is a window behind. A host behind for a while (a burst to
// drain, a pause of a second or two) loses nothing; one that has been
// behind in every window for kBehindMs has fallen behind, and the bytes the
// socket holds are taken anyway, the queue dropping its oldest data, at
// every window it stays behind. Such a catch-up lasts until the socket is
// read empty, kCatchUpMs or kCatchUpLooks looks at the room at the most,
// then reads wait again. kBehindMs stays well inside the keep-alive
// interval, so that a reply held behind the data is read before the next
// keep-alive falls due.
//
// The host's budget (see MemoryBudget) bounds the reads too: they take at
// most what it leaves, with room made from the device that holds the most
// while this one holds less than its share, and a read held for the budget
// is looked at again every kBudgetLookMs, since no pop of this device's
// queue announces the budget's room.
//
// Towards the device, a frame of the host waits within the device's send
// bound, which counts all that waits for it: its inbox, its send queue and
// the frame being written. Room is made from the oldest in the inbox; what
// waits beyond it is on its way into the socket and cannot be taken back.
// Then the host budget: room, or room made from the device that holds the
// most for its link while this one holds less than its share. A frame that
// finds no room is refused (SendLIM says false).
//
// Where the transport meets the rule, each socket slot carries a ReadGate:
// whether its reads wait, whether whole frames are held back, and the two
// reasons a poll skips its read (a refused growth, a wait that saw nothing).
// The session's hooks (TakeReceiveRoom, StartHold, ReceiveHoldMs) ask the
// device's BackPressure and move the gate as it answers.
//
// Queries (IsCatchingUp, HoldMsLeft) change nothing; actions are named for
// what they do. Every call takes the time, on a steady clock in ms, so that
// the rule runs the same on a clock a test sets.
//
// Thread contract: an object is used by one thread at a time, the device's
// worker; MakeSendRoom runs on the host's threads. The queues and the budget
// lock themselves.
#pragma once

#include <cstdint>

#include "core/FrameTally.h"
#include "core/LIM_FIFO.h"
#include "core/MemoryBudget.h"

class BackPressure {
public:
    static constexpr int kHoldMs = 200;
    static constexpr int kBehindMs = 3000;
    static constexpr int kCatchUpMs = 50;
    // A catch-up also ends after this many looks at the room: the poll's
    // and one for each buffer of bytes it takes.
    static constexpr int kCatchUpLooks = 4;
    // Reads held by the budget below this much room wait for it.
    static constexpr int64_t kBudgetChunk = 256 * 1024;
    static constexpr int kBudgetLookMs = 20;
    // What a device that holds nothing for the host may always read: its
    // first receive buffer, which the budget leaves out.
    static constexpr int64_t kFreeReadBytes = 8192;

    // One socket slot's reads: whether the next poll reads its socket, and
    // whether what the slot holds is offered again. The transport moves it
    // as its consumer (the session, which asks the policy) says.
    class ReadGate {
    public:
        // Reads wait: the bytes held are offered again, but nothing more is
        // read.
        bool ReadsWait() const { return readsWait_; }
        // The consumer stopped at a whole frame for want of room: what is
        // held is offered again even when nothing new comes.
        bool HoldsFrames() const { return framesHeld_; }
        // The last poll could not grow the buffer for a frame longer than
        // it: the socket is looked at again after a period, not watched.
        bool GrowthRefused() const { return growthRefused_; }
        // Whole frames held back that may go now.
        bool MayGoOn() const { return framesHeld_ && !readsWait_; }

        // A poll begins: true unless the last wait saw nothing to read (the
        // read is skipped then). The hint and a refused growth are spent.
        bool BeginPoll() {
            const bool hinted = hinted_;
            hinted_ = true;
            growthRefused_ = false;
            return hinted;
        }
        // The last wait saw nothing to read.
        void NothingToRead() { hinted_ = false; }
        // Reads wait from now on, or go on.
        void SetReadsWait(bool wait) { readsWait_ = wait; }
        // The consumer stopped at a whole frame for want of room; reads
        // wait while `wait`.
        void HoldFrames(bool wait) {
            framesHeld_ = true;
            readsWait_ = wait;
        }
        // What is held is offered now (the consumer holds it again if it
        // stops once more), or the link that held it is gone.
        void OfferFrames() { framesHeld_ = false; }
        // No room to grow the buffer: the bytes wait in the socket until
        // the next look.
        void RefuseGrowth() {
            readsWait_ = true;
            growthRefused_ = true;
        }

    private:
        bool hinted_ = true;
        bool readsWait_ = false;
        bool framesHeld_ = false;
        bool growthRefused_ = false;
    };

    // Makes room for a host frame of `cost` bytes (its totalLength and the
    // queue's overhead) within `bound`, `held()` being what waits for the
    // device now, and within the budget of its `account`; false, nothing of
    // this device's dropped, when there is none.
    template <class Held>
    static bool MakeSendRoom(LIM_FIFO& inbox, const Held& held, uint64_t bound,
                             MemoryBudget::Account& account, uint64_t cost) {
        const uint64_t waiting = held();
        const uint64_t own = waiting + cost > bound ? waiting + cost - bound : 0;
        // Frames the host was told were accepted go only for one that is:
        // the inbox must be able to give that much, and the budget the rest
        // (what the inbox gives back is the budget's too), before anything
        // goes.
        if (own > 0 && !inbox.CanFreeData(own)) {
            return false;
        }
        MemoryBudget* budget = account.Budget();
        const auto rest = static_cast<int64_t>(cost - (own < cost ? own : cost));
        if (budget != nullptr && !budget->HasRoom(rest) &&
            !budget->MakeRoom(account, MemoryBudget::Side::ToDevice, rest)) {
            return false;
        }
        while (held() + cost > bound && inbox.DropOldestData()) {
        }
        return held() + cost <= bound;
    }

    // `waiting` is where the frames wait for the host; `account` the
    // device's in the host budget (one without a budget bounds nothing);
    // what the budget takes from the device itself counts into
    // `budgetDrops`. All three must outlive the policy.
    BackPressure(LIM_FIFO* waiting, MemoryBudget::Account* account, FrameTally* budgetDrops);

    // A catch-up runs: the bytes are taken whatever the room.
    bool IsCatchingUp(int64_t now) const { return now < catchUpUntilMs_; }
    // While reads wait: ms until the window ends and they are looked at
    // again (at most kBudgetLookMs while the budget holds them); -1 when
    // they do not wait.
    int HoldMsLeft(int64_t now) const;

    // The receive path looks at the room: how many frames, and *bytes of
    // them, it may take now (0 frames: the bytes stay with the socket).
    // Runs the windows and the behind rule; a host fallen behind starts a
    // catch-up, which takes everything.
    uint32_t TakeRoom(int64_t now, uint64_t* bytes);
    // The receive path stopped for want of room: true when reads wait from
    // now on (a hold starts or goes on), false when room came meanwhile or
    // a catch-up runs.
    bool StopForRoom(int64_t now);
    // The socket was read empty: a catch-up is over.
    void CaughtUp(int64_t now);
    // After frames went up: what a catch-up took beyond the budget goes
    // again, from others' oldest while this device is below its share,
    // else from its own.
    void ShedOverBudget();

private:
    void BeginHold(int64_t now);
    void EndHold(int64_t now);
    // At the end of a window: whether the host has been behind in every
    // window for kBehindMs.
    bool FallenBehind(int64_t now);
    void EndCatchUpWork(int64_t now);
    // Lowers *bytes to what the budget leaves (kFreeReadBytes at least for a
    // device that holds nothing for the host); true when that is less than
    // kBudgetChunk.
    bool LimitByBudget(uint64_t* bytes);

    LIM_FIFO* const waiting_;
    MemoryBudget::Account* const account_;
    FrameTally* const budgetDrops_;
    // Since when reads wait now (0: they do not), since when the window
    // runs (0: none), how long they waited in it before, when the last
    // window ended, since when every window was behind (0: the last was
    // not); and until when a catch-up takes everything.
    int64_t heldSinceMs_ = 0;
    int64_t windowStartMs_ = 0;
    int64_t heldMs_ = 0;
    int64_t windowEndMs_ = 0;
    int64_t behindSinceMs_ = 0;
    int64_t catchUpUntilMs_ = 0;
    // The work of catch-ups in the window: since when one runs (0: none,
    // or its time is counted), and how long those before it took.
    int64_t catchUpSinceMs_ = 0;
    int64_t catchUpMs_ = 0;
    int catchUpLooksLeft_ = 0;
    // The budget, not the queue, held the last look at the room.
    bool budgetHeld_ = false;
};
