// Time for the tools: a monotonic millisecond clock for schedules and the
// wall-clock time of day for log lines. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace limtool {

// Milliseconds of a monotonic clock; only differences mean anything.
int64_t MonotonicMs();

// "HH:MM:SS.mmm", local time.
std::string TimeOfDay();

} // namespace limtool
