#include "tests/fault/FaultInjector.h"

#include <mutex>

namespace {

struct Site {
    bool armed = false;
    int nth = 0;
    int count = 0;
    int calls = 0;
    int failed = 0;
};

std::mutex lock;
Site sites[static_cast<int>(plat::FaultSite::Count)];

Site& At(plat::FaultSite site) {
    return sites[static_cast<int>(site)];
}

} // namespace

namespace plat {

bool FaultHit(FaultSite site) {
    std::lock_guard<std::mutex> hold(lock);
    Site& s = At(site);
    ++s.calls;
    if (!s.armed || s.calls < s.nth || (s.count >= 0 && s.calls >= s.nth + s.count)) {
        return false;
    }
    ++s.failed;
    return true;
}

} // namespace plat

void FaultInjector::Arm(plat::FaultSite site, int nth, int count) {
    std::lock_guard<std::mutex> hold(lock);
    At(site) = Site{true, nth, count, 0, 0};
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
