/*
 * Holds messages between the threads that produce them and the one that sends them, evicting from
 * the front when a bound would be exceeded. Push and PutBack make room through TrimFor, and
 * DropAll empties the queue with it. TrimFor keeps the byte and drop counts but leaves
 * counts_.messages to its caller, which sets it before releasing the mutex.
 */
#include "tools/limbridge/BrokerQueue.h"

namespace limbridge {

BrokerQueue::BrokerQueue(size_t maxMessages, size_t maxBytes, size_t devices)
    : maxMessages_(maxMessages), maxBytes_(maxBytes), droppedByDevice_(devices, 0) {}

// With bounds of 3 messages and 100 bytes, 40, 30 and 20 bytes queued and 60 coming, the 40 goes
// (50 + 60 is still too much), then the 30 (20 + 60 fits).
void BrokerQueue::TrimFor(size_t incomingMessages, size_t incomingBytes) {
    while (!queue_.empty() && (queue_.size() + incomingMessages > maxMessages_ ||
                               counts_.bytes + incomingBytes > maxBytes_)) {
        const OutMessage& old = queue_.front();
        counts_.bytes -= old.payload.size();
        counts_.dropped += 1;
        counts_.droppedBytes += old.payload.size();
        (old.device >= 0 ? droppedByDevice_[old.device] : droppedOwn_) += 1;
        // `old` refers into the queue, so it is read before this.
        queue_.pop_front();
    }
}

bool BrokerQueue::Push(OutMessage&& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t size = m.payload.size();
    if (size > maxBytes_) {
        // Bigger than the whole bound: it would only push everything else out.
        counts_.dropped += 1;
        counts_.droppedBytes += size;
        (m.device >= 0 ? droppedByDevice_[m.device] : droppedOwn_) += 1;
        return false;
    }
    TrimFor(1, size);
    // Looked at after trimming: a push that evicted everything also reports an empty queue.
    bool wasEmpty = queue_.empty();
    counts_.bytes += size;
    queue_.push_back(std::move(m));
    counts_.messages = queue_.size();
    return wasEmpty;
}

void BrokerQueue::Take(size_t n, std::deque<OutMessage>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (n-- > 0 && !queue_.empty()) {
        counts_.bytes -= queue_.front().payload.size();
        out->push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    counts_.messages = queue_.size();
}

void BrokerQueue::PutBack(std::deque<OutMessage>* front) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken from the back, so that a, b put before c gives a, b, c.
    while (!front->empty()) {
        size_t size = front->back().payload.size();
        counts_.bytes += size;
        queue_.push_front(std::move(front->back()));
        front->pop_back();
    }
    TrimFor(0, 0);
    counts_.messages = queue_.size();
}

size_t BrokerQueue::DropAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = queue_.size();
    // Asking room for one message more than the bound keeps TrimFor going until nothing is left.
    TrimFor(maxMessages_ + 1, 0);
    counts_.messages = 0;
    return n;
}

QueueCounts BrokerQueue::Counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

uint64_t BrokerQueue::DroppedOf(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device >= 0 ? droppedByDevice_[device] : droppedOwn_;
}

} // namespace limbridge
