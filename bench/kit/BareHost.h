// The floor every benchmark is measured against: a host that is nothing but
// plain TCP sockets through 127.0.0.1, one reader thread for all of them,
// blocking writes on the caller's thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/kit/Kit.h"

namespace bench {

class BareHost {
public:
    explicit BareHost(int links);
    ~BareHost();
    BareHost(const BareHost&) = delete;
    BareHost& operator=(const BareHost&) = delete;

    bool Connect(int link, uint16_t port);
    // Blocks until the socket has taken every byte.
    void Send(int link, const uint8_t* frame, size_t length);
    Tally& Received(int link) { return links_[static_cast<size_t>(link)]->received; }
    // The reader spends `ns` on each frame after counting it, as a slow host
    // would, on the frames as each read brings them.
    void SetHandlerNs(int64_t ns) { handlerNs_ = ns; }
    // CPU time of the reader thread.
    double CpuSeconds() { return ThreadCpuSeconds(thread_); }

private:
    struct Link {
        int fd = -1;
        Cutter cutter;
        Tally received;
    };
    void Loop();

    std::vector<std::unique_ptr<Link>> links_;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> handlerNs_{0};
    std::thread thread_;
};

} // namespace bench
