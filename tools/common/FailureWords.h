// The cause of a failed connection attempt (GEARLINK_CAUSE_* of gearlink.h)
// in the words every tool prints. Header-only: it needs the public header's
// numbers and nothing of the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gearlink.h"

namespace limtool {

inline const char* FailureWords(uint64_t cause) {
    switch (cause) {
        case GEARLINK_CAUSE_NONE:
            return "none";
        case GEARLINK_CAUSE_REFUSED:
            return "refused";
        case GEARLINK_CAUSE_UNREACHABLE:
            return "unreachable";
        case GEARLINK_CAUSE_NO_ROUTE:
            return "no route to host";
        case GEARLINK_CAUSE_TIMED_OUT:
            return "timed out";
        case GEARLINK_CAUSE_NO_DESCRIPTOR:
            return "no descriptor left";
        case GEARLINK_CAUSE_NO_MEMORY:
            return "memory refused";
        default:
            return "failed";
    }
}

// True when `s`, as GearlinkGetStats filled it, holds the attempts and the
// last failure: an older library fills less.
inline bool HasFailureFields(const GearlinkStats& s) {
    return s.size >= offsetof(GearlinkStats, lastFailureUnixMs) + sizeof s.lastFailureUnixMs;
}

} // namespace limtool
