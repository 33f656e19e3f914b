#include "core/LIM_FIFO.h"

#include "core/LimFrame.h"

#include <new>

LIM_FIFO::LIM_FIFO(uint32_t capacity) : LIM_FIFO(capacity, 0, 0) {}

LIM_FIFO::LIM_FIFO(uint32_t capacity, uint64_t byteCapacity, uint32_t dataCapacity)
    : capacity_(capacity),
      byteCapacity_(byteCapacity),
      dataCapacity_(dataCapacity == 0 || dataCapacity > capacity ? capacity : dataCapacity),
      bytes_(0),
      dataCount_(0),
      wakeEvent_(nullptr),
      roomEvent_(nullptr),
      roomWanted_(false),
      roomRaisedAtMs_(0) {}

LIM_FIFO::~LIM_FIFO() {
    Clear();
}

void LIM_FIFO::CountDropLocked(const uint8_t* frame) {
    ++dropFrames_;
    dropBytes_ += lim::TotalLength(frame);
}

void LIM_FIFO::FlushDropsLocked() {
    if (dropFrames_ != 0 && dropTally_ != nullptr) {
        dropTally_->AddBatch(dropFrames_, dropBytes_);
    }
    dropFrames_ = 0;
    dropBytes_ = 0;
}

bool LIM_FIFO::DropOldest(bool anyKind) {
    auto victim = items_.begin();
    // Kept frames are few (they come from link events), so the walk past
    // them is short.
    while (victim != items_.end() && victim->kept) {
        ++victim;
    }
    if (victim == items_.end()) {
        if (!anyKind || items_.empty()) {
            return false;
        }
        victim = items_.begin();
    }
    bytes_ -= victim->cost;
    if (!victim->kept) {
        --dataCount_;
        CountDropLocked(victim->frame);
    }
    lim::DeleteFrame(victim->frame);
    items_.erase(victim);
    PublishLocked();
    return true;
}

void LIM_FIFO::AppendLocked(uint8_t*& frame, bool kept) {
    if (capacity_ == 0) {
        if (!kept) {
            CountDropLocked(frame);
        }
        lim::DeleteFrame(frame);
        frame = nullptr;
        return;
    }
    const uint32_t cost = lim::TotalLength(frame) + kFrameOverhead;
    if (!kept) {
        if (byteCapacity_ != 0 && cost > byteCapacity_) {
            // Making room for it would empty the queue and still break the
            // bound.
            CountDropLocked(frame);
            lim::DeleteFrame(frame);
            frame = nullptr;
            return;
        }
        while (dataCount_ > 0 && (dataCount_ >= dataCapacity_ ||
                                  (byteCapacity_ != 0 && bytes_ + cost > byteCapacity_))) {
            DropOldest(false);
        }
    }
    while (items_.size() >= capacity_ && DropOldest(true)) {
    }
    try {
        items_.push_back(Item{frame, cost, kept});
    } catch (const std::bad_alloc&) {
        // No memory for one more entry: the frame goes, counted like one
        // the bounds pushed out.
        if (!kept) {
            CountDropLocked(frame);
        }
        lim::DeleteFrame(frame);
        frame = nullptr;
        return;
    }
    bytes_ += cost;
    dataCount_ += kept ? 0 : 1;
    PublishLocked();
    frame = nullptr;
}

