// SocketMethod: a fixed table of TCP socket slots and the primitives the
// transport is made of.
//
// Thread contract: an object is used from one thread at a time. In this
// system that is the session worker; the owner may configure or enable a slot
// only while holding the session's step lock (see CDP_TCP), and destroys the
// object only after the worker has stopped.
//
// Ownership: the table, every slot's socket and every slot's receive buffer
// belong to the object and are released by ReleaseSlots (the destructor). The
// bytes handed to OnBytesReceived lie in the slot's buffer and stay valid only
// during the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/BackPressure.h"
#include "core/Trace.h"
#include "platform/platform.h"

struct SOCKET_SLOT {
    bool enabled = false;
    bool connected = false;
    bool waitForConnect = false;
    bool blockingAfterConnect = false;
    plat::SocketHandle socketHandle = plat::kNoSocket;
    int32_t port = -1;
    char address[16] = {};
    char hostName[64] = {};
    int32_t addressType = 0;
    int32_t sendBufferSize = 0;
    // The largest the receive buffer may grow to (and the socket's receive
    // buffer option), and what it holds now: it starts at kInitialReceive,
    // grows when a frame or a burst needs more and goes back once the link
    // is idle. 0: none yet (made before the next read).
    int32_t receiveCapacity = 0;
    int32_t receiveSize = 0;
    // When a read last brought bytes, on a steady clock in ms: a buffer that
    // grew goes back only after kShrinkAfterMs without any.
    int64_t lastBytesMs = 0;
    // The bytes held lie between receiveStart and receiveFill: what the
    // consumer took is skipped, and moved out only when room runs short.
    int32_t receiveStart = 0;
    int32_t receiveFill = 0;
    int32_t effectiveSendBuffer = 0;
    // A connection attempt runs (the socket is connecting, or the attempt
    // failed and waits out its time); since when, on a steady clock in ms.
    bool connecting = false;
    bool attemptFailed = false;
    int64_t attemptStartMs = 0;
    // Why the running attempt failed, as far as the system said: an attempt
    // that is still waiting when its time runs out has timed out.
    plat::ConnectFailure attemptCause = plat::ConnectFailure::Other;
    bool attemptReported = false; // OnAttemptFailed was called for it
    // The last attempt failed: the next one follows at once, in the pace of
    // attempts. A run of attempts that begins otherwise (the slot was just
    // enabled, or its connection was lost) waits its owner's spread first,
    // until attemptHoldEndMs while attemptHeld.
    bool attemptsPaced = false;
    bool attemptHeld = false;
    int64_t attemptHoldEndMs = 0;
    // Whether the next poll reads, and what it offers again.
    BackPressure::ReadGate reads;
    // The last poll read the socket empty.
    bool drained = false;
    // The socket gave its end (the peer closed it, or a read failed) while
    // whole frames were held: they are offered as the consumer makes room,
    // and the slot closes once nothing whole is held back.
    bool readEnded = false;
    // Allocated uninitialised: pages that no read touched never become
    // resident.
    std::unique_ptr<uint8_t[]> receiveBuffer;
};

class SocketMethod {
public:
    static constexpr int32_t kSlotCount = 2;
    // Bounds one poll, so that a device that never stops sending cannot hold
    // its worker from the rest of the step.
    static constexpr int kMaxReadsPerPoll = 16;
    // What a slot's receive buffer starts at: a few keep-alives and replies
    // fit, and an idle link holds no more.
    static constexpr int32_t kInitialReceive = 8192;
    // How long a link must have been quiet before its grown buffer goes back:
    // a device that sends in bursts keeps its room between them.
    static constexpr int64_t kShrinkAfterMs = 1000;

    SocketMethod();
    virtual ~SocketMethod();

    SocketMethod(const SocketMethod&) = delete;
    SocketMethod& operator=(const SocketMethod&) = delete;

    // One guarded write on `target`, which is a socket here and a slot index
    // in ClientSocketR. Bytes written (possibly fewer than count), 0 when the
    // socket cannot take data right now, -1 on error or bad arguments.
    virtual int SendBytes(plat::SocketHandle target, const uint8_t* bytes, int count);
    // Several pieces written with one system call, without the readiness
    // wait of SendBytes: the caller has just seen the socket take data (the
    // session engine asks before every write), so waiting again would only
    // cost a second system call per write. Bytes written (possibly fewer
    // than the pieces hold), -1 on error, bad arguments or a full socket.
    virtual int SendParts(plat::SocketHandle target, const plat::SendPart* parts, int count);
    virtual int ConfigureSlot(const char* address, int32_t port, int index, int32_t receiveCapacity,
                              int32_t sendBufferSize, bool blockingAfterConnect,
                              bool waitForConnect, int32_t addressType);
    virtual bool SetSlotEnabled(bool enable, int index);
    virtual bool GetSlotState(bool* enabled, bool* connected, int index);
    // Called just before a slot's socket is closed; the socket is still open.
    virtual void OnSlotClosing(int index, plat::SocketHandle socket, const char* address);
    virtual void MaintainSlots();
    // Offers the bytes a slot holds; returns how many the consumer took.
    virtual int OnBytesReceived(int index, const uint8_t* bytes, int count);
    // The slot is about to be closed while it holds bytes read from its
    // socket: the consumer's last chance at them, whatever its room. Called
    // just before OnSlotClosing, never while OnBytesReceived runs for the
    // slot. The base does nothing (the bytes go).
    virtual void OnBytesAtClose(int index, const uint8_t* bytes, int count);
    virtual int OnSlotLost(int index);
    // Whether a slot's receive buffer may grow by `bytes` (asked before each
    // growth; a refusal leaves the bytes in the socket for now). The base:
    // always.
    virtual bool MayGrowReceive(int index, int32_t bytes);

    // One read of a non-blocking socket: bytes read, 0 when nothing waits,
    // -1 on error, on an orderly close by the peer or on bad arguments.
    int ReceiveBytes(plat::SocketHandle socket, uint8_t* buffer, int size);
    void CloseSlot(int index);
    // Reads every connected slot until it holds nothing more (at most
    // kMaxReadsPerPoll reads a slot), each read followed by the consumer's
    // turn. A slot that holds its reads is only offered what it holds.
    void PollReceive();
    void ReleaseSlots();

    int32_t SlotCount() const { return slotCount; }
    const SOCKET_SLOT& Slot(int index) const { return slots[index]; }

    // The device that this table's log lines are about (-1: none).
    void SetLogDeviceId(int32_t id) { logDeviceId_.store(id, std::memory_order_relaxed); }

protected:
    bool ValidIndex(int index) const { return index >= 0 && index < slotCount; }
    // What a log line of slot `index` is about: the device, the slot's
    // address and port. Valid while the slot is not reconfigured.
    lim::LogSite LogSiteOf(int index) const;
    // Offers a slot's held bytes to OnBytesReceived and drops what it took;
    // false when the slot was closed meanwhile.
    bool OfferHeld(int index);
    // Gives the slot a receive buffer of `size` bytes that holds what the old
    // one held (at its front); false, nothing changed, when there is no
    // memory for it.
    static bool ResizeReceive(SOCKET_SLOT& slot, int32_t size);
    // The socket can give nothing more: what it held goes to the consumer
    // first, as far as it takes it now, and the slot is closed (with the
    // lost-connection line) once the consumer holds no whole frame back.
    void EndReads(int index);

    std::unique_ptr<SOCKET_SLOT[]> slots;
    int32_t slotCount;

private:
    // The slot whose bytes OnBytesReceived is being offered; -1 for none.
    int offering_ = -1;
    std::atomic<int32_t> logDeviceId_{-1};
};
