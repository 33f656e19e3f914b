#include "gearscout/ScoutStats.h"

#include <cstddef>
#include <cstring>

bool ScoutStats::Fill(GearscoutStats* out, uint32_t size) const {
    constexpr uint32_t kHead = offsetof(GearscoutStats, datagramsReceived);
    if (out == nullptr || size < kHead) {
        return false;
    }
    GearscoutStats s;
    std::memset(&s, 0, sizeof s);
    // Exits before entries, so that what waits is never taken twice.
    s.framesDelivered = delivered.Count();
    s.framesDropped = dropped.Frames();
    s.framesReceived = frames.Count();
    const uint64_t gone = s.framesDelivered + s.framesDropped;
    s.framesWaiting = s.framesReceived > gone ? s.framesReceived - gone : 0;
    s.datagramsReceived = datagrams.Frames();
    s.bytesReceived = datagrams.Bytes();
    s.malformed = malformed.Count();
    s.moves = moves.Count();
    s.receiveErrors = receiveErrors.Count();

    uint32_t filled = size < sizeof s ? size : static_cast<uint32_t>(sizeof s);
    filled = kHead + (filled - kHead) / 8 * 8;
    s.size = filled;
    std::memcpy(out, &s, filled);
    return true;
}
