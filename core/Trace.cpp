#include "core/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lim {

namespace {

bool TraceWanted() {
    const char* v = std::getenv("LIMLINK_TRACE");
    return v == nullptr || (std::strcmp(v, "off") != 0 && std::strcmp(v, "0") != 0);
}

// At load time, so that a host's later setenv cannot race a trace line.
const bool traceOn = TraceWanted();

} // namespace

void Trace(const char* format, ...) {
    if (!traceOn) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

} // namespace lim
