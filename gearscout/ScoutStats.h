// ScoutStats: what the discovery worker counts, as GearscoutGetStats shows
// it.
//
// The worker thread counts, any thread reads: every counter is a relaxed
// atomic, so neither side takes a lock. The inbox counts its own drops into
// `dropped` (see LIM_FIFO::SetDropTally).
#pragma once

#include <cstdint>

#include "core/FrameTally.h"
#include "gearscout.h"

class ScoutStats {
public:
    FrameTally datagrams;
    EventTally frames;
    EventTally delivered;
    FrameTally dropped;
    EventTally malformed;
    EventTally moves;
    EventTally receiveErrors;

    // Writes at most `size` bytes, whole fields only, and sets out->size to
    // what was written. False for a size below the first two fields.
    bool Fill(GearscoutStats* out, uint32_t size) const;
};
