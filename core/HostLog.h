// The host's log callback (GearlinkSetLog, GearscoutSetLog) as the sink of
// the library's log: each line is handed over as a LimLogLine.
#pragma once

#include <cstdint>

#include "include/lim_api.h"

namespace lim {

// What the exports return: false for a `maxLevel` outside the LIM_LOG_*
// levels (with a callback) and from inside the callback.
bool SetHostLog(LimLogCallback callback, void* user, int32_t maxLevel);

} // namespace lim
