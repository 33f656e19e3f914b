// The simulator's log: one line per event on standard output, each stamped
// with the time of day. Line-buffered so that a pipe sees each line at once.
// Called from the simulator's one thread only.
#pragma once

#include <cstdint>

namespace simlog {

void Line(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));

// "<who> rx|tx type T (name) len L route R  <hex of the first 32 bytes>"
void Frame(const char* who, const char* direction, const uint8_t* frame, uint32_t length);

} // namespace simlog
