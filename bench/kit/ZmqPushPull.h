// An anchor from outside this protocol: ZeroMQ PUSH/PULL over 127.0.0.1 TCP
// with its default settings, one thread sending as fast as zmq_send returns
// and one counting what arrives, with the same frames as the devices send.
// Built from ZmqPushPull.cpp where pkg-config finds libzmq, and from
// ZmqMissing.cpp (which reports that) elsewhere.
#pragma once

#include <cstdint>

namespace bench {

struct ZmqFigures {
    bool available = false;
    uint64_t sent = 0, received = 0; // over the whole run, after a drain
    double framesPerSec = 0;         // over the window
};

// Sends for `warmNs`, then measures over `windowNs`.
ZmqFigures ZmqPushPull(uint32_t size, int64_t warmNs, int64_t windowNs);

} // namespace bench
