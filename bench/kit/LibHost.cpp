#include "bench/kit/LibHost.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gearlink.h"

namespace bench {

LibHost::LibHost(int devices)
    : received_(static_cast<size_t>(devices)),
      connectedAt_(new std::atomic<int64_t>[static_cast<size_t>(devices)]()) {
    if (BatchCallbackWanted() && !GearlinkSetBatchCallback(&LibHost::OnBatch, 0)) {
        std::fprintf(stderr, "GearlinkSetBatchCallback failed\n");
        std::exit(1);
    }
    if (!GearlinkInit(this, &LibHost::OnData, &LibHost::OnStatus)) {
        std::fprintf(stderr, "GearlinkInit failed\n");
        std::exit(1);
    }
}

void LIM_CALL LibHost::OnData(int32_t id, uint32_t, const uint8_t* frame, uint32_t length,
                              void* user) {
    auto* self = static_cast<LibHost*>(user);
    if (id >= 0 && static_cast<size_t>(id) < self->received_.size()) {
        self->received_[static_cast<size_t>(id)].Count(frame, length);
    }
    if (const int64_t ns = self->handlerNs_.load(std::memory_order_relaxed)) {
        SpinNs(ns);
    }
}

void LIM_CALL LibHost::OnBatch(const GearlinkFrameRef* frames, uint32_t count, void* user) {
    for (uint32_t i = 0; i < count; ++i) {
        OnData(frames[i].deviceId, frames[i].type, frames[i].frame, frames[i].length, user);
    }
}

void LIM_CALL LibHost::OnStatus(int32_t id, int32_t code, const char*, int32_t, void* user) {
    auto* self = static_cast<LibHost*>(user);
    if (code >= GEARLINK_CONNECTED && code <= GEARLINK_KEEPALIVE_UNANSWERED) {
        self->notifications_[code - GEARLINK_CONNECTED]++;
    }
    int64_t never = 0;
    if (code == GEARLINK_CONNECTED && id >= 0 && static_cast<size_t>(id) < self->received_.size() &&
        self->connectedAt_[id].compare_exchange_strong(never, NowNs())) {
        self->connected_++;
    }
}

int LibHost::OpenAll(const DeviceFarm& farm, int firstDevice, int count, int64_t untilNs,
                     std::vector<int64_t>* callNs) {
    int opened = 0;
    while (opened < count && NowNs() < untilNs) {
        int64_t start = NowNs();
        if (!OpenGearlink(opened, "127.0.0.1", farm.Port(firstDevice + opened))) {
            std::fprintf(stderr, "OpenGearlink(%d) failed\n", opened);
            break;
        }
        if (callNs != nullptr) {
            callNs->push_back(NowNs() - start);
        }
        ++opened;
    }
    return opened;
}

bool LibHost::WaitConnected(int count, int64_t untilNs) const {
    while (Connected() < count && NowNs() < untilNs) {
        SleepMs(1);
    }
    return Connected() >= count;
}

uint64_t LibHost::Notifications(int code) const {
    return notifications_[code - GEARLINK_CONNECTED].load();
}

uint64_t LibHost::ReceivedTotal() const {
    uint64_t n = 0;
    for (const Tally& t : received_) {
        n += t.frames.load(std::memory_order_acquire);
    }
    return n;
}

int64_t LibHost::Destroy(int64_t capNs) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int64_t start = NowNs();
    std::thread([done] {
        GearlinkDestory();
        *done = true;
    }).detach();
    while (!*done && NowNs() - start < capNs) {
        SleepMs(1);
    }
    return *done ? NowNs() - start : -1;
}

void LibHost::Finish(int64_t capNs) {
    int64_t took = Destroy(capNs);
    std::fprintf(Report(), "\nGearlinkDestory at the end: %s\n",
                 took < 0 ? Cut(capNs).c_str() : Format("%.2f s", took / 1e9).c_str());
    std::fflush(Report());
    _exit(0);
}

} // namespace bench
