// CDP_TCP: the LIM session engine over byte-stream connections.
//
// A worker whose Step polls the transport, supervises reception, hands the
// inbox to HandleMessage and sends what is queued. It steps whenever work
// arrives (a push, bytes to read, room to write: the derived class waits on
// its sockets) and at least every 20 ms while a duty may fall due sooner. It
// knows its connections only by an integer key and reaches the transport
// through the virtual operations a derived class supplies (CDP_TCP_CLIENT).
//
// Sending. A send pass writes each connection's queued frames with as few
// system calls as it can (up to plat::kMaxSendParts frames in one write),
// within the budget of two thirds of the socket's send buffer per pass. The
// socket never blocks: what it does not take waits, a frame taken in part
// is finished first in the next write, and the worker waits for room. Only
// a real error fails a write; a keep-alive that finds no room waits first in
// line like any frame. A socket that ran full and takes bytes again shows the
// peer reading: it keeps the link from the silence reset, as does a peer that
// still acknowledges what such a write left in the socket.
//
// Thread contract. Every operation runs on the worker thread, inside Step,
// with one exception: ConfigureConnection may be called from another thread
// while the worker runs. The step lock serialises the two: Step holds it for
// its whole length and ConfigureConnection takes it; nothing else does. The
// inbox may be pushed from any thread (it is locked by itself). A derived
// class that reconfigures more than the connection from another thread holds
// StepLock() around all of it and calls ConfigureConnectionLocked.
//
// Ownership. The engine owns its contexts and, through them, the frames in the
// send queues. A received frame is copied once; the copy goes to the inbox.
// The frames of one batch of received bytes are copied into one allocation
// (lim::AllocFrames), which goes with the last of them.
// QueueForSend takes ownership of the frame it is given.
//
// Destruction. The destructor stops the worker before it deletes the
// contexts; a class derived from this one that is used as the most-derived
// class stops the worker in its own destructor first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/CDP.h"
#include "core/LimAnalyze.h"
#include "tcp/CONN_CONTEXT.h"

class CDP_TCP : public CDP {
public:
    static constexpr int32_t kPeriodMs = 20;
    // The one connection key that QueueForSend feeds.
    static constexpr int32_t kSendKey = 1;
    // Frames handed on from one batch of received bytes at a time.
    static constexpr uint32_t kReceiveBatch = 256;
    // Inbox passes and send passes one step may add while the socket takes
    // everything it is given.
    static constexpr int kMaxSendRounds = 4;

    CDP_TCP(uint16_t workerId, CDP* parent, IoPool* pool = nullptr);
    ~CDP_TCP() override;

    // Drops what waits in the inbox, stops the worker, then deletes every
    // context.
    bool Stop() override;
    void Step() override;

