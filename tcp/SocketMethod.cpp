#include "tcp/SocketMethod.h"

#include <cstring>
#include <new>

#include "platform/FaultPoint.h"

namespace {

int32_t Grown(const SOCKET_SLOT& slot) {
    const int64_t twice = 2 * static_cast<int64_t>(slot.receiveSize);
    return twice < slot.receiveCapacity ? static_cast<int32_t>(twice) : slot.receiveCapacity;
}

} // namespace

#include "core/Trace.h"

SocketMethod::SocketMethod() : slots(new SOCKET_SLOT[kSlotCount]), slotCount(kSlotCount) {}

SocketMethod::~SocketMethod() {
    ReleaseSlots();
}

int SocketMethod::SendBytes(plat::SocketHandle target, const uint8_t* bytes, int count) {
    if (target < 0 || bytes == nullptr || count <= 0) {
        return -1;
    }
    bool writable = false;
    int ready = plat::WaitReady(target, false, true, 10, nullptr, &writable);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0 || !writable) {
        return 0;
    }
    int n = plat::StreamSend(target, bytes, count);
    return n < 0 ? -1 : n;
}

int SocketMethod::SendParts(plat::SocketHandle target, const plat::SendPart* parts, int count) {
    if (target < 0 || parts == nullptr || count <= 0 || count > plat::kMaxSendParts) {
        return -1;
    }
    int n = plat::StreamSendParts(target, parts, count);
    return n < 0 ? -1 : n;
}

int SocketMethod::ReceiveBytes(plat::SocketHandle socket, uint8_t* buffer, int size) {
    if (socket < 0 || buffer == nullptr || size <= 0) {
        return -1;
    }
    // The sockets are non-blocking and a read is only tried once a wait saw
    // them readable (or could not tell): asking again first would cost a
    // second system call for every read.
    const int n = plat::StreamRecv(socket, buffer, size);
    if (n > 0) {
        return n;
    }
    return n < 0 && plat::IsRetryError(plat::LastSocketError()) ? 0 : -1;
}

int SocketMethod::ConfigureSlot(const char*, int32_t, int, int32_t, int32_t, bool, bool, int32_t) {
    return -1;
}

bool SocketMethod::SetSlotEnabled(bool, int) {
    return false;
}

bool SocketMethod::GetSlotState(bool*, bool*, int) {
    return false;
}

void SocketMethod::OnSlotClosing(int, plat::SocketHandle, const char*) {}

void SocketMethod::MaintainSlots() {}

int SocketMethod::OnBytesReceived(int, const uint8_t*, int count) {
    return count;
}

int SocketMethod::OnSlotLost(int) {
    return 1;
}

void SocketMethod::OnBytesAtClose(int, const uint8_t*, int) {}

bool SocketMethod::MayGrowReceive(int, int32_t) {
    return true;
}

void SocketMethod::CloseSlot(int index) {
    if (!ValidIndex(index)) {
        return;
    }
    SOCKET_SLOT& slot = slots[index];
    if (slot.connected && offering_ != index && slot.receiveFill > slot.receiveStart) {
        // Read from the socket before it closes: the consumer takes what
        // whole frames the bytes hold, ahead of the close's own hooks.
        OnBytesAtClose(index, slot.receiveBuffer.get() + slot.receiveStart,
                       slot.receiveFill - slot.receiveStart);
    }
    slot.connected = false;
    slot.connecting = false;
    slot.attemptFailed = false;
    slot.reads.OfferFrames();
    slot.readEnded = false;
    slot.receiveStart = 0;
    slot.receiveFill = 0;
    slot.effectiveSendBuffer = 0;
    if (slot.receiveSize > kInitialReceive) {
        // A link that is gone needs no large buffer: the next one starts
        // small again.
        slot.receiveBuffer.reset();
        slot.receiveSize = 0;
    }
    if (slot.socketHandle >= 0) {
        OnSlotClosing(index, slot.socketHandle, slot.address);
        plat::ShutdownAndClose(slot.socketHandle);
        slot.socketHandle = plat::kNoSocket;
    }
}

