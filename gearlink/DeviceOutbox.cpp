#include "gearlink/DeviceOutbox.h"

#include <cstring>
#include <new>

#include "core/LimFrame.h"

bool DispatchQueue::Add(const std::shared_ptr<DeviceOutbox>& box) {
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        first = ready_.empty();
        try {
            ready_.push_back(box);
        } catch (const std::bad_alloc&) {
            return false;
        }
        pending_.store(true, std::memory_order_release);
    }
    // One wake for a round of announcements: the dispatcher takes the whole
    // list at once, and looks at `pending` before it waits, so a list that
    // was not empty has a wake on its way or a look still to come.
    if (first) {
        plat::RaiseWakeEvent(event_);
    }
    return true;
}

void DispatchQueue::TakeAll(std::vector<std::shared_ptr<DeviceOutbox>>* ring) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& box : ready_) {
        ring->push_back(std::move(box));
    }
    ready_.clear();
    pending_.store(false, std::memory_order_release);
}

void DeviceOutbox::SetPeer(const char address[16], int32_t port) {
    std::lock_guard<std::mutex> hold(peerLock_);
    std::memcpy(address_, address, sizeof address_);
    port_ = port;
}

void DeviceOutbox::Peer(char address[16], int32_t* port) const {
    std::lock_guard<std::mutex> hold(peerLock_);
    std::memcpy(address, address_, sizeof address_);
    *port = port_;
}

void DeviceOutbox::Close(bool onDispatcher) {
    closed.store(true);
    if (onDispatcher) {
        return;
    }
    // The flag is set before the wait looks at the delivery, and the
    // dispatcher clears the delivery before it looks for a waiter: the
    // notification cannot pass unseen between the two.
    std::unique_lock<std::mutex> hold(waitLock_);
    closeWaiting_.store(true);
    deliveryEnded_.wait(hold, [this] { return !delivering_.load(); });
}

DeviceOutbox::~DeviceOutbox() {
    for (uint32_t i = takenNext; i < takenCount; ++i) {
        lim::DeleteFrame(taken[i]);
    }
}
