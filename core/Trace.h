// The libraries' trace lines ("connect to server[...]", "lost connect ...")
// on the host's standard output, each flushed at once, as hosts have always
// seen them. A host whose own output they spoil sets LIMLINK_TRACE=off (or
// 0) in its environment; it is read once, as the library loads.
#pragma once

namespace lim {

// printf-style; nothing when the environment turned the lines off.
void Trace(const char* format, ...);

} // namespace lim
