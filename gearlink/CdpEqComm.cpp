#include "gearlink/CdpEqComm.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/LimFrame.h"
#include "tcp/AddressText.h"
#include "tcp/SocketMethod.h"

static_assert(BackPressure::kFreeReadBytes == SocketMethod::kInitialReceive,
              "a device that holds nothing reads its first receive buffer, which the budget "
              "leaves out");

CdpEqComm::CdpEqComm(uint16_t deviceId, const char* address, int32_t port, CDP* registry,
                     std::shared_ptr<DeviceStats> stats, IoPool* pool)
    : CDP_TCP_CLIENT(deviceId, registry, pool),
      stats_(stats ? std::move(stats) : std::make_shared<DeviceStats>()),
      address_{},
      port_(0),
      keepAliveAnswered_(false) {
    // The inbox holds the host's frames only: its bound is the send bound.
    Inbox().SetDropTally(&stats_->droppedSendBound);
    SetLogDeviceId(deviceId);
    std::lock_guard<std::mutex> hold(StepLock());
    StoreTarget(address, port);
    if (ConfigureLocked() != kKey) {
        // The registry asks Configured() and opens nothing.
        std::printf("CdpOrvalisClt::CdpOrvalisClt ORVALIS_CID\r\n");
        std::fflush(stdout);
        configured_ = false;
    }
}

CdpEqComm::~CdpEqComm() {
    Stop();
    // The outbox may outlive the connection in the dispatcher's round; its
    // pops must not raise this worker's event once it is gone.
    if (outbox_) {
        outbox_->frames.SetRoomEvent(nullptr);
    }
}

void CdpEqComm::StoreTarget(const char* address, int32_t port) {
    limtcp::CopyText(address_, sizeof address_, address);
    port_ = port;
}

int CdpEqComm::ConfigureLocked() {
    return ConfigureConnectionLocked(kKey, address_, port_, kReceiveCapacity, kSendBufferSize,
                                     kRetryDelay, kReceiveTimeout, true, kKeepAliveInterval,
                                     kQueueCapacity, true, true, 1, true);
}

bool CdpEqComm::Reconfigure(uint16_t deviceId, const char* address, int32_t port) {
    {
        std::lock_guard<std::mutex> hold(StepLock());
        SetWorkerId(deviceId);
        SetLogDeviceId(deviceId);
        StoreTarget(address, port);
        // What waits for the old address goes, counted, before the session
        // replaces the link's context; closing first is what the
        // replacement would do anyway.
        SetSlotEnabled(false, kKey);
        if (CONN_CONTEXT* c = FindContext(kKey)) {
            Requeue(c);
            c->sendQueue->TrimTo(0);
        }
        ConfigureLocked();
    }
    // The worker may be waiting on the socket that was just replaced.
    Wake();
    return true;
}

void CdpEqComm::SetOutbox(std::shared_ptr<DeviceOutbox> outbox) {
    outbox_ = std::move(outbox);
    pressure_.reset();
    if (outbox_) {
        outbox_->frames.SetRoomEvent(WakeEventHandle());
        pressure_ = std::make_unique<BackPressure>(&outbox_->frames, &stats_->budget,
                                                   &stats_->droppedMemory);
    }
}

void CdpEqComm::Notify(uint32_t type) {
    // Behind those that could not be made before, in order.
    if (pendingNotes_ > 0 && !RaisePending()) {
        KeepPending(type);
        return;
    }
    if (!RaiseNote(type)) {
        KeepPending(type);
    }
}

bool CdpEqComm::RaiseNote(uint32_t type) {
    if (Parent() == nullptr && !outbox_) {
        // Nobody to tell: a connection made without a registry (tests).
        return true;
    }
    // A keep-alive's answer is the one event of an idle link: it is not
    // made for a host that takes no events, and wakes no dispatcher.
    const bool answer = type == lim::kTypeKeepAliveAnswered;
    if (answer && outbox_ && !outbox_->dispatch->NotesWanted()) {
        return true;
    }
    uint8_t* frame = nullptr;
    if (!lim::NewHeaderFrame(&frame, 0, type)) {
        return false;
    }
    lim::SetRoute(frame, WorkerId());
    if (outbox_) {
        outbox_->frames.PushKept(frame);
        outbox_->Announce(!answer);
        return true;
    }
    Parent()->Inbox().PushKept(frame);
    return true;
}

void CdpEqComm::KeepPending(uint32_t type) {
    if (pendingNotes_ == kPendingNotes) {
        // Only a long spell without memory gets here: the oldest event is
        // the one the host can best do without.
        std::memmove(pending_, pending_ + 1, sizeof pending_[0] * (kPendingNotes - 1));
        --pendingNotes_;
    }
    pending_[pendingNotes_++] = type;
}

bool CdpEqComm::RaisePending() {
    uint32_t raised = 0;
    while (raised < pendingNotes_ && RaiseNote(pending_[raised])) {
        ++raised;
    }
    std::memmove(pending_, pending_ + raised, sizeof pending_[0] * (pendingNotes_ - raised));
    pendingNotes_ -= raised;
    return pendingNotes_.load() == 0;
}

