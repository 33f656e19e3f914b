#include "tools/limctl/StopSignal.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace stopsignal {

namespace {

volatile sig_atomic_t requested = 0;

void OnSignal(int sig) {
    requested = 1;
    // The clean shutdown takes seconds; a second Ctrl-C ends the process at once.
    signal(sig, SIG_DFL);
}

} // namespace

void Install() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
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
