// Ctrl-C and SIGTERM for the long-running commands. The handler only sets a
// flag; the command notices it on its main thread and shuts the library down
// there, never inside the handler. A second signal ends the process at once.
#pragma once

#include <cstdint>

namespace stopsignal {

void Install();
bool Requested();
// Sleeps up to `ms`, returning early (true) once a stop was requested.
bool SleepUnlessStopped(int64_t ms);

} // namespace stopsignal
