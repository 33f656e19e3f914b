// limctl's output. Lines come from the main thread and from the libraries'
// callback threads, so every line is written whole under one lock; the
// libraries' own trace lines share standard output and land between them.
#pragma once

#include <string>

namespace console {

// "HH:MM:SS.mmm <text>" on standard output.
void Say(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));
// "<text>" on standard output, no time stamp.
void Plain(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));
// "limctl: <text>" on standard error.
void Error(const char* format, ...) __attribute__((format(LIM_PRINTF_FORMAT, 1, 2)));

// The name of a Gearlink notification code ("connected", ...), or "".
const char* NotificationName(int code);

} // namespace console
