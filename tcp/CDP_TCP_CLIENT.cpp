#include "tcp/CDP_TCP_CLIENT.h"

#include <atomic>
#include <mutex>

namespace {

// The n-th pooled session's spread: n times a stride coprime to the span, so
// that any run of consecutive sessions takes distinct moments spread over
// the whole span. Finer than the duty spread's moments, since every attempt
// is a connect of its own, where duties share one wake of the I/O thread.
int NextAttemptSpreadMs() {
    static std::atomic<unsigned> sessions{0};
    constexpr unsigned kStride = 101;
    const unsigned n = sessions.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(n % CDP_TCP_CLIENT::kAttemptSpreadMs * kStride %
                            CDP_TCP_CLIENT::kAttemptSpreadMs);
}

} // namespace

CDP_TCP_CLIENT::CDP_TCP_CLIENT(uint16_t workerId, CDP* parent, IoPool* pool)
    : CDP_TCP(workerId, parent, pool) {
    if (IsPooled()) {
        SetAttemptSpreadMs(NextAttemptSpreadMs());
    }
}

CDP_TCP_CLIENT::~CDP_TCP_CLIENT() {
    Stop();
}

int CDP_TCP_CLIENT::OnBytesReceived(int index, const uint8_t* bytes, int count) {
    return OnConnectionBytes(index, bytes, count);
}

void CDP_TCP_CLIENT::OnBytesAtClose(int index, const uint8_t* bytes, int count) {
    TakeLastFrames(index, bytes, count);
}

bool CDP_TCP_CLIENT::OnSlotConnected(int index, const char*, int32_t) {
    CONN_CONTEXT* c = FindContext(index);
    if (c != nullptr) {
        c->sendAllowedAt = Tick();
    }
    return true;
}

int CDP_TCP_CLIENT::OpenConnection(int32_t key, const char* address, int32_t port,
                                   int32_t receiveCapacity, int32_t sendBufferSize,
                                   bool blockingAfterConnect, bool waitForConnect,
                                   int32_t addressType) {
    SetSlotEnabled(false, key);
    ConfigureSlot(address, port, key, receiveCapacity, sendBufferSize, blockingAfterConnect,
                  waitForConnect, addressType);
    SetSlotEnabled(true, key);
    return key;
}

bool CDP_TCP_CLIENT::CloseConnection(int32_t key) {
    SetSlotEnabled(false, key);
    return false;
}

int CDP_TCP_CLIENT::WriteBytes(int32_t key, const uint8_t* bytes, int count) {
    return SendBytes(key, bytes, count);
}

int CDP_TCP_CLIENT::WriteParts(int32_t key, const plat::SendPart* parts, int count) {
    return SendParts(key, parts, count);
}

bool CDP_TCP_CLIENT::IsConnected(int32_t key) {
    return key >= 0 && key < SlotCount() && Slot(key).connected;
}

int64_t CDP_TCP_CLIENT::UnacknowledgedBytes(int32_t key) {
    return IsConnected(key) ? plat::UnacknowledgedBytes(Slot(key).socketHandle) : -1;
}

void CDP_TCP_CLIENT::OnSlotClosing(int index, plat::SocketHandle socket, const char*) {
    ForgetSocket(socket);
    OnLinkClosed(index);
}

void CDP_TCP_CLIENT::HoldReceive(int32_t key) {
    if (key >= 0 && key < SlotCount()) {
        slots[key].reads.HoldFrames(StartHold(key));
    }
}

bool CDP_TCP_CLIENT::StartHold(int32_t) {
    return true;
}

void CDP_TCP_CLIENT::OnReceiveDrained(int32_t) {}

void CDP_TCP_CLIENT::PollTransport() {
    MaintainSlots();
    for (int i = 0; i < SlotCount(); ++i) {
        uint64_t bytes = 0;
        slots[i].reads.SetReadsWait(slots[i].connected && TakeReceiveRoom(i, &bytes) == 0);
    }
    PollReceive();
    for (int i = 0; i < SlotCount(); ++i) {
        if (slots[i].drained) {
            OnReceiveDrained(i);
        }
    }
}

int CDP_TCP_CLIENT::GetSendBufferSize(int32_t key) {
    if (key < 0 || key >= SlotCount()) {
        return -1;
    }
    return Slot(key).effectiveSendBuffer;
}

void CDP_TCP_CLIENT::ResetConnection(int32_t key) {
    if (key >= 0 && key < SlotCount() && Slot(key).connecting) {
        return;
    }
    SetSlotEnabled(false, key);
    SetSlotEnabled(true, key);
}

int CDP_TCP_CLIENT::PrepareWait(plat::WaitSocket* waits, int* count) {
    std::lock_guard<std::mutex> hold(StepLock());
    bool work = !IsInboxEmpty() && InboxPassRoom() > 0;
    for (int i = 0; i < SlotCount(); ++i) {
        // Whole frames held back for want of room that now may go.
        work = work || Slot(i).reads.MayGoOn();
    }
    int timeout = work || StopRequested() ? 0 : MsUntilTick(NextDueTick());
    for (int i = 0; i < SlotCount(); ++i) {
        const SOCKET_SLOT& slot = Slot(i);
        plat::WaitSocket& w = waits[i];
        w = plat::WaitSocket{plat::kNoSocket, false, false, false, false};
        if (!slot.enabled) {
            continue;
        }
        if (slot.connected) {
            w.socket = slot.socketHandle;
            // Reads held back wait for room (the wake event) or for the
            // hold's end, not for the socket, which stays readable.
            // A socket at its end stays readable too; what it held
            // waits for room alone.
            w.wantRead = !slot.reads.ReadsWait() && !slot.readEnded;
            if (slot.reads.ReadsWait()) {
                const int left = slot.reads.GrowthRefused() ? Period() : ReceiveHoldMs(i);
                timeout = left >= 0 && left < timeout ? left : timeout;
            }
            w.wantWrite = WantsToSend(i);
        } else if (slot.connecting) {
            const int left = AttemptMsLeft(i);
            timeout = left < timeout ? left : timeout;
            if (!slot.attemptFailed) {
                w.socket = slot.socketHandle;
                w.wantRead = true;
                w.wantWrite = true;
            }
        } else {
            // The next attempt is due, or due once its spread is over.
            const int hold = AttemptHoldMsLeft(i);
            const int next = hold > 0 ? hold : Period();
            timeout = next < timeout ? next : timeout;
        }
    }
    *count = SlotCount();
    // A pooled worker's sockets go to the poller while nobody can close them.
    CommitWatches(waits, *count);
    return timeout;
}

void CDP_TCP_CLIENT::AfterWait(const plat::WaitSocket* waits, int count) {
    std::lock_guard<std::mutex> hold(StepLock());
    for (int i = 0; i < count && i < SlotCount(); ++i) {
        if (waits[i].socket != plat::kNoSocket && waits[i].wantRead && !waits[i].readable) {
            slots[i].reads.NothingToRead();
        }
    }
}

void CDP_TCP_CLIENT::OnPooledEnd() {
    std::lock_guard<std::mutex> hold(StepLock());
    for (int i = 0; i < SlotCount(); ++i) {
        SOCKET_SLOT& slot = slots[i];
        if (slot.socketHandle != plat::kNoSocket) {
            plat::CloseSocket(slot.socketHandle);
            slot.socketHandle = plat::kNoSocket;
        }
        slot.connected = false;
        slot.connecting = false;
        slot.attemptFailed = false;
    }
}
