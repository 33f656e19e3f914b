#include "tools/common/Clock.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace limtool {

int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string TimeOfDay() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm parts{};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return text;
}

} // namespace limtool
