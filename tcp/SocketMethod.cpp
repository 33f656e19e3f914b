#include "tcp/SocketMethod.h"

#include <cstdio>
#include <cstring>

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
    return n <= 0 ? -1 : n;
}

int SocketMethod::SendParts(plat::SocketHandle target, const plat::SendPart* parts, int count) {
    if (target < 0 || parts == nullptr || count <= 0 || count > plat::kMaxSendParts) {
        return -1;
    }
    int n = plat::StreamSendParts(target, parts, count);
    return n <= 0 ? -1 : n;
}

int SocketMethod::ReceiveBytes(plat::SocketHandle socket, uint8_t* buffer, int size) {
    if (socket < 0 || buffer == nullptr || size <= 0) {
        return -1;
    }
    bool readable = false;
    int ready = plat::WaitReady(socket, true, false, 50, &readable, nullptr);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0 || !readable) {
        return 0;
    }
    int n = plat::StreamRecv(socket, buffer, size);
    return n <= 0 ? -1 : n;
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

void SocketMethod::CloseSlot(int index) {
    if (!ValidIndex(index)) {
        return;
    }
    SOCKET_SLOT& slot = slots[index];
    slot.connected = false;
    slot.connecting = false;
    slot.attemptFailed = false;
    slot.receiveFill = 0;
    slot.effectiveSendBuffer = 0;
    if (slot.socketHandle >= 0) {
        OnSlotClosing(index, slot.socketHandle, slot.address);
        plat::ShutdownAndClose(slot.socketHandle);
        slot.socketHandle = plat::kNoSocket;
    }
}

void SocketMethod::PollReceive() {
    for (int i = 0; i < slotCount; ++i) {
        SOCKET_SLOT& slot = slots[i];
        const bool hinted = slot.readHint;
        slot.readHint = true;
        if (!hinted) {
            continue;
        }
        for (int reads = 0; reads < kMaxReadsPerPoll; ++reads) {
            if (!slot.enabled || !slot.connected || slot.socketHandle < 0) {
                break;
            }
            if (slot.receiveFill == slot.receiveCapacity) {
                slot.receiveFill = 0;
            }
            const int space = slot.receiveCapacity - slot.receiveFill;
            int n =
                ReceiveBytes(slot.socketHandle, slot.receiveBuffer.get() + slot.receiveFill, space);
            if (n < 0) {
                std::printf("lost connect [%s] port [%d] \r\n", slot.address, slot.port);
                std::fflush(stdout);
                OnSlotLost(i);
                CloseSlot(i);
                break;
            }
            // Bytes held from before are offered again even when nothing new
            // came, but only once a poll.
            if (n == 0 && (reads > 0 || slot.receiveFill == 0)) {
                break;
            }
            slot.receiveFill += n;
            int r = OnBytesReceived(i, slot.receiveBuffer.get(), slot.receiveFill);
            // The consumer may have closed the slot meanwhile (a reset): what
            // it held is gone then.
            if (slot.receiveFill == 0) {
                break;
            }
            if (r > 0 && r < slot.receiveFill) {
                std::memmove(slot.receiveBuffer.get(), slot.receiveBuffer.get() + r,
                             static_cast<size_t>(slot.receiveFill - r));
                slot.receiveFill -= r;
            } else if (r > 0) {
                slot.receiveFill = 0;
            }
            // A read that did not fill the space took all the socket held; a
            // full buffer that nothing consumed waits for the next poll.
            if (n < space || slot.receiveFill == slot.receiveCapacity) {
                break;
            }
        }
    }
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
        slot.receiveFill = 0;
        slot.receiveCapacity = 0;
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
