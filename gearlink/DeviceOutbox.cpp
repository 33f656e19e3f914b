#include "gearlink/DeviceOutbox.h"

#include <cstring>
#include <new>

#include "core/LimFrame.h"

bool DispatchQueue::Add(const std::shared_ptr<DeviceOutbox>& box, bool wake) {
    bool firstWake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        try {
            ready_.push_back(box);
        } catch (const std::bad_alloc&) {
            return false;
        }
        pending_.store(true);
        if (wake) {
            // One wake for a round of announcements: the dispatcher takes the
            // whole list at once, and until it does, the wake raised for the
            // first of them is on its way.
            firstWake = !woken_.exchange(true);
        }
    }
    // Seen pending by a dispatcher that is about to sleep, or asleep as
    // seen here: both sides use sequentially consistent order, so at least
    // one of them sees the other.
    if (firstWake || (!wake && asleep_.exchange(false))) {
        plat::RaiseWakeEvent(event_);
    }
    return true;
}

void DispatchQueue::Hurry() {
    // A quiet announcement may be waiting; one that came with a wake has
    // raised the event already, and raising it again costs nothing.
    if (pending_.load() && !woken_.exchange(true)) {
        plat::RaiseWakeEvent(event_);
    }
}

void DispatchQueue::TakeAll(std::vector<std::shared_ptr<DeviceOutbox>>* ring) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& box : ready_) {
        ring->push_back(std::move(box));
    }
    ready_.clear();
    pending_.store(false);
    woken_.store(false);
    asleep_.store(false);
    tookSome_ = true;
}

int DispatchQueue::IdleWaitMs() {
    if (woken_.load()) {
        return 0;
    }
    if (pending_.load()) {
        return kQuietWaitMs;
    }
    if (tookSome_) {
        // Links that answer keep-alives keep doing so: a dispatcher that
        // went to sleep after each round would be woken by the next answer.
        // It sleeps once a whole quiet wait brought nothing.
        tookSome_ = false;
        return kQuietWaitMs;
    }
    asleep_.store(true);
    if (pending_.load()) {
        // Announced quietly in between: it wakes nobody now, so the wait
        // must end on time by itself.
        asleep_.store(false);
        return woken_.load() ? 0 : kQuietWaitMs;
    }
    return -1;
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
