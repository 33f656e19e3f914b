#include "tools/limctl/Console.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "gearlink.h"
#include "tools/common/Clock.h"

namespace console {

namespace {

std::mutex lineLock;

void Emit(FILE* to, const char* prefix, const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(lineLock);
    std::fprintf(to, "%s%s\n", prefix, text);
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

} // namespace console
