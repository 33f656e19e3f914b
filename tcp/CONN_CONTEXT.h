// CONN_CONTEXT: the session bookkeeping of one connection of a CDP_TCP.
//
// Times are values of the owning worker's seconds tick; 0 in lastReceive and
// lastReset means "not yet set". The context owns its send queue and the
// frames in it. It is used only under the owning session's step lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/LIM_FIFO.h"

class CONN_CONTEXT {
public:
    CONN_CONTEXT() = default;
    virtual ~CONN_CONTEXT();

    CONN_CONTEXT(const CONN_CONTEXT&) = delete;
    CONN_CONTEXT& operator=(const CONN_CONTEXT&) = delete;

    // Stores the parameters, clears the times and replaces the send queue
    // (deleting the frames of the old one).
    void Init(uint16_t retryDelay, uint16_t receiveTimeout, bool keepAliveEnabled,
              uint16_t keepAliveInterval, uint16_t queueCapacity, bool keepQueueWhileDown);

    uint16_t retryDelay = 0;
    uint32_t sendAllowedAt = 0;
    uint16_t receiveTimeout = 0;
    uint32_t lastReceive = 0;
    bool keepAliveEnabled = false;
    uint16_t keepAliveInterval = 0;
    uint32_t lastKeepAlive = 0;
    uint32_t lastReset = 0;
    bool keepQueueWhileDown = true;
    // What the send queue keeps while the link is down (the queue capacity
    // the connection was configured with); while it is up, the queue holds
    // up to kUpCapacity frames and about kUpBytes on their way to the
    // socket, so that they go in large gathered writes. Beyond that, frames
    // wait in the session's inbox, whose byte bound then drops the oldest:
    // the queue takes only what the next writes need, so that it adds next
    // to nothing to what may wait for one connection.
    uint16_t downCapacity = 0;
    static constexpr uint32_t kUpCapacity = 1024;
    static constexpr int64_t kUpBytes = 1 << 20;
    std::unique_ptr<LIM_FIFO> sendQueue;
    // Frames taken out of the send queue for the write under way, oldest
    // first, and how many bytes of the first are written already: a frame
    // the socket took only partly is finished before anything else goes.
    std::deque<uint8_t*> line;
    uint32_t lineWritten = 0;
    // The last write found no room: wait for the socket to be writable.
    bool socketFull = false;
    // A write ran the socket full since its send queue was last seen empty:
    // while the link seems silent, the silence supervision looks once a
    // tick whether the peer still acknowledges what the queue holds, with
    // what it saw last (-1: nothing yet) and at which tick.
    bool ranFull = false;
    int64_t unacknowledgedSeen = -1;
    uint32_t drainCheckTick = 0;
};
