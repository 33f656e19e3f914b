// ClientSocketR: socket slots that keep themselves connected as TCP clients.
//
// An enabled slot that is not connected is connected by the next
// MaintainSlots; a disabled slot that holds a socket is closed. A broken
// connection is closed by PollReceive and, since the slot stays enabled,
// connected again by the next MaintainSlots.
//
// A connection attempt never blocks: ConnectSlot starts it and each later
// call looks whether it has completed, so the owner can go on with its work
// meanwhile and wait on the connecting socket (AttemptMsLeft tells how long).
// An attempt that does not succeed lasts its full time, about 1.5 s (three
// 500 ms cycles) with waitForConnect, whether the peer refuses, does not
// answer, or the attempt fails at once.
//
// Spread. An owner of many such tables sets each its own attempt spread: a
// run of attempts that begins when a slot is enabled or loses its connection
// then starts that many ms later, so that links opened or cut together do
// not all connect in the same millisecond, nor again in lockstep every
// 1.5 s. An attempt that follows a failed one starts at once, so the pace
// of attempts stays.
//
// Thread contract: as SocketMethod; there is no thread of its own and no lock.
#pragma once

#include "tcp/SocketMethod.h"

class ClientSocketR : public SocketMethod {
public:
    ClientSocketR() = default;

    // `target` is a slot index.
    int SendBytes(plat::SocketHandle target, const uint8_t* bytes, int count) override;
    int SendParts(plat::SocketHandle target, const plat::SendPart* parts, int count) override;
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
    // Called as an attempt begins, and once for one that fails, with what
    // the system said of it: as soon as it said so, or as the attempt's time
    // runs out (before its socket closes).
    virtual void OnAttemptBegun(int index);
    virtual void OnAttemptFailed(int index, plat::ConnectFailure cause);

    // Starts a connection attempt or carries the running one on: 0 for a
    // negative index or an attempt still running or waiting for its spread,
    // 1 when there is nothing to do or the attempt succeeded, -1 when it
    // failed (its time is over).
    int ConnectSlot(int index);
    // How long the slot's running attempt still lasts, in ms; 0 for none.
    int AttemptMsLeft(int index);
    // How long until the slot's attempt that waits for its spread starts, in
    // ms; 0 for none.
    int AttemptHoldMsLeft(int index);
    // The delay of a run of attempts, in ms (0, the default: none).
    void SetAttemptSpreadMs(int ms) { attemptSpreadMs_ = ms > 0 ? ms : 0; }

    static constexpr int kConnectCycleMs = 500;
    static constexpr int kConnectCycles = 3;

private:
    static int AttemptLengthMs(const SOCKET_SLOT& slot);
    // True while the slot's next attempt is to wait for the spread.
    bool HoldAttempt(SOCKET_SLOT& slot);
    void BeginAttempt(int index);
    // Marks the running attempt failed, for the system's error `error`.
    void FailAttempt(int index, int error);
    // OnAttemptFailed, unless the attempt was reported already.
    void ReportFailure(int index);

    int attemptSpreadMs_ = 0;
};
