#include "tests/fault/FaultInjector.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

struct Site {
    bool armed = false;
    int nth = 0;
    int count = 0;
    int calls = 0;
    int failed = 0;
    int holdUs = 0;
};

std::mutex lock;
Site sites[static_cast<int>(plat::FaultSite::Count)];

Site& At(plat::FaultSite site) {
    return sites[static_cast<int>(site)];
}

} // namespace

namespace plat {

bool FaultHit(FaultSite site) {
    int holdUs = 0;
    bool fail = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        Site& s = At(site);
        ++s.calls;
        holdUs = s.holdUs;
        fail = s.armed && s.calls >= s.nth && (s.count < 0 || s.calls < s.nth + s.count);
        if (fail) {
            ++s.failed;
        }
    }
    if (holdUs > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(holdUs));
    }
    return fail;
}

} // namespace plat

void FaultInjector::Arm(plat::FaultSite site, int nth, int count) {
    std::lock_guard<std::mutex> hold(lock);
    At(site) = Site{true, nth, count, 0, 0};
}

void FaultInjector::Hold(plat::FaultSite site, int microseconds) {
    std::lock_guard<std::mutex> hold(lock);
    At(site).holdUs = microseconds;
}

void FaultInjector::Disarm(plat::FaultSite site) {
    std::lock_guard<std::mutex> hold(lock);
    At(site) = Site{};
}

void FaultInjector::DisarmAll() {
    std::lock_guard<std::mutex> hold(lock);
    for (Site& s : sites) {
        s = Site{};
    }
}

int FaultInjector::Calls(plat::FaultSite site) {
    std::lock_guard<std::mutex> hold(lock);
    return At(site).calls;
}

int FaultInjector::Failed(plat::FaultSite site) {
    std::lock_guard<std::mutex> hold(lock);
    return At(site).failed;
}
