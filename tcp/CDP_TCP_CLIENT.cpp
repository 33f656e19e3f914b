#include "tcp/CDP_TCP_CLIENT.h"

CDP_TCP_CLIENT::CDP_TCP_CLIENT(uint16_t workerId, CDP* parent) : CDP_TCP(workerId, parent) {}

CDP_TCP_CLIENT::~CDP_TCP_CLIENT() {
    Stop();
}

int CDP_TCP_CLIENT::OnBytesReceived(int index, const uint8_t* bytes, int count) {
    return OnConnectionBytes(index, bytes, count);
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
    plat::SleepMs(kReopenPauseMs);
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

void CDP_TCP_CLIENT::PollTransport() {
    MaintainSlots();
    PollReceive();
}

int CDP_TCP_CLIENT::GetSendBufferSize(int32_t key) {
    if (key < 0 || key >= SlotCount()) {
        return -1;
    }
    return Slot(key).effectiveSendBuffer;
}

void CDP_TCP_CLIENT::ResetConnection(int32_t key) {
    SetSlotEnabled(false, key);
    SetSlotEnabled(true, key);
}
