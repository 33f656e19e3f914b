#include "core/HostLog.h"

#include <mutex>

#include "core/Trace.h"

namespace lim {

namespace {

struct HostLog {
    LimLogCallback callback = nullptr;
    void* user = nullptr;
};

// Two records, used in turn: the one the sink reads is never rewritten, and
// SetLogSink, which waits for a line under way, has retired the other.
HostLog records[2];
int next = 0;
std::mutex setLock;

void ToHost(LogLevel level, const LogSite& site, const char* text, void* user) {
    const HostLog* h = static_cast<const HostLog*>(user);
    LimLogLine line;
    line.size = sizeof line;
    line.level = static_cast<int32_t>(level);
    line.deviceId = site.deviceId;
    line.port = site.port;
    line.address = site.address != nullptr ? site.address : "";
    line.text = text;
    h->callback(&line, h->user);
}

} // namespace

bool SetHostLog(LimLogCallback callback, void* user, int32_t maxLevel) {
    if (callback != nullptr && (maxLevel < LIM_LOG_ERROR || maxLevel > LIM_LOG_DEBUG)) {
        return false;
    }
    // Before the lock: a host thread inside SetHostLog may be waiting, under
    // it, for the very line this thread is passing.
    if (InLogSink()) {
        return false;
    }
    std::lock_guard<std::mutex> hold(setLock);
    if (callback == nullptr) {
        return SetLogSink(nullptr, nullptr, LogLevel::Error);
    }
    HostLog& record = records[next];
    record.callback = callback;
    record.user = user;
    if (!SetLogSink(ToHost, &record, static_cast<LogLevel>(maxLevel))) {
        return false;
    }
    next = 1 - next;
    return true;
}

} // namespace lim
