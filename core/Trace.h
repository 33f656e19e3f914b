// The libraries' trace lines ("connect to server[...]", "lost connect ...")
// and their log.
//
// Without a log sink the trace lines go to the host's standard output, each
// flushed at once, as hosts have always seen them; a host whose own output
// they spoil sets LIMLINK_TRACE=off (or 0) in its environment, read once, as
// the library loads. With a sink (the host's log callback, set through the
// library's export) every line goes to the sink instead, without its line
// end, with a level and the device it is about; and a few lines that have no
// trace line of their own (Log) go to the sink alone. LIMLINK_TRACE does not
// hold back what a sink asked for.
//
// Thread contract: Trace and Log may be called from any thread. The sink is
// called one line at a time, under a lock that SetLogSink takes too: once
// SetLogSink has returned, the old sink is never called again. A sink must
// not call SetLogSink (it returns false there).
#pragma once

#include <cstdint>

namespace lim {

enum class LogLevel : int32_t { Error = 1, Warning = 2, Info = 3, Debug = 4 };

// What a line is about: a device's id, address and port (-1, "" and 0 for
// none).
struct LogSite {
    int32_t deviceId = -1;
    const char* address = "";
    int32_t port = 0;
};

using LogSink = void (*)(LogLevel level, const LogSite& site, const char* text, void* user);

// A trace line of today (printf-style, with its line end): to the sink at
// `level`, or without one printed as it always was.
void Trace(LogLevel level, const LogSite& site, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A line for the sink alone (no line end); nothing without one.
void Log(LogLevel level, const LogSite& site, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// True when a sink would take a line of `level`: to skip building one.
bool LogWanted(LogLevel level);

// True on a thread that is inside the sink now.
bool InLogSink();

// Replaces the sink (nullptr: the trace lines again); lines above
// `maxLevel` are not passed. False, nothing changed, from inside the sink.
bool SetLogSink(LogSink sink, void* user, LogLevel maxLevel);

} // namespace lim
