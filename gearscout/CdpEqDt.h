// CdpEqDt: the discovery worker, the one active object of the discovery
// library.
//
// While it runs it keeps its receive socket joined to the group on one local
// IPv4 address at a time, moving on to the next address every 25 periods of
// 100 ms on the steady clock (25 steps, or fewer when a slow callback held
// the thread past some) and listing the addresses again after every two
// passes (or, with no address, on the wildcard, looking for addresses every
// 25 steps). It hands every whole frame that arrives to the host's callback,
// unchanged, and sends the configuration frames that the host queued, each
// from the source address the host named with it. It gives the frames no meaning and
// sends nothing of its own accord.
//
// Thread contract.
// - The worker thread runs OnThreadStart (the first listing), every Step, the
//   configuration drain and every call of the host callback. Steps come once
//   per period; between two of them the worker waits on its receive socket
//   and its wake event, and hands on what arrives (and sends what is queued)
//   at once. Once a stop is asked for it reads and delivers nothing more.
//   While the worker is stopped, the owner's thread may drive OnThreadStart
//   and Step itself.
// - SetHostCallback is called on the owner's thread before Start, and never
//   while the worker runs.
// - QueueLdbConfig and SendFromHost may be called from any thread at any time,
//   also concurrently with each other and with the worker: the queueing and
//   the host's send socket each have a lock of their own, and the queues
//   lock themselves.
// - The destructor runs on the owner's thread, never on the worker thread (so
//   never from inside the callback): it stops the worker first, waiting for
//   the step under way, and only then tears anything down.
//
// Ownership. Frames passed to QueueLdbConfig and SendFromHost stay the
// caller's. Queued configuration frames belong to the worker until their send
// attempt, after which they are deleted, sent or not. The frame given to the
// callback is valid only until the callback returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/LIM_FIFO.h"
#include "gearscout.h"
#include "gearscout/CdpBasicZb.h"
#include "platform/platform.h"

// One local IPv4 address that the receive socket takes its turn on.
struct LocalAddressEntry {
    // 1: the socket moves here when its turn comes; 0: the last attempt to
    // open it here failed, so the next turn is passed over.
    uint8_t state;
    char address[32];
};

class CdpEqDt : public CdpBasicZb {
public:
    static constexpr int32_t kDwellLength = 25;
    static constexpr int32_t kRoundsPerRescan = 2;
    static constexpr uint32_t kLdbQueueCapacity = 100;
    static constexpr uint32_t kSourceAddressSize = GEARSCOUT_SOURCE_ADDRESS_SIZE;
    static constexpr int kTypeOfService = 20;

    CdpEqDt();
    ~CdpEqDt() override;

    // Hands the frame to the host callback, if any. Always true: the frame is
    // deleted once the callback has returned.
    bool HandleMessage(uint8_t* frame) override;
    // Lists the local addresses.
    bool OnThreadStart() override;
    // Places the receive socket, opens the send socket, drains the
    // configuration queue, reads what is waiting, delivers, and counts the
    // dwell.
    void Step() override;

    // Rebuilds the address list from the platform's local IPv4 addresses.
    void EnumLocalAddresses();
    // Opens the configuration socket bound to (localAddress, any port);
    // localAddress in network order.
    bool InitLdbConfigSend(uint32_t localAddress);
    // Queues a copy of the frame, when it is not null, to leave from the
    // NUL-terminated address at sourceAddress (at most 31 characters are
    // read). A null or empty sourceAddress lets the frame wait: it leaves
    // from the address of the next call that names one, ahead of that
    // call's frame, as do all the frames that waited. False, with nothing
    // queued, when the text is not a dotted IPv4 address.
    bool QueueLdbConfig(const uint8_t* frame, const char* sourceAddress);
    // Sends `length` bytes of the frame to the group as one datagram, on the
    // calling thread, through a socket that only host calls use. Where the
    // system has no route for the group, the datagram leaves through the
    // interface the receive socket is on, or, while it is on none, through the
    // first local address. A failed send closes that socket; the next call
    // makes a new one. True when sent.
    bool SendFromHost(const uint8_t* frame, uint32_t length);

    void SetHostCallback(GearscoutCallback callback, void* user) {
        hostCallback_ = callback;
        hostUser_ = user;
    }

    // State of the address rotation; worker thread, or while stopped.
    int32_t AddressCount() const { return addressCount_; }
    int32_t AddressIndex() const { return addressIndex_; }
    uint32_t PendingConfigurationFrames() const { return ldbQueue_.Count() + ldbWaiting_.Count(); }

protected:
    // Waits until the next step falls due; steps keep a pace of one period on
    // the steady clock. What comes in meanwhile (a datagram, a queued
    // configuration frame) is handled as it comes, without a step: the dwell
    // counts periods, so traffic must not speed up the socket's moves, and
    // deliveries yield when a step falls due; a callback that holds the
    // thread past a step makes the periods it covered count all the same.
    void WaitForWork() override;
    // Nothing more once the next step is due or a stop is asked for.
    uint32_t InboxPassRoom() override;

private:
    std::vector<LocalAddressEntry> localAddresses_;
    int32_t addressIndex_;
    int32_t addressCount_;
    int32_t dwellTick_;
    int32_t dwellLength_;
    int32_t roundCount_;
    int32_t roundsPerRescan_;
    // Configuration frames to send, each with its source address (network
    // order) in its route word.
    LIM_FIFO ldbQueue_;
    // Configuration frames queued without a source address, for the next
    // call that names one.
    LIM_FIFO ldbWaiting_;
    GearscoutCallback hostCallback_;
    void* hostUser_;
    plat::SocketHandle ldbSocket_;
    UdpEndpoint ldbBindAddress_;
    UdpEndpoint ldbDestination_;

    // Orders the host threads' calls of QueueLdbConfig over both queues.
    std::mutex sourceLock_;
    // Guards hostSocket_: several host threads may broadcast at once.
    std::mutex hostSocketLock_;
    plat::SocketHandle hostSocket_;
    // Reused by every listing, so that a listing allocates nothing once the
    // list has reached its size.
    std::vector<std::string> listing_;
    bool socketLayerStarted_;
    // When the next step falls due, on the steady clock; worker thread.
    bool stepScheduled_;
    int64_t nextStepMs_;

    // Sets when the next step falls due; returns the periods that passed
    // since the last step without one (only on the worker thread, where the
    // steps keep the schedule).
    int32_t ScheduleNextStep();
    // Adds `steps` to the dwell, listing the addresses again where a pass or
    // a wait on the wildcard ends; returns the steps it could not count
    // because the move fell due first.
    int32_t CountDwell(int32_t steps);
    // Reads what is waiting once everything read before has been delivered.
    void ReadWhenDelivered();
    void PlaceReceiveSocket();
    void DrainLdbQueue();
    // The interface for a host send that found no route; host threads.
    static uint32_t FallbackInterface(uint32_t receiveAddress);
};
