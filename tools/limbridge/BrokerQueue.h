// What waits for the broker: a first-in first-out queue bounded in messages
// and in bytes. When a new message does not fit, the oldest go first, each
// counted (in all and for the device it came from), so that a broker that is
// away or slow costs the bridge a fixed amount of memory and the loss shows
// in the stats.
//
// Threads: Push is called from the libraries' callback threads, Take and
// PutBack from the bridge's broker thread; every call takes one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace limbridge {

struct OutMessage {
    const std::string* topic = nullptr; // outlives the queue (the bridge's topic table)
    std::vector<uint8_t> payload;
    int device = -1; // index into the bridge's devices, -1 for the bridge's own
    // Of a device's frame, for Sparkplug B: the link it came on (see
    // SparkplugEdge) and when it arrived.
    uint32_t link = 0;
    uint64_t unixMs = 0;
};

struct QueueCounts {
    size_t messages = 0, bytes = 0;
    uint64_t dropped = 0, droppedBytes = 0;
};

class BrokerQueue {
public:
    BrokerQueue(size_t maxMessages, size_t maxBytes, size_t devices);

    // True when the queue was empty before: the consumer may be asleep.
    bool Push(OutMessage&& m);
    // Moves up to `n` of the oldest into `out` (appended).
    void Take(size_t n, std::deque<OutMessage>* out);
    // Puts messages that could not be handed on back in front, oldest first;
    // what no longer fits goes as a push's overflow would.
    void PutBack(std::deque<OutMessage>* front);

    // Empties the queue, each message counted as dropped; returns how many.
    size_t DropAll();

    QueueCounts Counts() const;
    // Of one device, or with -1 of the bridge's own messages.
    uint64_t DroppedOf(int device) const;

private:
    void TrimFor(size_t incomingMessages, size_t incomingBytes); // lock held

    const size_t maxMessages_, maxBytes_;
    mutable std::mutex mutex_;
    std::deque<OutMessage> queue_;
    QueueCounts counts_;
    std::vector<uint64_t> droppedByDevice_;
    uint64_t droppedOwn_ = 0;
};

} // namespace limbridge
