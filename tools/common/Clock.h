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
// The same for `unixMs`, milliseconds since 1970-01-01 UTC.
std::string TimeOfDayOf(uint64_t unixMs);

} // namespace limtool