    virtual int OpenConnection(int32_t key, const char* address, int32_t port,
                               int32_t receiveCapacity, int32_t sendBufferSize,
                               bool blockingAfterConnect, bool waitForConnect, int32_t addressType);
    virtual bool CloseConnection(int32_t key);
    // Bytes written, or a negative number on error.
    virtual int WriteBytes(int32_t key, const uint8_t* bytes, int count);
    // Writes the parts in order, with one system call where the transport
    // can; bytes written, or a negative number on error.
    virtual int WriteParts(int32_t key, const plat::SendPart* parts, int count);
    virtual void PollTransport();
    virtual int GetSendBufferSize(int32_t key);
    // (Re)opens the connection `key` and gives it a fresh context; the key
    // under which the context was made is returned. Takes the step lock.
    virtual int ConfigureConnection(int32_t key, const char* address, int32_t port,
                                    int32_t receiveCapacity, int32_t sendBufferSize,
                                    uint16_t retryDelay, uint16_t receiveTimeout,
                                    bool keepAliveEnabled, uint16_t keepAliveInterval,
                                    uint16_t queueCapacity, bool blockingAfterConnect,
                                    bool waitForConnect, int32_t addressType,
                                    bool keepQueueWhileDown);
    virtual void RemoveContext(int32_t key);
    // Points *bytes at what to write for `frame`; *isNew tells the caller to
    // delete those bytes afterwards. Returns their count.
    virtual int EncodeForSend(uint8_t* frame, uint8_t** bytes, bool* isNew);
    virtual bool CopyReceivedFrame(const uint8_t* frame, int32_t length, uint8_t** copy);
    // The frames of one batch of received bytes, copied with as few
    // allocations as it can (see lim::AllocFrames); copies[i] is nullptr for
    // a frame that got no memory. Returns how many were copied.
    virtual uint32_t CopyReceivedFrames(const uint8_t* const* frames, const uint32_t* lengths,
                                        uint32_t count, uint8_t** copies);
    virtual bool SendKeepAlive(int32_t key);
    virtual bool SendKeepAliveReply(int32_t key, int unused);
    virtual void SendPending();
    virtual int ScanStream(const uint8_t* bytes, int count, const uint8_t** frame,
                           int32_t* frameLength);
    // Cuts received bytes into frames; returns how many bytes it consumed.
    virtual int OnConnectionBytes(int32_t key, const uint8_t* bytes, int count);
    // The link of `key` closes with these bytes read: their whole frames are
    // handed on now, whatever the room, and whoever takes them keeps what its
    // bounds allow (see OnFramesReceived).
    void TakeLastFrames(int32_t key, const uint8_t* bytes, int count);
    virtual void OnReceiveTimeout(int32_t key);
    virtual void SpareConnectionHook(int32_t key);
    virtual void ResetConnection(int32_t key);
    virtual void SuperviseReceive();
    virtual void OnSendPass();
    virtual void OnStepEnd();

    // What the session counts, for a derived class that keeps the numbers:
    // a frame written whole, one cut by a broken link or a failed write, one
    // read whole but dropped because no memory could be had for its copy; a
    // reset of the link for silence or for a failed write (frame null). The
    // base counts nothing.
    enum class Tally { Written, Cut, ResetSilence, ResetWrite, Refused };
    virtual void Count(Tally what, int32_t key, const uint8_t* frame);
    // The frames that one write took whole, in order, as Count(Written)
    // would count them one by one (which the base does): a derived class
    // counts them in one add.
    virtual void CountWritten(int32_t key, const uint8_t* const* frames, uint32_t count);
    // Frames of one batch of received bytes dropped unread while the
    // receiver catches up, counted before the batch's frames are handed on.
    // The base counts nothing.
    virtual void CountSkipped(int32_t key, uint64_t frames, uint64_t bytes);
    // Where the send queues count the frames their bounds push out (the
    // newest kept while the link is down); nullptr for nowhere.
    virtual FrameTally* SendQueueDrops();

