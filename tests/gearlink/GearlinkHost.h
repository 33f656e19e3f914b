// A host of the Gearlink C interface for tests: records every callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/gearlink.h"
#include "tests/support/TestFrames.h"

namespace limtest {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Looks at `done` every 20 ms until it holds (true) or timeoutMs has passed.
template <typename Done>
bool WaitUntil(Done done, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct StatusEvent {
    int32_t id;
    int32_t code;
    std::string address;
    int32_t port;
    Clock::time_point at;
    bool terminated; // a NUL within the 16 address bytes
};

struct DataEvent {
    int32_t id;
    uint32_t type;
    Bytes frame;
    uint32_t length;
};

class GearlinkHost {
public:
    static void LIM_CALL OnData(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length,
                                void* user);
    static void LIM_CALL OnStatus(int32_t id, int32_t code, const char* address, int32_t port,
                                  void* user);

    bool Init() { return GearlinkInit(this, &OnData, &OnStatus); }

    std::vector<StatusEvent> Status() const;
    std::vector<DataEvent> Data() const;
    size_t Count(int32_t id, int32_t code) const;
    bool WaitStatus(int32_t id, int32_t code, size_t count, int timeoutMs);
    bool WaitData(size_t count, int timeoutMs);
    // Called on the dispatcher thread, outside the host's lock, after the
    // event was recorded.
    std::function<void(const StatusEvent&)> statusHook;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<StatusEvent> status_;
    std::vector<DataEvent> data_;
};

} // namespace limtest
