#include "gearlink/DeviceStats.h"

#include <cstddef>
#include <cstring>

namespace {

// What waits is what came in and has not gone out by any way; a reader
// between two counts may see an exit before its entry.
uint64_t Left(uint64_t in, uint64_t out) {
    return in > out ? in - out : 0;
}

} // namespace

bool DeviceStats::Fill(GearlinkStats* out, uint32_t size) const {
    constexpr uint32_t kHead = offsetof(GearlinkStats, framesReceived);
    if (out == nullptr || size < kHead) {
        return false;
    }
    GearlinkStats s;
    std::memset(&s, 0, sizeof s);
    s.linkUp = linkUp.load(std::memory_order_relaxed) ? 1 : 0;
    // Exits before entries: a frame that moves on meanwhile is then seen at
    // most in both places, never in neither.
    s.framesDelivered = delivered.Frames();
    s.bytesDelivered = delivered.Bytes();
    s.droppedBehindFrames = droppedBehind.Frames();
    s.droppedBehindBytes = droppedBehind.Bytes();
    s.droppedNoCallbackFrames = droppedNoCallback.Frames();
    s.droppedNoCallbackBytes = droppedNoCallback.Bytes();
    s.framesWritten = written.Frames();
    s.bytesWritten = written.Bytes();
    s.droppedSendBoundFrames = droppedSendBound.Frames();
    s.droppedSendBoundBytes = droppedSendBound.Bytes();
    s.droppedLinkDownFrames = droppedLinkDown.Frames();
    s.droppedLinkDownBytes = droppedLinkDown.Bytes();
    s.droppedCutFrames = droppedCut.Frames();
    s.droppedCutBytes = droppedCut.Bytes();
    s.droppedNotSentFrames = droppedNotSent.Frames();
    s.droppedNotSentBytes = droppedNotSent.Bytes();
    s.droppedMemoryFrames = droppedMemory.Frames();
    s.droppedMemoryBytes = droppedMemory.Bytes();
    s.droppedMemorySendFrames = droppedMemorySend.Frames();
    s.droppedMemorySendBytes = droppedMemorySend.Bytes();
    s.framesReceived = received.Frames();
    s.bytesReceived = received.Bytes();
    s.framesAccepted = accepted.Frames();
    s.bytesAccepted = accepted.Bytes();

    s.waitingToHostFrames =
        Left(s.framesReceived, s.framesDelivered + s.droppedBehindFrames +
                                   s.droppedNoCallbackFrames + s.droppedMemoryFrames);
    s.waitingToHostBytes =
        Left(s.bytesReceived, s.bytesDelivered + s.droppedBehindBytes + s.droppedNoCallbackBytes +
                                  s.droppedMemoryBytes);
    s.waitingToDeviceFrames =
        Left(s.framesAccepted, s.framesWritten + s.droppedSendBoundFrames +
                                   s.droppedLinkDownFrames + s.droppedCutFrames +
                                   s.droppedNotSentFrames + s.droppedMemorySendFrames);
    s.waitingToDeviceBytes = Left(
        s.bytesAccepted, s.bytesWritten + s.droppedSendBoundBytes + s.droppedLinkDownBytes +
                             s.droppedCutBytes + s.droppedNotSentBytes + s.droppedMemorySendBytes);

    s.connections = connections.Count();
    s.resetsSilence = resetsSilence.Count();
    s.resetsWriteFailed = resetsWriteFailed.Count();
    s.resetsClosedByDevice = resetsClosedByDevice.Count();
    s.keepAlivesSent = keepAlivesSent.Count();
    s.keepAliveReplies = keepAliveReplies.Count();
    s.keepAliveRoundTripUs = keepAliveRoundTripUs.load(std::memory_order_relaxed);

    // Whole fields: past the head, every field is 8 bytes.
    uint32_t filled = size < sizeof s ? size : static_cast<uint32_t>(sizeof s);
    filled = kHead + (filled - kHead) / 8 * 8;
    s.size = filled;
    std::memcpy(out, &s, filled);
    return true;
}
