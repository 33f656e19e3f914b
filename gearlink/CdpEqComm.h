// CdpEqComm: the connection to one device.
//
// A TCP client session with one connection, key 1, to the device. Frames from
// the device are passed to the parent (the registry) with the device id in
// route; frames from the host (route 0) go into the send queue; link events
// become header-only notification frames of types 2001 to 2005 pushed into
// the parent's inbox.
//
// Thread contract. The constructor runs on the host's thread before the
// worker starts. Reconfigure runs on a host thread while the worker runs; it
// holds the session's step lock for its whole length, so it never meets a
// step. The hooks and HandleMessage run on the worker thread, except the 2003
// that Reconfigure raises when it closes a connected link, which is pushed
// from the host's thread. Other threads only push into the inbox.
//
// Ownership. The parent is not owned and must outlive the connection. The
// connection owns what its bases own; nothing more.
//
// Destruction. The destructor stops the worker (it first empties the inbox)
// before any base is torn down; the sockets are then closed without a
// notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "gearlink/DeviceOutbox.h"
#include "gearlink/DeviceStats.h"
#include "tcp/CDP_TCP_CLIENT.h"

class CdpEqComm : public CDP_TCP_CLIENT {
public:
    static constexpr int32_t kKey = 1;
    static constexpr int32_t kReceiveCapacity = 2048000;
    static constexpr int32_t kSendBufferSize = 1024000;
    static constexpr uint16_t kRetryDelay = 20;
    static constexpr uint16_t kReceiveTimeout = 10;
    static constexpr uint16_t kKeepAliveInterval = 5;
    static constexpr uint16_t kQueueCapacity = 100;
    // Reads wait for room in a full outbox, and TCP flow control holds the
    // device meanwhile. A window of kHoldMs in which they waited half of the
    // time or more, leaving out the time spent catching up, is a window
    // behind. A host behind for a while (a burst to drain, a pause of a
    // second or two) loses nothing; one that has been behind in every
    // window for kBehindMs has fallen behind, and the bytes the socket holds
    // are taken anyway, the outbox dropping its oldest data, at every
    // window it stays behind. Such a catch-up lasts until the
    // socket is read empty, kCatchUpMs at the most, then reads wait again.
    // kBehindMs stays well inside the keep-alive interval, so that a reply
    // held behind the data is read before the next keep-alive falls due.
    static constexpr int kHoldMs = 200;
    static constexpr int kBehindMs = 3000;
    static constexpr int kCatchUpMs = 50;
    // A catch-up also ends after this many looks at the room: the poll's
    // and one for each buffer of bytes it takes.
    static constexpr int kCatchUpLooks = 4;

    // `address` is read as 16 bytes of text. The connection counts into
    // `stats` (a fresh set when null). With a pool the connection is stepped
    // by the pool's I/O threads instead of a thread of its own.
    CdpEqComm(uint16_t deviceId, const char* address, int32_t port, CDP* registry,
              std::shared_ptr<DeviceStats> stats = nullptr, IoPool* pool = nullptr);
    ~CdpEqComm() override;

    void OnSlotClosing(int index, plat::SocketHandle socket, const char* address) override;
    bool OnSlotConnectedNotify(int index, const char* address, int32_t port) override;
    void OnAttemptBegun(int index) override;
    void OnAttemptFailed(int index, plat::ConnectFailure cause) override;
    bool HandleMessage(uint8_t* frame) override;
    bool OnThreadStart() override;
    bool SendKeepAlive(int32_t key) override;
    void OnReceiveTimeout(int32_t key) override;

    // Moves the connection to another id, address and port. Always true.
    bool Reconfigure(uint16_t deviceId, const char* address, int32_t port);

    // What the connection passes up goes into this outbox instead of the
    // parent's inbox. Before Start.
    void SetOutbox(std::shared_ptr<DeviceOutbox> outbox);

    // Raises one notification of `type` towards the parent. One that cannot
    // be made for want of memory is kept (with at most kPendingNotes - 1
    // before it) and raised, in order, at the end of a later step.
    void Notify(uint32_t type);
    static constexpr uint32_t kPendingNotes = 32;

