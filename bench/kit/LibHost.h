// The library as a host uses it: one GearlinkInit with callbacks that count,
// per device, the benchmark frames and the notifications that arrive.
//
// GearlinkInit is the caller's, once per process; Finish ends the process.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "bench/kit/DeviceFarm.h"
#include "bench/kit/Kit.h"
#include "gearlink.h"

namespace bench {

class LibHost {
public:
    explicit LibHost(int devices);
    LibHost(const LibHost&) = delete;
    LibHost& operator=(const LibHost&) = delete;

    // Opens ids 0.. at the farm's devices from `firstPort` on, one call after
    // the other until `count` are open or the deadline; the time of each call
    // goes to `callNs` when given. Returns how many were opened.
    int OpenAll(const DeviceFarm& farm, int firstDevice, int count, int64_t untilNs,
                std::vector<int64_t>* callNs = nullptr);
    // Devices that have reported GEARLINK_CONNECTED at least once.
    int Connected() const { return connected_.load(); }
    // When device `id` first reported GEARLINK_CONNECTED; 0 before.
    int64_t ConnectedAtNs(int id) const { return connectedAt_[static_cast<size_t>(id)]; }
    // The data callback spends `ns` on each frame after counting it, as a
    // slow host would.
    void SetHandlerNs(int64_t ns) { handlerNs_ = ns; }
    bool WaitConnected(int count, int64_t untilNs) const;
    uint64_t Notifications(int code) const;
    Tally& Received(int id) { return received_[static_cast<size_t>(id)]; }
    uint64_t ReceivedTotal() const;

    // GearlinkDestory on a thread of its own: the ns it took, or -1 when it
    // was still running after `capNs`; it is then left running, and the
    // process must end without calling the library again.
    static int64_t Destroy(int64_t capNs);
    // Destroys within `capNs`, says how long it took, and ends the process
    // (a destroy cut short cannot be waited for).
    [[noreturn]] static void Finish(int64_t capNs);

private:
    static void OnData(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length,
                       void* user);
    static void OnBatch(const GearlinkFrameRef* frames, uint32_t count, void* user);
    static void OnStatus(int32_t id, int32_t code, const char* address, int32_t port, void* user);

    std::vector<Tally> received_;
    std::unique_ptr<std::atomic<int64_t>[]> connectedAt_;
    std::atomic<int64_t> handlerNs_{0};
    std::atomic<int> connected_{0};
    std::atomic<uint64_t> notifications_[5] = {};
};

} // namespace bench
