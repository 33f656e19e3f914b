// limctl's output. Lines come from the main thread and from the libraries'
// callback threads, so every line is written whole under one lock; the
// libraries' own trace lines share standard output and land between them.
#pragma once

#include <cstdint>
#include <string>

struct GearlinkStats;

namespace console {

// "HH:MM:SS.mmm <text>" on standard output.
void Say(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));
// "<text>" on standard output, no time stamp.
void Plain(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));
// "limctl: <text>" on standard error.
void Error(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));

// The name of a Gearlink notification code ("connected", ...), or "".
const char* NotificationName(int code);
// A failed attempt's cause (GEARLINK_CAUSE_*) in words ("refused", ...).
const char* FailureCauseName(uint64_t cause);
// True when `s` (as GearlinkGetStats filled it) holds the attempts and the
// last failure: older libraries fill less.
bool HasFailureFields(const GearlinkStats& s);

} // namespace console
