// A bounded first-in first-out queue of owned LIM frames.
//
// Thread contract: every operation may be called from any thread; each holds
// the queue's lock from start to end, so operations are atomic with respect to
// each other. The lock is never held while code outside the queue runs, save
// the raise of the wake event, which only signals.
//
// Ownership: the queue owns every frame it holds. Push takes the caller's frame
// and nulls the caller's pointer; Pop hands the oldest frame to the caller.
// Frames the queue removes itself (a push into a full queue, Clear, the
// destructor) are deleted by it. A queue of capacity 0 holds nothing: every
// push deletes the frame at once. The wake event, when one is set, is not
// owned; it must outlive the queue or be unset first.
//
// Bounds. A queue holds at most `capacity` frames. A queue made with a byte
// capacity also holds at most that many bytes, each frame counted as its
// totalLength plus kFrameOverhead (what a held frame really costs). A queue
// that keeps notifications makes room by deleting the oldest frame that is
// not a notification (types 2001 to 2005): only the frame count can push a
// notification out, so a burst of data never hides a link event.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/platform.h"

class LIM_FIFO {
public:
    static constexpr uint32_t kFrameOverhead = 32;

    explicit LIM_FIFO(uint32_t capacity);
    LIM_FIFO(uint32_t capacity, uint64_t byteCapacity, bool keepNotifications);
    virtual ~LIM_FIFO();

    LIM_FIFO(const LIM_FIFO&) = delete;
    LIM_FIFO& operator=(const LIM_FIFO&) = delete;

    // Appends the frame as the newest, first deleting what the bounds ask
    // for (see above). *frame is null afterwards. A null frame is ignored.
    // Raises the wake event, if one is set.
    void Push(uint8_t*& frame);
    // False, and *frame unchanged, when the queue is empty.
    bool Pop(uint8_t** frame);
    uint32_t Count() const;
    // The bytes held, as the byte bound counts them.
    uint64_t Bytes() const;
    // Deletes every frame held, oldest first; the queue stays usable.
    void Clear();
    // The event that every push raises; nullptr for none.
    void SetWakeEvent(plat::WakeEvent* event);

    uint32_t Capacity() const { return capacity_; }
    uint64_t ByteCapacity() const { return byteCapacity_; }

private:
    const uint32_t capacity_;
    // 0: no byte bound.
    const uint64_t byteCapacity_;
    const bool keepNotifications_;
    uint64_t bytes_;
    std::deque<uint8_t*> items_;
    plat::WakeEvent* wakeEvent_;
    mutable std::mutex lock_;

    // Deletes one frame to make room; false when nothing may go.
    bool DropOne(bool countFull);
};
