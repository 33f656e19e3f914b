// CDP_TCP_CLIENT: a TCP client session, one object with one worker thread.
//
// Joins the reconnecting socket table (ClientSocketR) and the session engine
// (CDP_TCP): a connection key is a socket slot index (0 or 1). The worker's
// step connects, reads, cuts frames, handles messages and sends, one after
// the other. Between steps it waits on its sockets and its wake event: for
// bytes to read (unless reads wait for room where the frames go), for a
// connection attempt to complete, for room to write while frames are
// queued, for a push, for room made, or for a stop. With nothing to do it
// waits until just after the wall-clock second in which its next duty (a
// keep-alive, the end of a send pause, a silence check) falls due.
//
// Thread contract: the worker thread alone touches the socket table and the
// contexts, except ConfigureConnection, which takes the step lock (CDP_TCP)
// and wakes the worker. The worker holds the step lock while it steps and
// while it looks at its sockets before a wait, never during the wait. Other
// threads push frames into the inbox.
//
// Destruction: the destructor stops the worker before anything is torn down;
// then the contexts and the inbox go, and only then the socket table closes
// its sockets, without calling OnSlotClosing. A class derived from this one
// stops the worker in its own destructor first.
#pragma once

#include "tcp/CDP_TCP.h"
#include "tcp/ClientSocketR.h"

class CDP_TCP_CLIENT : public ClientSocketR, public CDP_TCP {
public:
    // A pooled session's runs of connection attempts start up to this many
    // ms late (ClientSocketR's spread), each session at its own offset: a
    // host that opens thousands of devices at once, or whose devices all go
    // at once, spreads their connects over this span. A session with its own
    // thread starts them at once.
    static constexpr unsigned kAttemptSpreadMs = 250;

    CDP_TCP_CLIENT(uint16_t workerId, CDP* parent, IoPool* pool = nullptr);
    ~CDP_TCP_CLIENT() override;

    int OnBytesReceived(int index, const uint8_t* bytes, int count) override;
    // A reset, a move or a disabled slot: the whole frames read before it
    // are handed on ahead of its OnSlotClosing, as at an orderly close.
    void OnBytesAtClose(int index, const uint8_t* bytes, int count) override;
    // Ends a send pause of the key at once.
    bool OnSlotConnected(int index, const char* address, int32_t port) override;

    int OpenConnection(int32_t key, const char* address, int32_t port, int32_t receiveCapacity,
                       int32_t sendBufferSize, bool blockingAfterConnect, bool waitForConnect,
                       int32_t addressType) override;
    bool CloseConnection(int32_t key) override;
    int WriteBytes(int32_t key, const uint8_t* bytes, int count) override;
    int WriteParts(int32_t key, const plat::SendPart* parts, int count) override;
    bool IsConnected(int32_t key) override;
    int64_t UnacknowledgedBytes(int32_t key) override;
    // The session drops a partly written frame and requeues the line.
    void OnSlotClosing(int index, plat::SocketHandle socket, const char* address) override;
    void PollTransport() override;
    int GetSendBufferSize(int32_t key) override;
    // Closes the connection and lets it be made again; a connection attempt
    // that is running is left to end by itself.
    void ResetConnection(int32_t key) override;

protected:
    int PrepareWait(plat::WaitSocket* waits, int* count) override;
    void AfterWait(const plat::WaitSocket* waits, int count) override;
    // Closes the sockets, without OnSlotClosing, as the destructor would;
    // the slots stay enabled, so a new Start connects them again.
    void OnPooledEnd() override;
    // Marks the slot's bytes as held back, and holds its reads when
    // StartHold says so.
    void HoldReceive(int32_t key) override;
    // Starts holding reads once the receive path stopped for want of room;
    // false when they need not wait. The base: true.
    virtual bool StartHold(int32_t key);
    // A poll read the slot's socket empty. The base does nothing.
    virtual void OnReceiveDrained(int32_t key);
};
