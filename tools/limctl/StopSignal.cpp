#include "tools/limctl/StopSignal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace stopsignal {

namespace {

volatile std::sig_atomic_t requested = 0;

void OnSignal(int sig) {
    requested = 1;
    // The clean shutdown takes a moment; a second Ctrl-C ends the process at once.
    std::signal(sig, SIG_DFL);
}

} // namespace

// The standard C handler, which every platform's run-time has: Ctrl-C on
// a Windows console arrives as SIGINT there.
void Install() {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
}

bool Requested() {
    return requested != 0;
}

bool SleepUnlessStopped(int64_t ms) {
    // Short naps keep Ctrl-C prompt without a busy wait.
    while (ms > 0 && !Requested()) {
        int64_t nap = std::min<int64_t>(ms, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(nap));
        ms -= nap;
    }
    return Requested();
}

} // namespace stopsignal
