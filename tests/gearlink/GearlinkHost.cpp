#include "tests/gearlink/GearlinkHost.h"

#include <cstring>

namespace limtest {

void LIM_CALL GearlinkHost::OnData(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length,
                                   void* user) {
    GearlinkHost* host = static_cast<GearlinkHost*>(user);
    std::lock_guard<std::mutex> hold(host->lock_);
    host->data_.push_back(DataEvent{id, type, Bytes(frame, frame + length), length});
    host->changed_.notify_all();
}

void LIM_CALL GearlinkHost::OnStatus(int32_t id, int32_t code, const char* address, int32_t port,
                                     void* user) {
    GearlinkHost* host = static_cast<GearlinkHost*>(user);
    StatusEvent e{id,   code,         std::string(address, strnlen(address, 16)),
                  port, Clock::now(), std::memchr(address, 0, 16) != nullptr};
    {
        std::lock_guard<std::mutex> hold(host->lock_);
        host->status_.push_back(e);
        host->changed_.notify_all();
    }
    if (host->statusHook) {
        host->statusHook(e);
    }
}

std::vector<StatusEvent> GearlinkHost::Status() const {
    std::lock_guard<std::mutex> hold(lock_);
    return status_;
}

std::vector<DataEvent> GearlinkHost::Data() const {
    std::lock_guard<std::mutex> hold(lock_);
    return data_;
}

size_t GearlinkHost::Count(int32_t id, int32_t code) const {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const StatusEvent& e : status_) {
        n += (e.id == id && e.code == code) ? 1 : 0;
    }
    return n;
}

bool GearlinkHost::WaitStatus(int32_t id, int32_t code, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const StatusEvent& e : status_) {
            n += (e.id == id && e.code == code) ? 1 : 0;
        }
        return n >= count;
    });
}

bool GearlinkHost::WaitData(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return data_.size() >= count; });
}

} // namespace limtest
