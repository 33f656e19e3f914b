#include "tools/limctl/Console.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gearlink.h"
#include "gearscout.h"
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

std::atomic<bool> logToStdout{false};
bool underJournal = false;

const char* LevelName(int32_t level) {
    switch (level) {
        case LIM_LOG_ERROR:
            return "error";
        case LIM_LOG_WARNING:
            return "warning";
        case LIM_LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

// The journal's priorities (syslog's): err, warning, info, debug.
int JournalPriority(int32_t level) {
    switch (level) {
        case LIM_LOG_ERROR:
            return 3;
        case LIM_LOG_WARNING:
            return 4;
        case LIM_LOG_INFO:
            return 6;
        default:
            return 7;
    }
}

void LIM_CALL LibraryLog(const LimLogLine* line, void*) {
    std::string about;
    if (line->deviceId >= 0) {
        about = "device " + std::to_string(line->deviceId) + " (" + line->address + ":" +
                std::to_string(line->port) + "): ";
    } else if (line->port > 0) {
        about = "discovery (port " + std::to_string(line->port) + "): ";
    }
    const bool toStdout = logToStdout.load(std::memory_order_relaxed);
    std::string prefix;
    // The live screen stamps the lines it shows itself.
    if (underJournal && !toStdout) {
        prefix = "<" + std::to_string(JournalPriority(line->level)) + ">";
    } else if (!toStdout) {
        prefix = limtool::TimeOfDay() + " ";
    }
    prefix += std::string("limctl: ") + LevelName(line->level) + ": " + about;
    std::lock_guard<std::mutex> hold(lineLock);
    FILE* to = toStdout ? stdout : stderr;
    std::fprintf(to, "%s%s\n", prefix.c_str(), line->text);
    std::fflush(to);
}

} // namespace

bool InstallLibraryLog(int32_t maxLevel) {
    const char* trace = std::getenv("LIMLINK_TRACE");
    if (trace != nullptr && (std::strcmp(trace, "off") == 0 || std::strcmp(trace, "0") == 0)) {
        return true;
    }
    underJournal = std::getenv("JOURNAL_STREAM") != nullptr;
    bool ok = GetGearlinkVersion() < GEARLINK_VERSION_LOG ||
              GearlinkSetLog(LibraryLog, nullptr, maxLevel);
    ok = (GetGearscoutVersion() < GEARSCOUT_VERSION_LOG ||
          GearscoutSetLog(LibraryLog, nullptr, maxLevel)) &&
         ok;
    return ok;
}

void LibraryLogToStdout(bool on) {
    logToStdout.store(on, std::memory_order_relaxed);
}

bool ParseLogLevel(const std::string& text, int32_t* level) {
    static const struct {
        const char* name;
        int32_t level;
    } kLevels[] = {{"error", LIM_LOG_ERROR},
                   {"warning", LIM_LOG_WARNING},
                   {"info", LIM_LOG_INFO},
                   {"debug", LIM_LOG_DEBUG}};
    for (const auto& l : kLevels) {
        if (text == l.name) {
            *level = l.level;
            return true;
        }
    }
    return false;
}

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
