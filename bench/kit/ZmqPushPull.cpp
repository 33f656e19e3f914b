#include "bench/kit/ZmqPushPull.h"

#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/kit/Kit.h"

namespace bench {

ZmqFigures ZmqPushPull(uint32_t size, int64_t warmNs, int64_t windowNs) {
    ZmqFigures z;
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    void* push = zmq_socket(context, ZMQ_PUSH);
    char endpoint[256];
    size_t length = sizeof endpoint;
    // A receive timeout only lets the counting thread notice the end; it
    // changes nothing of how messages move.
    const int timeoutMs = 100;
    if (zmq_bind(pull, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0 ||
        zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs) != 0 ||
        zmq_connect(push, endpoint) != 0) {
        std::fprintf(stderr, "zeromq: %s\n", zmq_strerror(zmq_errno()));
        zmq_close(push);
        zmq_close(pull);
        zmq_ctx_term(context);
        return z;
    }
    z.available = true;

    Tally received;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(size);
        while (!stop) {
            int n = zmq_recv(pull, buffer.data(), buffer.size(), 0);
            if (n == static_cast<int>(size)) {
                received.Count(buffer.data(), size);
            }
        }
    });
    const int64_t start = NowNs();
    const int64_t until = start + warmNs + windowNs;
    std::atomic<uint64_t> sent{0};
    std::thread writer([&] {
        std::vector<uint8_t> f = BenchFrame(size);
        uint32_t i = 0;
        while ((i % 64 != 0 || NowNs() < until) &&
               zmq_send(push, f.data(), f.size(), 0) == static_cast<int>(f.size())) {
            Stamp(f.data(), ++i, NowNs());
        }
        sent = i;
    });
    SleepUntilNs(start + warmNs);
    const Snapshot first = Take(received);
    const int64_t windowStart = NowNs();
    SleepUntilNs(until);
    const Snapshot last = Take(received);
    const int64_t windowEnd = NowNs();
    writer.join();
    Drain([&] { return received.frames.load(); }, sent, kSec / 2, NowNs() + 5 * kSec);
    stop = true;
    reader.join();
    z.sent = sent;
    z.received = received.frames;
    z.framesPerSec = static_cast<double>(last.frames - first.frames) /
                     (static_cast<double>(windowEnd - windowStart) / kSec);
    const int noLinger = 0;
    zmq_setsockopt(push, ZMQ_LINGER, &noLinger, sizeof noLinger);
    zmq_setsockopt(pull, ZMQ_LINGER, &noLinger, sizeof noLinger);
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
    return z;
}

} // namespace bench
