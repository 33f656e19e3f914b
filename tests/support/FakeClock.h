// A wall clock for workers that the test sets: CDP::SetClock(&FakeClock::Now)
// makes the seconds tick follow FakeClock::seconds instead of real time.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace limtest {

struct FakeClock {
    static std::atomic<int64_t> seconds;
    static plat::WallTime Now() { return plat::WallTime{seconds.load(), 0}; }
};

} // namespace limtest