void CdpEqComm::OnStepEnd() {
    CDP_TCP_CLIENT::OnStepEnd();
    if (pendingNotes_ > 0) {
        RaisePending();
    }
}

int CdpEqComm::PrepareWait(plat::WaitSocket* waits, int* count) {
    const int timeout = CDP_TCP_CLIENT::PrepareWait(waits, count);
    // A notification that could not be made is tried again soon.
    return pendingNotes_.load(std::memory_order_relaxed) > 0 && timeout > Period() ? Period()
                                                                                   : timeout;
}

void CdpEqComm::PassUp(uint8_t** frames, uint32_t count) {
    if (count == 0) {
        return;
    }
    if (outbox_) {
        outbox_->frames.PushBatch(frames, count, false);
        pressure_->ShedOverBudget();
        outbox_->Announce();
        return;
    }
    if (Parent() == nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            lim::DeleteFrame(frames[i]);
            frames[i] = nullptr;
        }
        return;
    }
    Parent()->Inbox().PushBatch(frames, count);
}

void CdpEqComm::OnKeepAliveReply(const uint8_t* frame) {
    keepAliveAnswered_ = true;
    if (lim::Route(frame) == static_cast<uint32_t>(kKey)) {
        stats_->keepAliveReplies.Add();
        if (keepAliveQueuedUs_ != 0) {
            stats_->keepAliveRoundTripUs.store(
                static_cast<uint64_t>(plat::SteadyUs() - keepAliveQueuedUs_),
                std::memory_order_relaxed);
            keepAliveQueuedUs_ = 0;
        }
        Notify(lim::kTypeKeepAliveAnswered);
    }
}

void CdpEqComm::OnSlotClosing(int index, plat::SocketHandle socket, const char* address) {
    CDP_TCP_CLIENT::OnSlotClosing(index, socket, address);
    if (index == kKey) {
        stats_->linkUp = false;
        Notify(lim::kTypeClosing);
    }
}

void CdpEqComm::OnAttemptBegun(int index) {
    if (index == kKey) {
        stats_->connectAttempts.Add();
    }
}

void CdpEqComm::OnAttemptFailed(int index, plat::ConnectFailure cause) {
    if (index != kKey) {
        return;
    }
    switch (cause) {
        case plat::ConnectFailure::Refused:
            stats_->CountFailure(GEARLINK_CAUSE_REFUSED);
            return;
        case plat::ConnectFailure::NetworkUnreachable:
            stats_->CountFailure(GEARLINK_CAUSE_UNREACHABLE);
            return;
        case plat::ConnectFailure::HostUnreachable:
            stats_->CountFailure(GEARLINK_CAUSE_NO_ROUTE);
            return;
        case plat::ConnectFailure::TimedOut:
            stats_->CountFailure(GEARLINK_CAUSE_TIMED_OUT);
            return;
        case plat::ConnectFailure::NoDescriptor:
            stats_->CountFailure(GEARLINK_CAUSE_NO_DESCRIPTOR);
            return;
        case plat::ConnectFailure::NoMemory:
            stats_->CountFailure(GEARLINK_CAUSE_NO_MEMORY);
            return;
        case plat::ConnectFailure::Other:
            break;
    }
    stats_->CountFailure(GEARLINK_CAUSE_OTHER);
}

bool CdpEqComm::OnSlotConnectedNotify(int index, const char*, int32_t) {
    if (index == kKey) {
        stats_->connections.Add();
        stats_->linkUp = true;
        Notify(lim::kTypeConnected);
    }
    return true;
}

bool CdpEqComm::HandleMessage(uint8_t* frame) {
    if (lim::Type(frame) == lim::kTypeKeepAliveReply) {
        if (lim::Route(frame) == 0) {
            stats_->droppedNotSent.Add(lim::TotalLength(frame));
        }
        OnKeepAliveReply(frame);
        return true;
    }
    if (lim::Route(frame) != 0) {
        lim::SetRoute(frame, WorkerId());
        PassUp(&frame, 1);
        return false;
    }
    QueueForSend(frame);
    return false;
}

void CdpEqComm::OnFramesReceived(int32_t, uint8_t** frames, uint32_t count) {
    // In order: a reply's 2004 goes up after the frames that came before it.
    // Each run of data frames is counted in one add, before it goes up, so
    // that a frame is never seen delivered before it is seen received.
    const uint32_t id = WorkerId();
    uint32_t first = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (lim::Type(frames[i]) == lim::kTypeKeepAliveReply) {
            stats_->received.AddBatch(i - first, bytes);
            bytes = 0;
            PassUp(frames + first, i - first);
            OnKeepAliveReply(frames[i]);
            lim::DeleteFrame(frames[i]);
            frames[i] = nullptr;
            first = i + 1;
            continue;
        }
        // Typed as a notification or not, a frame from the wire is data,
        // counted at each place it passes like any other.
        bytes += lim::TotalLength(frames[i]);
        lim::SetRoute(frames[i], id);
    }
    stats_->received.AddBatch(count - first, bytes);
    PassUp(frames + first, count - first);
}

