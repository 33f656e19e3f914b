#include "tools/common/Clock.h"

#include <cstdio>

#include "platform/platform.h"

namespace limtool {

int64_t MonotonicMs() {
    return plat::SteadyMs();
}

std::string TimeOfDay() {
    plat::WallTime now = plat::Now();
    return TimeOfDayOf(static_cast<uint64_t>(now.seconds) * 1000 + now.milliseconds);
}

std::string TimeOfDayOf(uint64_t unixMs) {
    plat::WallTime now{static_cast<int64_t>(unixMs / 1000), static_cast<uint16_t>(unixMs % 1000)};
    plat::ClockTime t = plat::LocalClockTime(now.seconds);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour % 100, t.minute % 100,
                  t.second % 100, static_cast<int>(now.milliseconds % 1000));
    return text;
}

} // namespace limtool
