#include "core/LIM_FIFO.h"

#include "core/LimFrame.h"

LIM_FIFO::LIM_FIFO(uint32_t capacity) : capacity_(capacity) {}

LIM_FIFO::~LIM_FIFO() {
    Clear();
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
    if (items_.size() >= capacity_) {
        lim::DeleteFrame(items_.front());
        items_.pop_front();
    }
    items_.push_back(frame);
    frame = nullptr;
}

bool LIM_FIFO::Pop(uint8_t** frame) {
    std::lock_guard<std::mutex> hold(lock_);
    if (items_.empty()) {
        return false;
    }
    *frame = items_.front();
    items_.pop_front();
    return true;
}

uint32_t LIM_FIFO::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<uint32_t>(items_.size());
}

void LIM_FIFO::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    for (uint8_t* f : items_) {
        lim::DeleteFrame(f);
    }
    items_.clear();
}
