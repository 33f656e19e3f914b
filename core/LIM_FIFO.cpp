#include "core/LIM_FIFO.h"

#include "core/LimFrame.h"

namespace {

uint64_t Cost(const uint8_t* frame) {
    return static_cast<uint64_t>(lim::TotalLength(frame)) + LIM_FIFO::kFrameOverhead;
}

bool IsNotification(const uint8_t* frame) {
    const uint32_t type = lim::Type(frame);
    return type >= lim::kTypeConnected && type <= lim::kTypeKeepAliveUnanswered;
}

} // namespace

LIM_FIFO::LIM_FIFO(uint32_t capacity) : LIM_FIFO(capacity, 0, false) {}

LIM_FIFO::LIM_FIFO(uint32_t capacity, uint64_t byteCapacity, bool keepNotifications)
    : capacity_(capacity),
      byteCapacity_(byteCapacity),
      keepNotifications_(keepNotifications),
      bytes_(0),
      wakeEvent_(nullptr) {}

LIM_FIFO::~LIM_FIFO() {
    Clear();
}

bool LIM_FIFO::DropOne(bool countFull) {
    auto victim = items_.begin();
    if (keepNotifications_) {
        while (victim != items_.end() && IsNotification(*victim)) {
            ++victim;
        }
        if (victim == items_.end()) {
            // Only notifications are left: the frame count alone may still
            // push the oldest out.
            if (!countFull) {
                return false;
            }
            victim = items_.begin();
        }
    }
    bytes_ -= Cost(*victim);
    lim::DeleteFrame(*victim);
    items_.erase(victim);
    return true;
}

void LIM_FIFO::Push(uint8_t*& frame) {
    if (frame == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (capacity_ == 0) {
        lim::DeleteFrame(frame);
        frame = nullptr;
        return;
    }
    const uint64_t cost = Cost(frame);
    while (!items_.empty()) {
        const bool countFull = items_.size() >= capacity_;
        const bool bytesFull = byteCapacity_ != 0 && bytes_ + cost > byteCapacity_;
        if ((!countFull && !bytesFull) || !DropOne(countFull)) {
            break;
        }
    }
    items_.push_back(frame);
    bytes_ += cost;
    frame = nullptr;
    // Under the lock: whoever destroys the queue takes the lock first, so the
    // event is still there.
    plat::RaiseWakeEvent(wakeEvent_);
}

bool LIM_FIFO::Pop(uint8_t** frame) {
    std::lock_guard<std::mutex> hold(lock_);
    if (items_.empty()) {
        return false;
    }
    *frame = items_.front();
    items_.pop_front();
    bytes_ -= Cost(*frame);
    return true;
}

uint32_t LIM_FIFO::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<uint32_t>(items_.size());
}

uint64_t LIM_FIFO::Bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
}

void LIM_FIFO::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    for (uint8_t* f : items_) {
        lim::DeleteFrame(f);
    }
    items_.clear();
    bytes_ = 0;
}

void LIM_FIFO::SetWakeEvent(plat::WakeEvent* event) {
    std::lock_guard<std::mutex> hold(lock_);
    wakeEvent_ = event;
}
