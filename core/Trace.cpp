#include "core/Trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace lim {

namespace {

bool TraceWanted() {
    const char* v = std::getenv("LIMLINK_TRACE");
    return v == nullptr || (std::strcmp(v, "off") != 0 && std::strcmp(v, "0") != 0);
}

// At load time, so that a host's later setenv cannot race a trace line.
const bool traceOn = TraceWanted();

struct SinkState {
    std::mutex lock;
    LogSink sink = nullptr; // guarded by lock
    void* user = nullptr;
    // Read without the lock, to decide whether to take it.
    std::atomic<bool> set{false};
    std::atomic<int32_t> maxLevel{0};
};

SinkState& State() {
    // Never destroyed: library threads may log while the process ends.
    static SinkState* state = new SinkState;
    return *state;
}

thread_local bool inSink = false;

std::string Format(const char* format, va_list args) {
    char small[512];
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
    return text;
}

// False when no sink takes lines of `level`.
bool Pass(LogLevel level, const LogSite& site, const char* format, va_list args) {
    SinkState& s = State();
    if (!s.set.load(std::memory_order_acquire)) {
        return false;
    }
    if (static_cast<int32_t>(level) > s.maxLevel.load(std::memory_order_relaxed)) {
        return true;
    }
    std::string text = Format(format, args);
    // A log line has no line end, nor the trace lines' trailing blank.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.sink == nullptr || inSink) {
        return s.sink != nullptr;
    }
    inSink = true;
    s.sink(level, site, text.c_str(), s.user);
    inSink = false;
    return true;
}

} // namespace

void Trace(LogLevel level, const LogSite& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool passed = Pass(level, site, format, args);
    va_end(args);
    if (passed || !traceOn) {
        return;
    }
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void Log(LogLevel level, const LogSite& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Pass(level, site, format, args);
    va_end(args);
}

bool LogWanted(LogLevel level) {
    const SinkState& s = State();
    return s.set.load(std::memory_order_acquire) &&
           static_cast<int32_t>(level) <= s.maxLevel.load(std::memory_order_relaxed);
}

bool InLogSink() {
    return inSink;
}

bool SetLogSink(LogSink sink, void* user, LogLevel maxLevel) {
    if (inSink) {
        return false;
    }
    SinkState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    s.sink = sink;
    s.user = user;
    s.maxLevel.store(static_cast<int32_t>(maxLevel), std::memory_order_relaxed);
    s.set.store(sink != nullptr, std::memory_order_release);
    return true;
}

} // namespace lim
