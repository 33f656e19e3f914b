// ClientSocketR: socket slots that keep themselves connected as TCP clients.
//
// An enabled slot that is not connected is connected by the next
// MaintainSlots; a disabled slot that holds a socket is closed. A broken
// connection is closed by PollReceive and, since the slot stays enabled,
// connected again by the next MaintainSlots. ConnectSlot blocks its thread for
// up to about 1.5 s (three 500 ms cycles) while the peer does not answer.
//
// Thread contract: as SocketMethod; there is no thread of its own and no lock.
#pragma once

#include "tcp/SocketMethod.h"

class ClientSocketR : public SocketMethod {
public:
    ClientSocketR() = default;

    // `target` is a slot index.
    int SendBytes(plat::SocketHandle target, const uint8_t* bytes, int count) override;
    // Stores the peer and the buffer sizes of a slot and replaces its receive
    // buffer. -1 and nothing changed for a bad argument; 1 otherwise.
    int ConfigureSlot(const char* address, int32_t port, int index, int32_t receiveCapacity,
                      int32_t sendBufferSize, bool blockingAfterConnect, bool waitForConnect,
                      int32_t addressType) override;
    bool SetSlotEnabled(bool enable, int index) override;
    bool GetSlotState(bool* enabled, bool* connected, int index) override;
    void MaintainSlots() override;
    // Called in this order right after a connection is established.
    virtual bool OnSlotConnected(int index, const char* address, int32_t port);
    virtual bool OnSlotConnectedNotify(int index, const char* address, int32_t port);

    // One connection attempt: 0 for a negative index, 1 when there is nothing
    // to do or the attempt succeeded, -1 when it failed.
    int ConnectSlot(int index);

    static constexpr int kConnectCycleMs = 500;
    // The longest one send on a blocking socket may wait, in all: as long as
    // the silence after which a device counts as timed out.
    static constexpr int kSendTimeoutMs = 10000;
};
