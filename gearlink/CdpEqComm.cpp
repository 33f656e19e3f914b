#include "gearlink/CdpEqComm.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/LimFrame.h"
#include "tcp/AddressText.h"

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
    if (outbox_) {
        outbox_->frames.SetRoomEvent(WakeEventHandle());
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
    uint8_t* frame = nullptr;
    if (!lim::NewHeaderFrame(&frame, 0, type)) {
        return false;
    }
    lim::SetRoute(frame, WorkerId());
    if (outbox_) {
        outbox_->frames.PushKept(frame);
        outbox_->Announce();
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
        KeepWithinBudget();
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
    const uint32_t id = WorkerId();
    uint32_t first = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (lim::Type(frames[i]) == lim::kTypeKeepAliveReply) {
            PassUp(frames + first, i - first);
            OnKeepAliveReply(frames[i]);
            lim::DeleteFrame(frames[i]);
            frames[i] = nullptr;
            first = i + 1;
            continue;
        }
        // Typed as a notification or not, a frame from the wire is data,
        // counted at each place it passes like any other.
        stats_->received.Add(lim::TotalLength(frames[i]));
        lim::SetRoute(frames[i], id);
    }
    PassUp(frames + first, count - first);
}

void CdpEqComm::EndCatchUpWork(int64_t now) {
    if (catchUpSinceMs_ != 0) {
        catchUpMs_ += now - catchUpSinceMs_;
        catchUpSinceMs_ = 0;
    }
}

void CdpEqComm::BeginHold(int64_t now) {
    if (heldSinceMs_ == 0) {
        heldSinceMs_ = now;
        if (windowStartMs_ == 0) {
            windowStartMs_ = now;
            // A catch-up between windows belongs to none.
            catchUpMs_ = 0;
            if (now - windowEndMs_ >= kHoldMs) {
                // A whole window without a wait: the host had caught up.
                behindSinceMs_ = 0;
            }
        }
    }
}

void CdpEqComm::EndHold(int64_t now) {
    if (heldSinceMs_ != 0) {
        // The wait ended when the dispatcher made room, not when this worker,
        // busy with its other work, came to look.
        const int64_t raised = outbox_->frames.RoomRaisedAtMs();
        const int64_t end = raised >= heldSinceMs_ && raised < now ? raised : now;
        heldMs_ += end - heldSinceMs_;
        heldSinceMs_ = 0;
    }
}

bool CdpEqComm::FallenBehind(int64_t now) {
    if (windowStartMs_ == 0 || now - windowStartMs_ < kHoldMs) {
        return false;
    }
    const int64_t held = heldMs_ + (heldSinceMs_ != 0 ? now - heldSinceMs_ : 0);
    // Reads that waited for the outbox half of a window or more: the host,
    // not the link, sets the pace. The time the worker spent catching up is
    // no time in which the host made room: on a loaded machine the reads of
    // a catch-up can fill half a window, and the host that has not moved
    // would then look caught up, its grace begun again.
    const bool behind = 2 * held >= now - windowStartMs_ - catchUpMs_;
    catchUpMs_ = 0;
    if (!behind) {
        behindSinceMs_ = 0;
    } else if (behindSinceMs_ == 0) {
        behindSinceMs_ = windowStartMs_;
    }
    heldMs_ = 0;
    windowEndMs_ = now;
    windowStartMs_ = heldSinceMs_ != 0 ? now : 0;
    if (heldSinceMs_ != 0) {
        heldSinceMs_ = now;
    }
    return behind && now - behindSinceMs_ >= kBehindMs;
}

uint32_t CdpEqComm::ReceiveRoom(int32_t key, uint64_t* bytes) {
    if (!outbox_) {
        return CDP_TCP_CLIENT::ReceiveRoom(key, bytes);
    }
    const int64_t now = plat::SteadyMs();
    if (now < catchUpUntilMs_) {
        // Catching up: the bytes are taken and the oldest data goes, for a
        // few buffers' worth; a device that sends faster than that is read
        // again at the next window, not at full speed for nothing.
        if (--catchUpLooksLeft_ <= 0) {
            catchUpUntilMs_ = 0;
        }
        *bytes = UINT64_MAX;
        return UINT32_MAX;
    }
    // Looking at the room again: the catch-up is over.
    EndCatchUpWork(now);
    uint32_t room = 0;
    outbox_->frames.Room(&room, bytes);
    budgetHeld_ = LimitByBudget(bytes);
    if (outbox_->frames.WaitForRoom() && !budgetHeld_) {
        // Down to half: reads go on.
        EndHold(now);
    } else if (room == 0 || *bytes == 0) {
        BeginHold(now);
    }
    if (FallenBehind(now)) {
        // The host stays behind: what it sees stays fresh, and replies to
        // keep-alives are read, at the cost of the oldest data.
        EndHold(now);
        catchUpSinceMs_ = now;
        catchUpUntilMs_ = now + kCatchUpMs;
        catchUpLooksLeft_ = kCatchUpLooks;
        *bytes = UINT64_MAX;
        return UINT32_MAX;
    }
    return *bytes > 0 ? room : 0;
}

