#include "tools/limctl/Console.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "gearlink.h"
#include "tools/common/Clock.h"
#include "tools/common/FailureWords.h"

namespace console {

namespace {

std::mutex lineLock;

// A line of any length: a watch table of thousands of rows is one line.
void Emit(FILE* to, const char* prefix, const char* format, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n >= static_cast<int>(sizeof small)) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    } else if (n > 0) {
        text.assign(small, static_cast<size_t>(n));
    }
    va_end(again);
    std::lock_guard<std::mutex> hold(lineLock);
    std::fprintf(to, "%s%s\n", prefix, text.c_str());
    std::fflush(to);
}

} // namespace

void Say(const char* format, ...) {
    std::string stamp = limtool::TimeOfDay() + " ";
    va_list args;
    va_start(args, format);
    Emit(stdout, stamp.c_str(), format, args);
    va_end(args);
}

void Plain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit(stdout, "", format, args);
    va_end(args);
}

void Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit(stderr, "limctl: ", format, args);
    va_end(args);
}

const char* NotificationName(int code) {
    switch (code) {
        case GEARLINK_CONNECTED:
            return "connected";
        case GEARLINK_RECEIVE_TIMEOUT:
            return "receive time-out";
        case GEARLINK_CLOSING:
            return "closing";
        case GEARLINK_KEEPALIVE_ANSWERED:
            return "keep-alive answered";
        case GEARLINK_KEEPALIVE_UNANSWERED:
            return "keep-alive unanswered";
        default:
            return "";
    }
}

const char* FailureCauseName(uint64_t cause) {
    return limtool::FailureWords(cause);
}

bool HasFailureFields(const GearlinkStats& s) {
    return limtool::HasFailureFields(s);
}

} // namespace console