    // False when the constructor could not configure the link: the
    // connection must not be started.
    bool Configured() const { return configured_; }

    const DeviceStats& Stats() const { return *stats_; }

protected:
    // Frames from the device are handed on as they arrive, never through the
    // inbox, where they would wait behind the host's frames.
    void OnFramesReceived(int32_t key, uint8_t** frames, uint32_t count) override;
    uint32_t ReceiveRoom(int32_t key, uint64_t* bytes) override;
    // Reads wait for the dispatcher to make room, which wakes the worker.
    bool HoldReads(int32_t key) override;
    // While catching up, and of the last frames of a link that closes, only
    // the newest are copied; keep-alive replies are never skipped.
    uint32_t ReceiveKeepNewest(int32_t key) override;
    bool MaySkip(const uint8_t* frame) override;
    void OnReceiveDrained(int32_t key) override;
    int ReceiveHoldMs(int32_t key) override;
    void Count(Tally what, int32_t key, const uint8_t* frame) override;
    FrameTally* SendQueueDrops() override;
    int OnSlotLost(int index) override;
    void OnStepEnd() override;
    int PrepareWait(plat::WaitSocket* waits, int* count) override;
    // Reports the receive buffer's growth to the host budget after a poll.
    void PollTransport() override;
    bool MayGrowReceive(int index, int32_t bytes) override;

private:
    // The host budget (see MemoryBudget) on the way up: reads take at most
    // what it leaves, with room made from the device that holds the most
    // while this one holds less than its share; a device that holds nothing
    // for the host may always read its first receive buffer's worth. True
    // when the budget holds reads to less than kBudgetChunk. A read held for
    // the budget is looked at again every kBudgetLookMs.
    bool LimitByBudget(uint64_t* bytes);
    // After a push up: what a catch-up took beyond the budget goes again,
    // from others' oldest while this device is below its share, else from
    // its own.
    void KeepWithinBudget();
    static constexpr int64_t kBudgetChunk = 256 * 1024;
    static constexpr int kBudgetLookMs = 20;
    bool budgetHeld_ = false;

    bool RaiseNote(uint32_t type);
    void KeepPending(uint32_t type);
    // True when nothing is pending any more.
    bool RaisePending();
    uint32_t pending_[kPendingNotes] = {};
    // Changed under the step lock; read by the wait without it.
    std::atomic<uint32_t> pendingNotes_{0};
    bool configured_ = true;

    void StoreTarget(const char* address, int32_t port);
    int ConfigureLocked();
    // Pushes frames from the device up in one push; every pointer is null
    // afterwards.
    void PassUp(uint8_t** frames, uint32_t count);
    // A keep-alive reply: answered, and 2004 when it came from the link.
    void OnKeepAliveReply(const uint8_t* frame);

    // Set before the constructor's body configures the session, whose
    // queues count into it.
    const std::shared_ptr<DeviceStats> stats_;
    std::shared_ptr<DeviceOutbox> outbox_;
    // When the last keep-alive was queued (plat::SteadyUs; 0: answered).
    int64_t keepAliveQueuedUs_ = 0;
    // Reads that wait for room in the outbox, measured in windows of
    // kHoldMs: since when they wait now (0: they do not), since when the
    // window runs (0: none), how long they waited in it before, when the
    // last window ended, since when every window was behind (0: the last
    // was not); and until when a catch-up takes everything.
    void BeginHold(int64_t now);
    void EndHold(int64_t now);
    // At the end of a window: whether the host has been behind in every
    // window for kBehindMs.
    bool FallenBehind(int64_t now);
    int64_t heldSinceMs_ = 0;
    int64_t windowStartMs_ = 0;
    int64_t heldMs_ = 0;
    int64_t windowEndMs_ = 0;
    int64_t behindSinceMs_ = 0;
    int64_t catchUpUntilMs_ = 0;
    // The work of catch-ups in the window: since when one runs (0: none,
    // or its time is counted), and how long those before it took.
    void EndCatchUpWork(int64_t now);
    int64_t catchUpSinceMs_ = 0;
    int64_t catchUpMs_ = 0;
    int catchUpLooksLeft_ = 0;
    char address_[16];
    int32_t port_;
    bool keepAliveAnswered_;
};