bool CdpEqComm::LimitByBudget(uint64_t* bytes) {
    MemoryBudget* budget = stats_->budget.Budget();
    if (budget == nullptr) {
        return false;
    }
    MemoryBudget::Account& mine = stats_->budget;
    auto left = [budget] {
        const uint64_t most = budget->Bytes();
        return static_cast<int64_t>(most < INT64_MAX / 2 ? most : INT64_MAX / 2) - budget->Held();
    };
    int64_t room = left();
    if (room < kBudgetChunk &&
        budget->IsBelowShare(mine, MemoryBudget::Side::ToHost, kBudgetChunk) &&
        budget->MakeRoom(mine, MemoryBudget::Side::ToHost, kBudgetChunk)) {
        room = left();
    }
    room = room > 0 ? room : 0;
    if (room < SocketMethod::kInitialReceive && mine.Held(MemoryBudget::Side::ToHost) == 0) {
        // A device that holds nothing for the host reads what its first
        // receive buffer takes, which the budget leaves out: its replies to
        // keep-alives keep its link, which a read held would see reset for
        // silence, and its few frames pass.
        room = SocketMethod::kInitialReceive;
    }
    if (static_cast<uint64_t>(room) < *bytes) {
        *bytes = static_cast<uint64_t>(room);
    }
    return room < kBudgetChunk;
}

void CdpEqComm::KeepWithinBudget() {
    MemoryBudget* budget = stats_->budget.Budget();
    if (budget == nullptr || budget->HasRoom(0) ||
        budget->MakeRoom(stats_->budget, MemoryBudget::Side::ToHost, 0)) {
        return;
    }
    // Taken while the host stayed behind, beyond what the budget leaves this
    // device: its own oldest data goes.
    while (!budget->HasRoom(0) && outbox_->frames.DropOldestData(&stats_->droppedMemory)) {
    }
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

bool CdpEqComm::HoldReads(int32_t key) {
    if (!outbox_) {
        return CDP_TCP_CLIENT::HoldReads(key);
    }
    const int64_t now = plat::SteadyMs();
    if (now < catchUpUntilMs_) {
        return false;
    }
    if (budgetHeld_) {
        // The host's budget, not the outbox, has no room: looked at again
        // soon, since no pop of this outbox announces the budget's room.
        BeginHold(now);
        return true;
    }
    if (outbox_->frames.WaitForRoom()) {
        // Emptied to half meanwhile: nothing to wait for.
        EndHold(now);
        return false;
    }
    BeginHold(now);
    return true;
}

uint32_t CdpEqComm::ReceiveKeepNewest(int32_t key) {
    // The last frames of a link that closes go whatever the room: of them,
    // too, the outbox would keep only the newest.
    if (!outbox_ || (!TakingLastFrames() && plat::SteadyMs() >= catchUpUntilMs_)) {
        return CDP_TCP_CLIENT::ReceiveKeepNewest(key);
    }
    return DeviceOutbox::kDataFrames;
}

void CdpEqComm::OnReceiveDrained(int32_t) {
    // Caught up: what the device sent up to now has been read.
    catchUpUntilMs_ = 0;
    EndCatchUpWork(plat::SteadyMs());
}

bool CdpEqComm::MaySkip(const uint8_t* frame) {
    return lim::Type(frame) != lim::kTypeKeepAliveReply;
}

int CdpEqComm::ReceiveHoldMs(int32_t key) {
    if (heldSinceMs_ == 0) {
        return CDP_TCP_CLIENT::ReceiveHoldMs(key);
    }
    // Looked at again when the window ends.
    const int64_t left = windowStartMs_ + kHoldMs - plat::SteadyMs();
    const int wait = left > 0 ? static_cast<int>(left) + 1 : 0;
    return budgetHeld_ && wait > kBudgetLookMs ? kBudgetLookMs : wait;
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
            if (lim::Route(frame) == 0) {
                stats_->written.Add(lim::TotalLength(frame));
            } else if (lim::Type(frame) == lim::kTypeKeepAlive) {
                stats_->keepAlivesSent.Add();
            }
            return;
        case Tally::SkippedBehind:
            stats_->received.Add(lim::TotalLength(frame));
            stats_->droppedBehind.Add(lim::TotalLength(frame));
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

FrameTally* CdpEqComm::SendQueueDrops() {
    return &stats_->droppedLinkDown;
}

int CdpEqComm::OnSlotLost(int index) {
    if (index == kKey) {
        stats_->resetsClosedByDevice.Add();
    }
    return CDP_TCP_CLIENT::OnSlotLost(index);
}
