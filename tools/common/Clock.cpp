#include "tools/common/Clock.h"

#include <cstdio>

#include "platform/platform.h"

namespace limtool {

int64_t MonotonicMs() {
    return plat::SteadyMs();
}

std::string TimeOfDay() {
    plat::WallTime now = plat::Now();
    plat::ClockTime t = plat::LocalClockTime(now.seconds);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour % 100, t.minute % 100,
                  t.second % 100, static_cast<int>(now.milliseconds % 1000));
    return text;
}

} // namespace limtool
