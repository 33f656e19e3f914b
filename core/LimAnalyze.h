// The stream scanner that finds whole LIM frames in received bytes.
//
// LimAnalyze keeps no state: one object may serve any number of streams and
// FindFrame may run on several threads at once.
#pragma once

#include <cstdint>

class LimAnalyze {
public:
    virtual ~LimAnalyze() = default;

    // Looks for the first whole frame in bytes[0..count). Returns how many bytes
    // from the start the caller may discard. When a whole frame was found,
    // *frame points at it inside `bytes` and *frameLength is its totalLength
    // (the result then ends just behind it); otherwise they are null and 0.
    // A frame is reported only when its check word holds, its totalLength is at
    // least the header size and all of its bytes are present. Never allocates.
    uint32_t FindFrame(const uint8_t* bytes, uint32_t count, const uint8_t** frame,
                       int32_t* frameLength) const;
};
