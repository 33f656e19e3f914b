#include "gearlink/DeviceStats.h"

#include <cstddef>
#include <cstring>

#include "core/LIM_FIFO.h"
#include "platform/platform.h"

namespace {

// What waits is what came in and has not gone out by any way; a reader
// between two counts may see an exit before its entry.
uint64_t Left(uint64_t in, uint64_t out) {
    return in > out ? in - out : 0;
}

} // namespace

void DeviceStats::CountFailure(uint64_t cause) {
    const plat::WallTime now = plat::Now();
    lastFailureUnixMs.store(static_cast<uint64_t>(now.seconds) * 1000 + now.milliseconds,
                            std::memory_order_relaxed);
    lastFailureCause.store(cause, std::memory_order_relaxed);
    connectFailures.Add();
}

DeviceStats::DeviceStats(MemoryBudget* host) : budget(host) {
    if (host == nullptr) {
        return;
    }
    using Side = MemoryBudget::Side;
    const int64_t overhead = LIM_FIFO::kFrameOverhead;
    for (FrameTally* in : {&received}) {
        in->meter = FrameTally::Meter{&budget, Side::ToHost, overhead, false};
    }
    for (FrameTally* out : {&delivered, &droppedBehind, &droppedNoCallback, &droppedMemory}) {
        out->meter = FrameTally::Meter{&budget, Side::ToHost, overhead, true};
    }
    accepted.meter = FrameTally::Meter{&budget, Side::ToDevice, overhead, false};
    for (FrameTally* out : {&written, &droppedSendBound, &droppedLinkDown, &droppedCut,
                            &droppedNotSent, &droppedMemorySend}) {
        out->meter = FrameTally::Meter{&budget, Side::ToDevice, overhead, true};
    }
}

uint64_t DeviceStats::ToDeviceHeld(uint64_t overhead) const {
    // Exits first, as in Fill: a frame that moves on meanwhile is counted
    // as still held, never as gone.
    const uint64_t outFrames = written.Frames() + droppedSendBound.Frames() +
                               droppedLinkDown.Frames() + droppedCut.Frames() +
                               droppedNotSent.Frames() + droppedMemorySend.Frames();
    const uint64_t outBytes = written.Bytes() + droppedSendBound.Bytes() + droppedLinkDown.Bytes() +
                              droppedCut.Bytes() + droppedNotSent.Bytes() +
                              droppedMemorySend.Bytes();
    return Left(accepted.Bytes(), outBytes) + overhead * Left(accepted.Frames(), outFrames);
}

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
    // Failures before attempts, as exits before entries above.
    s.lastFailureUnixMs = lastFailureUnixMs.load(std::memory_order_relaxed);
    s.lastFailureCause = lastFailureCause.load(std::memory_order_relaxed);
    s.connectFailures = connectFailures.Count();
    s.connectAttempts = connectAttempts.Count();

    // Whole fields: past the head, every field is 8 bytes.
    uint32_t filled = size < sizeof s ? size : static_cast<uint32_t>(sizeof s);
    filled = kHead + (filled - kHead) / 8 * 8;
    s.size = filled;
    std::memcpy(out, &s, filled);
    return true;
}