uint32_t CdpEqComm::TakeReceiveRoom(int32_t key, uint64_t* bytes) {
    if (!pressure_) {
        return CDP_TCP_CLIENT::TakeReceiveRoom(key, bytes);
    }
    return pressure_->TakeRoom(plat::SteadyMs(), bytes);
}

void CdpEqComm::PollTransport() {
    CDP_TCP_CLIENT::PollTransport();
    int64_t grown = 0;
    for (int i = 0; i < SlotCount(); ++i) {
        const int32_t size = Slot(i).receiveSize;
        grown += size > kInitialReceive ? size - kInitialReceive : 0;
    }
    stats_->budget.SetBufferBytes(grown);
}

bool CdpEqComm::MayGrowReceive(int, int32_t bytes) {
    return stats_->budget.MayGrowBuffer(bytes);
}

bool CdpEqComm::StartHold(int32_t key) {
    if (!pressure_) {
        return CDP_TCP_CLIENT::StartHold(key);
    }
    return pressure_->StopForRoom(plat::SteadyMs());
}

uint32_t CdpEqComm::ReceiveKeepNewest(int32_t key) {
    // The last frames of a link that closes go whatever the room: of them,
    // too, the outbox would keep only the newest.
    if (!pressure_ || (!TakingLastFrames() && !pressure_->IsCatchingUp(plat::SteadyMs()))) {
        return CDP_TCP_CLIENT::ReceiveKeepNewest(key);
    }
    return DeviceOutbox::kDataFrames;
}

void CdpEqComm::OnReceiveDrained(int32_t) {
    if (pressure_) {
        pressure_->CaughtUp(plat::SteadyMs());
    }
}

bool CdpEqComm::MaySkip(const uint8_t* frame) {
    return lim::Type(frame) != lim::kTypeKeepAliveReply;
}

int CdpEqComm::ReceiveHoldMs(int32_t key) {
    const int left = pressure_ ? pressure_->HoldMsLeft(plat::SteadyMs()) : -1;
    return left < 0 ? CDP_TCP_CLIENT::ReceiveHoldMs(key) : left;
}

bool CdpEqComm::OnThreadStart() {
    keepAliveAnswered_ = true;
    return true;
}

bool CdpEqComm::SendKeepAlive(int32_t key) {
    if (key == kKey) {
        keepAliveQueuedUs_ = plat::SteadyUs();
    }
    bool result = CDP_TCP_CLIENT::SendKeepAlive(key);
    if (!keepAliveAnswered_ && key == kKey) {
        Notify(lim::kTypeKeepAliveUnanswered);
        result = true;
    }
    keepAliveAnswered_ = false;
    return result;
}

void CdpEqComm::OnReceiveTimeout(int32_t key) {
    if (key == kKey) {
        Notify(lim::kTypeReceiveTimeout);
    }
}

void CdpEqComm::Count(Tally what, int32_t key, const uint8_t* frame) {
    if (key != kKey) {
        return;
    }
    // The host's frames carry route 0 on their way out; the session's own
    // keep-alives carry the key.
    switch (what) {
        case Tally::Written:
            CountWritten(key, &frame, 1);
            return;
        case Tally::Cut:
            if (lim::Route(frame) == 0) {
                stats_->droppedCut.Add(lim::TotalLength(frame));
            }
            return;
        case Tally::ResetSilence:
            // The supervision also restarts attempts that lead nowhere; only a
            // link that was up is reset.
            if (IsConnected(key)) {
                stats_->resetsSilence.Add();
            }
            return;
        case Tally::ResetWrite:
            stats_->resetsWriteFailed.Add();
            return;
        case Tally::Refused:
            // A keep-alive reply lost this way shows as the next 2005; a
            // notification type from the wire counts nowhere, as when kept.
            if (lim::Type(frame) != lim::kTypeKeepAliveReply &&
                !lim::IsNotificationType(lim::Type(frame))) {
                stats_->received.Add(lim::TotalLength(frame));
                stats_->droppedMemory.Add(lim::TotalLength(frame));
            }
            return;
    }
}

void CdpEqComm::CountSkipped(int32_t key, uint64_t frames, uint64_t bytes) {
    if (key == kKey) {
        stats_->received.AddBatch(frames, bytes);
        stats_->droppedBehind.AddBatch(frames, bytes);
    }
}

void CdpEqComm::CountWritten(int32_t key, const uint8_t* const* frames, uint32_t count) {
    if (key != kKey) {
        return;
    }
    uint64_t hostFrames = 0;
    uint64_t hostBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (lim::Route(frames[i]) == 0) {
            ++hostFrames;
            hostBytes += lim::TotalLength(frames[i]);
        } else if (lim::Type(frames[i]) == lim::kTypeKeepAlive) {
            stats_->keepAlivesSent.Add();
        }
    }
    stats_->written.AddBatch(hostFrames, hostBytes);
}

FrameTally* CdpEqComm::SendQueueDrops() {
    return &stats_->droppedLinkDown;
}

int CdpEqComm::OnSlotLost(int index) {
    if (index == kKey) {
        stats_->resetsClosedByDevice.Add();
    }
    return CDP_TCP_CLIENT::OnSlotLost(index);
}
