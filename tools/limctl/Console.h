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

// The libraries' log lines (GearlinkSetLog, GearscoutSetLog) for both
// libraries, up to `maxLevel` (LIM_LOG_*): each line on standard error as
// "HH:MM:SS.mmm limctl: LEVEL: device ID (ADDRESS:PORT): TEXT"; under systemd
// (JOURNAL_STREAM set) with the journal's priority prefix ("<4>") and no
// time of its own. Nothing is set when LIMLINK_TRACE turns the libraries'
// lines off (=off or =0): they stay off. False when a library refuses.
bool InstallLibraryLog(int32_t maxLevel);
// While the live screen holds the terminal the lines go to standard output,
// where the screen shows them under the table.
void LibraryLogToStdout(bool on);
// "error", "warning", "info", "debug" as a LIM_LOG_* level; false otherwise.
bool ParseLogLevel(const std::string& text, int32_t* level);

// The name of a Gearlink notification code ("connected", ...), or "".
const char* NotificationName(int code);
// A failed attempt's cause (GEARLINK_CAUSE_*) in words ("refused", ...).
const char* FailureCauseName(uint64_t cause);
// True when `s` (as GearlinkGetStats filled it) holds the attempts and the
// last failure: older libraries fill less.
bool HasFailureFields(const GearlinkStats& s);

} // namespace console