void SocketMethod::PollReceive() {
    for (int i = 0; i < slotCount; ++i) {
        SOCKET_SLOT& slot = slots[i];
        const bool hinted = slot.reads.BeginPoll();
        slot.drained = false;
        if (slot.readEnded) {
            if (slot.connected) {
                EndReads(i);
            }
            continue;
        }
        if (slot.reads.ReadsWait() || !hinted) {
            if (slot.reads.HoldsFrames() && slot.enabled && slot.connected &&
                slot.receiveFill > slot.receiveStart) {
                OfferHeld(i);
            }
            if (!hinted && !slot.reads.ReadsWait() && slot.receiveFill == slot.receiveStart &&
                slot.receiveSize > kInitialReceive &&
                plat::SteadyMs() - slot.lastBytesMs >= kShrinkAfterMs) {
                // Idle again, with nothing held: the buffer goes back to its
                // first size (made again before the next read).
                slot.receiveBuffer.reset();
                slot.receiveSize = 0;
                slot.receiveStart = 0;
                slot.receiveFill = 0;
            }
            continue;
        }
        for (int reads = 0; reads < kMaxReadsPerPoll; ++reads) {
            if (!slot.enabled || !slot.connected || slot.socketHandle < 0) {
                break;
            }
            if (slot.receiveSize == 0 &&
                !ResizeReceive(slot, slot.receiveCapacity < kInitialReceive ? slot.receiveCapacity
                                                                            : kInitialReceive)) {
                // No memory now: the bytes wait in the socket.
                break;
            }
            if (slot.receiveStart >= slot.receiveSize / 2 ||
                (slot.receiveStart > 0 && slot.receiveFill == slot.receiveSize &&
                 !slot.reads.HoldsFrames())) {
                // What was taken fills half the buffer, or nothing more
                // fits the frame begun at its end: move what is held to the
                // front. Moving only then moves each byte about once,
                // however little the consumer takes at a time; whole frames
                // that wait for room need no more bytes behind them.
                std::memmove(slot.receiveBuffer.get(), slot.receiveBuffer.get() + slot.receiveStart,
                             static_cast<size_t>(slot.receiveFill - slot.receiveStart));
                slot.receiveFill -= slot.receiveStart;
                slot.receiveStart = 0;
            }
            if (slot.receiveFill == slot.receiveSize) {
                // Full: offered once more (its consumer may have room now).
                const int32_t start = slot.receiveStart;
                if (!OfferHeld(i) || slot.reads.ReadsWait()) {
                    break;
                }
                if (slot.receiveStart == start && slot.receiveFill == slot.receiveSize) {
                    if (slot.reads.HoldsFrames()) {
                        // Whole frames wait for room: nothing more is read.
                        break;
                    }
                    if (slot.receiveSize < slot.receiveCapacity) {
                        // A frame longer than the buffer so far: it grows.
                        if (!MayGrowReceive(i, Grown(slot) - slot.receiveSize) ||
                            !ResizeReceive(slot, Grown(slot))) {
                            // No room to grow now: the bytes wait in the
                            // socket, and the socket is not watched for
                            // them until the next look.
                            slot.reads.RefuseGrowth();
                            break;
                        }
                        continue;
                    }
                    // Nothing taken and nothing held back: the buffer holds
                    // no whole frame and never will.
                    slot.receiveStart = 0;
                    slot.receiveFill = 0;
                }
                if (slot.receiveStart > 0) {
                    continue;
                }
            }
            const int space = slot.receiveSize - slot.receiveFill;
            int n =
                ReceiveBytes(slot.socketHandle, slot.receiveBuffer.get() + slot.receiveFill, space);
            if (n < 0) {
                EndReads(i);
                break;
            }
            slot.drained = n < space;
            // Bytes held from before are offered again even when nothing new
            // came, but only once a poll.
            if (n == 0 && (reads > 0 || slot.receiveFill == slot.receiveStart)) {
                break;
            }
            slot.receiveFill += n;
            if (n > 0 && slot.receiveSize > kInitialReceive) {
                slot.lastBytesMs = plat::SteadyMs();
            }
            if (!OfferHeld(i)) {
                break;
            }
            if (n == space && slot.receiveSize < slot.receiveCapacity &&
                MayGrowReceive(i, Grown(slot) - slot.receiveSize)) {
                // The socket may hold more: a larger buffer takes a burst in
                // fewer reads (and a failed growth only costs more of them).
                ResizeReceive(slot, Grown(slot));
            }
            // A read that did not fill the space took all the socket held; a
            // full buffer that nothing consumed waits for the next poll, as
            // does one whose consumer stopped taking.
            if (n < space || slot.receiveFill == slot.receiveSize || slot.reads.ReadsWait()) {
                break;
            }
        }
    }
}

