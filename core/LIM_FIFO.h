// A bounded first-in first-out queue of owned LIM frames.
//
// Thread contract: every operation may be called from any thread; each holds
// the queue's lock from start to end, so operations are atomic with respect to
// each other. The lock is never held while code outside the queue runs.
//
// Ownership: the queue owns every frame it holds. Push takes the caller's frame
// and nulls the caller's pointer; Pop hands the oldest frame to the caller.
// Frames the queue removes itself (a push into a full queue, Clear, the
// destructor) are deleted by it. A queue of capacity 0 holds nothing: every
// push deletes the frame at once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

class LIM_FIFO {
public:
    explicit LIM_FIFO(uint32_t capacity);
    virtual ~LIM_FIFO();

    LIM_FIFO(const LIM_FIFO&) = delete;
    LIM_FIFO& operator=(const LIM_FIFO&) = delete;

    // Appends the frame as the newest; when the queue is full the oldest is
    // deleted first. *frame is null afterwards. A null frame is ignored.
    void Push(uint8_t*& frame);
    // False, and *frame unchanged, when the queue is empty.
    bool Pop(uint8_t** frame);
    uint32_t Count() const;
    // Deletes every frame held, oldest first; the queue stays usable.
    void Clear();

    uint32_t Capacity() const { return capacity_; }

private:
    const uint32_t capacity_;
    std::deque<uint8_t*> items_;
    mutable std::mutex lock_;
};
