// Fake LIM devices for the benchmarks: each a real TCP listener on
// 127.0.0.1, all served by a few epoll threads so that the devices are never
// what a benchmark measures.
//
// A device takes one connection at a time (a new one replaces the old),
// answers every keep-alive (type 10) with a reply (type 11, same route),
// counts the benchmark frames and the keep-alives it receives and, when told
// to, sends a stream of benchmark frames, paced or as fast as the link takes
// them. A device stamps each frame when it generates it, at most 256 KiB
// ahead of what its socket has taken.
//
// Thread contract: Send, Sending, Sent, Received, KeepAlivesOf,
// ResetKeepAliveGaps, AcceptedNs and CpuSeconds may be called from any
// thread while the farm runs in this process. A farm run in a child process
// only serves: its counters stay in the child.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/kit/Kit.h"

namespace bench {

struct Stream {
    uint32_t count = 0;      // frames to send
    uint32_t size = 80;      // bytes per frame
    double rate = 0;         // frames per second; 0: as fast as the link takes them
    int64_t untilNs = 0;     // no frame is sent after this time
    bool randomGaps = false; // with a rate: at random gaps (RandomGapShare)
};

// The keep-alives a device has received, and the shortest and longest time
// between two of them since the gaps were last reset (0 while there was no
// such pair).
struct KeepAlives {
    uint64_t count = 0;
    int64_t lastNs = 0, minGapNs = 0, maxGapNs = 0;
};

class DeviceFarm {
public:
    explicit DeviceFarm(int devices, int threads = 2);
    ~DeviceFarm();
    DeviceFarm(const DeviceFarm&) = delete;
    DeviceFarm& operator=(const DeviceFarm&) = delete;

    int Devices() const { return static_cast<int>(ports_.size()); }
    uint16_t Port(int device) const { return ports_[device]; }

    // Serves on threads of this process.
    void Run();
    // Serves from a child process until this object is destroyed, so that
    // the devices' work does not count as the host's. Call it before this
    // process starts any thread.
    void RunInChild();

    void Send(int device, const Stream& s);
    bool Sending(int device) const;
    uint64_t Sent(int device) const;
    const Tally& Received(int device) const;
    Tally& Received(int device);
    KeepAlives KeepAlivesOf(int device) const;
    void ResetKeepAliveGaps(int device);
    // When the device last took a connection; 0 before its first.
    int64_t AcceptedNs(int device) const;
    // CPU time of the serving threads, so that a benchmark can tell the
    // devices' work from the host's in one process.
    double CpuSeconds() const;

private:
    struct Device;
    struct Worker;
    void Serve(Worker& w);
    void Accept(Worker& w, Device& d);
    void Read(Worker& w, Device& d);
    void Pump(Worker& w, Device& d);
    void Flush(Worker& w, Device& d);
    void Drop(Worker& w, Device& d);

    std::vector<uint16_t> ports_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Worker>> workers_;
    pid_t child_ = -1;
    int childPipe_ = -1;
};

} // namespace bench