bool SocketMethod::OfferHeld(int index) {
    SOCKET_SLOT& slot = slots[index];
    slot.reads.OfferFrames();
    const int held = slot.receiveFill - slot.receiveStart;
    const int outer = offering_;
    offering_ = index;
    int r = OnBytesReceived(index, slot.receiveBuffer.get() + slot.receiveStart, held);
    offering_ = outer;
    // The consumer may have closed the slot meanwhile (a reset): what it
    // held is gone then.
    if (slot.receiveFill == 0) {
        return false;
    }
    if (r > 0 && r < held) {
        slot.receiveStart += r;
    } else if (r > 0) {
        slot.receiveStart = 0;
        slot.receiveFill = 0;
    }
    return true;
}

void SocketMethod::EndReads(int index) {
    SOCKET_SLOT& slot = slots[index];
    slot.readEnded = true;
    // Frames that were whole when the link ended reach the consumer: held
    // back for want of room, they would otherwise go with the socket, and
    // they are the newest the peer sent.
    if (slot.receiveFill > slot.receiveStart && (!OfferHeld(index) || !slot.connected)) {
        return;
    }
    if (slot.reads.HoldsFrames() && slot.receiveFill > slot.receiveStart) {
        return;
    }
    lim::Trace(lim::LogLevel::Warning, LogSiteOf(index), "lost connect [%s] port [%d] \r\n",
               slot.address, slot.port);
    OnSlotLost(index);
    CloseSlot(index);
}

bool SocketMethod::ResizeReceive(SOCKET_SLOT& slot, int32_t size) {
    const int32_t held = slot.receiveFill - slot.receiveStart;
    if (size < held || size <= 0) {
        return false;
    }
    if (size > kInitialReceive && plat::FaultHit(plat::FaultSite::ReceiveGrowth)) {
        return false;
    }
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!bigger) {
        return false;
    }
    if (held > 0) {
        std::memcpy(bigger.get(), slot.receiveBuffer.get() + slot.receiveStart,
                    static_cast<size_t>(held));
    }
    slot.receiveBuffer = std::move(bigger);
    slot.receiveSize = size;
    slot.receiveStart = 0;
    slot.receiveFill = held;
    return true;
}

void SocketMethod::ReleaseSlots() {
    if (!slots) {
        return;
    }
    for (int i = 0; i < slotCount; ++i) {
        SOCKET_SLOT& slot = slots[i];
        slot.enabled = false;
        slot.connected = false;
        std::memset(slot.address, 0, sizeof slot.address);
        slot.port = -1;
        slot.receiveStart = 0;
        slot.receiveFill = 0;
        slot.receiveCapacity = 0;
        slot.receiveSize = 0;
        slot.sendBufferSize = 0;
        slot.receiveBuffer.reset();
        if (slot.socketHandle >= 0) {
            plat::ShutdownAndClose(slot.socketHandle);
            slot.socketHandle = plat::kNoSocket;
        }
    }
    slots.reset();
    slotCount = 0;
}

lim::LogSite SocketMethod::LogSiteOf(int index) const {
    lim::LogSite site;
    site.deviceId = logDeviceId_.load(std::memory_order_relaxed);
    if (ValidIndex(index)) {
        site.address = slots[index].address;
        site.port = slots[index].port;
    }
    return site;
}
