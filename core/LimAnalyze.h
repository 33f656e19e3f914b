// The stream scanner that finds whole LIM frames in received bytes.
//
// LimAnalyze keeps no state between calls: one object may serve any number
// of streams and FindFrame may run on several threads at once. Its one
// setting, the longest frame its owner can hold, may be changed while
// FindFrame runs elsewhere; a call then uses the old or the new bound.
#pragma once

#include <atomic>
#include <cstdint>

class LimAnalyze {
public:
    // No bound beyond what a 32-bit totalLength can say.
    static constexpr uint32_t kNoLimit = UINT32_MAX;

    // `maxFrameLength` is the longest frame the owner can ever hold whole,
    // normally the size of its receive buffer.
    explicit LimAnalyze(uint32_t maxFrameLength = kNoLimit) : maxFrameLength_(maxFrameLength) {}
    virtual ~LimAnalyze() = default;

    void SetMaxFrameLength(uint32_t maxFrameLength) {
        maxFrameLength_.store(maxFrameLength, std::memory_order_relaxed);
    }
    uint32_t MaxFrameLength() const { return maxFrameLength_.load(std::memory_order_relaxed); }

    // Looks for the first whole frame in bytes[0..count). Returns how many bytes
    // from the start the caller may discard. When a whole frame was found,
    // *frame points at it inside `bytes` and *frameLength is its totalLength
    // (the result then ends just behind it); otherwise they are null and 0.
    // A frame is reported only when its check word holds, its totalLength is
    // at least the header size and all of its bytes are present. A header
    // whose totalLength exceeds the bound is skipped like one with a wrong
    // check word: waiting for it would stall the stream for good. Never
    // allocates.
    uint32_t FindFrame(const uint8_t* bytes, uint32_t count, const uint8_t** frame,
                       int32_t* frameLength) const;

private:
    std::atomic<uint32_t> maxFrameLength_;
};
