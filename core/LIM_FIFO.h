// A bounded first-in first-out queue of owned LIM frames.
//
// Thread contract: every operation may be called from any thread; each holds
// the queue's lock from start to end, so operations are atomic with respect to
// each other. Count and Bytes, and Room and WaitForRoom of an empty queue,
// read what the last change published, without the lock: a snapshot, as
// with it. The lock is never held while code outside the queue runs, save
// the raise of a wake event, which only signals.
//
// Ownership: the queue owns every frame it holds. Push takes the caller's frame
// and nulls the caller's pointer; Pop hands the oldest frame to the caller.
// Frames the queue removes itself (to make room, Clear, the destructor) are
// deleted by it. A queue of capacity 0 holds nothing: every push deletes the
// frame at once. Wake events are not owned; they must outlive the queue or be
// unset first.
//
// Bounds. A queue holds at most `capacity` frames. A queue made with a byte
// capacity also holds at most that many bytes of data frames, each counted as
// its totalLength plus kFrameOverhead (what a held frame really costs), and a
// queue made with a data capacity at most that many data frames. A frame
// pushed with PushKept (the library's own link notifications, never frames
// from the wire, whatever their type) is kept: room is made by deleting the
// oldest data frame, and only the count bound, once no data frame is left,
// deletes the oldest kept one. So a burst of data never hides a link event,
// and nothing a peer sends can pin memory past the bounds. A data frame that
// alone costs more than the byte capacity is deleted at once and evicts
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/FrameTally.h"
#include "platform/platform.h"

class LIM_FIFO {
public:
    static constexpr uint32_t kFrameOverhead = 32;

    explicit LIM_FIFO(uint32_t capacity);
    // dataCapacity 0: as many data frames as the count bound allows.
    LIM_FIFO(uint32_t capacity, uint64_t byteCapacity, uint32_t dataCapacity = 0);
    virtual ~LIM_FIFO();

    LIM_FIFO(const LIM_FIFO&) = delete;
    LIM_FIFO& operator=(const LIM_FIFO&) = delete;

    // Appends the frame as the newest, first deleting what the bounds ask
    // for (see above). *frame is null afterwards. A null frame is ignored.
    // Raises the wake event, if one is set.
    void Push(uint8_t*& frame);
    // As Push, without the raise: for the waiting thread itself, which
    // handles the frame before it waits again.
    void PushQuietly(uint8_t*& frame);
    // As Push, for a frame that is kept (see above).
    void PushKept(uint8_t*& frame);
    // Appends `count` data frames in order under one holding of the lock,
    // with one raise (none when `raise` is false); every pointer is null
    // afterwards.
    void PushBatch(uint8_t** frames, uint32_t count, bool raise = true);
    // False, and *frame unchanged, when the queue is empty.
    bool Pop(uint8_t** frame);
    // Takes up to `most` of the oldest frames, in order; returns how many.
    uint32_t PopBatch(uint8_t** frames, uint32_t most);
    // As PopBatch, taking frames only while *byteBudget is not below zero;
    // each frame taken lowers it by its totalLength, so the frame that
    // crosses the budget is the last one taken. With `kept`, kept[i] says
    // whether frames[i] was pushed with PushKept.
    uint32_t PopBatchWithin(uint8_t** frames, uint32_t most, int64_t* byteBudget,
                            bool* kept = nullptr);
    uint32_t Count() const;
    // The bytes held, as the byte bound counts them.
    uint64_t Bytes() const;
    // How many more data frames, and how many more bytes of them, fit
    // before a push would have to make room.
    void Room(uint32_t* frames, uint64_t* bytes) const;
    // Deletes every frame held, oldest first, in one step: the frames are
    // taken out under the lock and deleted after it; the queue stays usable.
    void Clear();
    // Deletes the oldest data frame held, into `tally` (the drop tally when
    // null); false when none is held.
    bool DropOldestData(FrameTally* tally = nullptr);
    // Whether deleting the oldest data frames one by one would free at
    // least `bytes` of what the queue holds (changes nothing).
    bool CanFreeData(uint64_t bytes) const;
    // Deletes the oldest frames until at most `count` are held, costing at
    // most `bytes`; each goes into the drop tally.
    void TrimTo(uint32_t count, uint64_t bytes = UINT64_MAX);
    // Where the data frames the queue itself deletes are counted (those
    // that the bounds push out, or TrimTo); nullptr for nowhere. Clear and
    // the destructor count nothing. Must outlive the queue or be unset.
    void SetDropTally(FrameTally* tally);
    // The event that every push raises; nullptr for none.
    void SetWakeEvent(plat::WakeEvent* event);
    // The event that a pop raises once the data held has fallen to half the
    // bounds, after a producer asked for it with WaitForRoom.
    void SetRoomEvent(plat::WakeEvent* event);
    // Asks for the room event; true when there is room already (nothing is
    // raised then).
    bool WaitForRoom();
    // When (plat::SteadyMs) the room event was last raised; 0 for never.
    int64_t RoomRaisedAtMs() const;

    uint32_t Capacity() const { return capacity_; }
    uint64_t ByteCapacity() const { return byteCapacity_; }

private:
    struct Item {
        uint8_t* frame;
        uint32_t cost;
        bool kept;
    };

    const uint32_t capacity_;
    // 0: no byte bound.
    const uint64_t byteCapacity_;
    const uint32_t dataCapacity_;
    uint64_t bytes_;
    uint32_t dataCount_;
    std::deque<Item> items_;
    plat::WakeEvent* wakeEvent_;
    plat::WakeEvent* roomEvent_;
    FrameTally* dropTally_ = nullptr;
    // What Count and Bytes read without the lock: the idle worker asks at
    // every step, and a lock each time is most of what its step costs.
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> bytesHeld_{0};
    bool roomWanted_;
    int64_t roomRaisedAtMs_;
    mutable std::mutex lock_;

    // Deletes the oldest data frame, or with `anyKind` the oldest frame when
    // no data frame is left; false when nothing went.
    bool DropOldest(bool anyKind);
    // Drops are summed while an operation runs and counted into the drop
    // tally once, at its end: a push that makes room for a batch moves the
    // tally (and the budget behind it) once, not once per frame.
    void CountDropLocked(const uint8_t* frame);
    void FlushDropsLocked();
    uint64_t dropFrames_ = 0;
    uint64_t dropBytes_ = 0;
    void AppendLocked(uint8_t*& frame, bool kept);
    bool HalfEmptyLocked() const;
    // After a change of the items: what Count and Bytes tell.
    void PublishLocked();
    // After a pop: raises the room event if it is wanted and there is room.
    void RaiseRoomLocked();
    void TakeFrontLocked(uint8_t** frame);
};