    bool SendFrame(int32_t key, uint8_t* frame);
    void QueueForSend(uint8_t*& frame);
    void CreateContext(int32_t key, uint16_t retryDelay, uint16_t receiveTimeout,
                       bool keepAliveEnabled, uint16_t keepAliveInterval, uint16_t queueCapacity,
                       bool keepQueueWhileDown);
    void DropConnection(int32_t key);
    void ClearContexts();
    void TouchReceive(int32_t key);

protected:
    CONN_CONTEXT* FindContext(int32_t key);
    // While the link is up the inbox pass takes host frames only as far as
    // the send queue has room: the rest wait in the inbox, under its byte
    // bound, instead of pushing queued ones out. While it is down they flow
    // on, and the send queue keeps the newest.
    uint32_t InboxPassRoom() override;
    // While the link is up, what the send queue still takes in bytes.
    int64_t InboxPassBytes() override;
    // True while the connection `key` is established; the base has no
    // transport to ask and says true.
    virtual bool IsConnected(int32_t key);
    // Bytes written to `key` that the peer has not acknowledged yet; -1 when
    // the transport cannot tell (the base).
    virtual int64_t UnacknowledgedBytes(int32_t key);
    // The receive path takes a look at the room where its frames go: how
    // many frames, and how many bytes of them, it may hand on now; 0 frames
    // leaves the bytes with the transport. A policy behind it may count the
    // looks (one a poll and one for each buffer of bytes). The base takes
    // everything.
    virtual uint32_t TakeReceiveRoom(int32_t key, uint64_t* bytes);
    // While it is above 0, of the whole frames in one batch of received
    // bytes only the newest that many are handed on: the older ones would
    // be dropped at once anyway, and are not even copied. Frames for which
    // MaySkip is false are handed on all the same. The base: 0.
    virtual uint32_t ReceiveKeepNewest(int32_t key);
    virtual bool MaySkip(const uint8_t* frame);
    // Called when the receive path stops for want of room: the transport
    // then holds its reads until the next poll. The base does nothing.
    virtual void HoldReceive(int32_t key);
    // How long, in ms, held-back reads may still wait before the receive
    // path takes the bytes anyway; -1 for no limit. The base: -1.
    virtual int ReceiveHoldMs(int32_t key);
    // Takes the frames that one batch of received bytes held, in order
    // (route set to the key); the base pushes them into the inbox.
    virtual void OnFramesReceived(int32_t key, uint8_t** frames, uint32_t count);
    // The link of `key` was closed: a partly written frame is dropped and
    // the frames taken out for writing go back to the front of the queue.
    void OnLinkClosed(int32_t key);
    // True when frames are queued for `key` and no send pause holds them.
    bool WantsToSend(int32_t key);
    // The earliest tick at which a duty of the session falls due (a
    // keep-alive, the end of a send pause that holds frames, a check of the
    // receive supervision), when nothing arrives meanwhile.
    uint32_t NextDueTick();
    // Puts the frames of the line back at the front of the queue, in their
    // order (the queue's bound then keeps the newest).
    static void Requeue(CONN_CONTEXT* c);
    static void ClearQueue(CONN_CONTEXT* c);
    // While the link is down the queue keeps the newest downCapacity frames,
    // within the inbox's byte bound.
    static void TrimToDownCapacity(CONN_CONTEXT* c);
    enum class FlushResult { Done, Full, Error };
    // Writes the line, then (with fromQueue) frames of the send queue within
    // the budget, with gathered writes, while the socket takes them. Full:
    // the socket took less than offered, and the rest waits in the line.
    // Error: a real error; the frame in hand is lost.
    FlushResult Flush(int32_t key, CONN_CONTEXT* c, int64_t budget, bool fromQueue);
    // Host frames wait in the inbox while the socket still takes data.
    bool MoreToSend();
    // The whole frames that the bytes hold.
    uint32_t CountFrames(const uint8_t* bytes, int count);
    std::mutex& StepLock() { return stepLock_; }
    // True while TakeLastFrames runs: TakeReceiveRoom is not called.
    bool TakingLastFrames() const { return takingLast_; }
    // The scanner of every connection's bytes; its bound follows the receive
    // capacity that ConfigureConnection was last given.
    LimAnalyze& Analyzer() { return analyzer_; }
    // ConfigureConnection for a caller that already holds the step lock.
    int ConfigureConnectionLocked(int32_t key, const char* address, int32_t port,
                                  int32_t receiveCapacity, int32_t sendBufferSize,
                                  uint16_t retryDelay, uint16_t receiveTimeout,
                                  bool keepAliveEnabled, uint16_t keepAliveInterval,
                                  uint16_t queueCapacity, bool blockingAfterConnect,
                                  bool waitForConnect, int32_t addressType,
                                  bool keepQueueWhileDown);

private:
    // A header-only frame of `type` with the key in route, sent at once.
    bool SendHeaderFrame(int32_t key, uint32_t type);

    struct Defaults {
        uint16_t retryDelay = 0;
        uint16_t receiveTimeout = 0;
        bool keepAliveEnabled = false;
        uint16_t keepAliveInterval = 0;
        uint16_t queueCapacity = 0;
        bool keepQueueWhileDown = true;
    };

    Defaults defaults_;
    LimAnalyze analyzer_;
    std::map<int32_t, std::unique_ptr<CONN_CONTEXT>> contexts_;
    std::mutex stepLock_;
    bool takingLast_ = false;
};