void LIM_FIFO::Push(uint8_t*& frame) {
    if (frame == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    AppendLocked(frame, false);
    FlushDropsLocked();
    // Under the lock: whoever destroys the queue takes the lock first, so the
    // event is still there.
    plat::RaiseWakeEvent(wakeEvent_);
}

void LIM_FIFO::PushQuietly(uint8_t*& frame) {
    if (frame == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    AppendLocked(frame, false);
    FlushDropsLocked();
}

void LIM_FIFO::PushKept(uint8_t*& frame) {
    if (frame == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    AppendLocked(frame, true);
    FlushDropsLocked();
    plat::RaiseWakeEvent(wakeEvent_);
}

void LIM_FIFO::PushBatch(uint8_t** frames, uint32_t count, bool raise) {
    std::lock_guard<std::mutex> hold(lock_);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (frames[i] != nullptr) {
            AppendLocked(frames[i], false);
            any = true;
        }
    }
    // What the bounds pushed out is counted once for the batch.
    FlushDropsLocked();
    if (any && raise) {
        plat::RaiseWakeEvent(wakeEvent_);
    }
}

bool LIM_FIFO::HalfEmptyLocked() const {
    return dataCount_ <= dataCapacity_ / 2 && items_.size() <= capacity_ / 2 &&
           (byteCapacity_ == 0 || bytes_ <= byteCapacity_ / 2);
}

void LIM_FIFO::RaiseRoomLocked() {
    if (roomWanted_ && HalfEmptyLocked()) {
        roomWanted_ = false;
        roomRaisedAtMs_ = plat::SteadyMs();
        plat::RaiseWakeEvent(roomEvent_);
    }
}

int64_t LIM_FIFO::RoomRaisedAtMs() const {
    std::lock_guard<std::mutex> hold(lock_);
    return roomRaisedAtMs_;
}

void LIM_FIFO::TakeFrontLocked(uint8_t** frame) {
    const Item& item = items_.front();
    *frame = item.frame;
    bytes_ -= item.cost;
    dataCount_ -= item.kept ? 0 : 1;
    items_.pop_front();
    PublishLocked();
}

bool LIM_FIFO::Pop(uint8_t** frame) {
    std::lock_guard<std::mutex> hold(lock_);
    if (items_.empty()) {
        return false;
    }
    TakeFrontLocked(frame);
    RaiseRoomLocked();
    return true;
}

uint32_t LIM_FIFO::PopBatch(uint8_t** frames, uint32_t most) {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t n = 0;
    while (n < most && !items_.empty()) {
        TakeFrontLocked(&frames[n++]);
    }
    RaiseRoomLocked();
    return n;
}

uint32_t LIM_FIFO::PopBatchWithin(uint8_t** frames, uint32_t most, int64_t* byteBudget,
                                  bool* kept) {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t n = 0;
    while (n < most && *byteBudget >= 0 && !items_.empty()) {
        *byteBudget -= items_.front().cost - kFrameOverhead;
        if (kept != nullptr) {
            kept[n] = items_.front().kept;
        }
        TakeFrontLocked(&frames[n++]);
    }
    RaiseRoomLocked();
    return n;
}

void LIM_FIFO::PublishLocked() {
    count_.store(static_cast<uint32_t>(items_.size()), std::memory_order_release);
    bytesHeld_.store(bytes_, std::memory_order_release);
}

uint32_t LIM_FIFO::Count() const {
    return count_.load(std::memory_order_acquire);
}

uint64_t LIM_FIFO::Bytes() const {
    return bytesHeld_.load(std::memory_order_acquire);
}

void LIM_FIFO::Room(uint32_t* frames, uint64_t* bytes) const {
    if (count_.load(std::memory_order_acquire) == 0) {
        // Empty: all the room there is, without the lock (an idle link asks
        // at every step).
        *frames = capacity_ < dataCapacity_ ? capacity_ : dataCapacity_;
        *bytes = byteCapacity_ == 0 ? UINT64_MAX : byteCapacity_;
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t all = static_cast<uint32_t>(items_.size());
    uint32_t room = dataCapacity_ - dataCount_;
    if (capacity_ - all < room) {
        room = capacity_ - all;
    }
    *frames = room;
    if (byteCapacity_ == 0) {
        *bytes = UINT64_MAX;
    } else {
        *bytes = bytes_ < byteCapacity_ ? byteCapacity_ - bytes_ : 0;
    }
}

bool LIM_FIFO::WaitForRoom() {
    if (count_.load(std::memory_order_acquire) == 0) {
        // Every removal that empties the queue has withdrawn the wish.
        return true;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (HalfEmptyLocked()) {
        roomWanted_ = false;
        return true;
    }
    roomWanted_ = true;
    return false;
}

void LIM_FIFO::Clear() {
    std::deque<Item> gone;
    {
        std::lock_guard<std::mutex> hold(lock_);
        gone.swap(items_);
        bytes_ = 0;
        dataCount_ = 0;
        PublishLocked();
        if (roomWanted_) {
            roomWanted_ = false;
            plat::RaiseWakeEvent(roomEvent_);
        }
    }
    // Freed outside the lock: a queue of a million frames must not hold up
    // the threads that push into it meanwhile.
    for (const Item& item : gone) {
        lim::DeleteFrame(item.frame);
    }
}

bool LIM_FIFO::DropOldestData(FrameTally* tally) {
    std::lock_guard<std::mutex> hold(lock_);
    FrameTally* usual = dropTally_;
    if (tally != nullptr) {
        dropTally_ = tally;
    }
    const bool dropped = DropOldest(false);
    FlushDropsLocked();
    dropTally_ = usual;
    RaiseRoomLocked();
    return dropped;
}

bool LIM_FIFO::CanFreeData(uint64_t bytes) const {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t freed = 0;
    for (auto it = items_.begin(); it != items_.end() && freed < bytes; ++it) {
        freed += it->kept ? 0 : it->cost;
    }
    return freed >= bytes;
}

void LIM_FIFO::TrimTo(uint32_t count, uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    while (!items_.empty() && (items_.size() > count || bytes_ > bytes)) {
        const Item& item = items_.front();
        CountDropLocked(item.frame);
        lim::DeleteFrame(item.frame);
        bytes_ -= item.cost;
        dataCount_ -= item.kept ? 0 : 1;
        items_.pop_front();
    }
    FlushDropsLocked();
    PublishLocked();
    RaiseRoomLocked();
}

void LIM_FIFO::SetDropTally(FrameTally* tally) {
    std::lock_guard<std::mutex> hold(lock_);
    dropTally_ = tally;
}

void LIM_FIFO::SetWakeEvent(plat::WakeEvent* event) {
    std::lock_guard<std::mutex> hold(lock_);
    wakeEvent_ = event;
}

void LIM_FIFO::SetRoomEvent(plat::WakeEvent* event) {
    std::lock_guard<std::mutex> hold(lock_);
    roomEvent_ = event;
}
