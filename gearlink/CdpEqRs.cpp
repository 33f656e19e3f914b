#include "gearlink/CdpEqRs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/BackPressure.h"
#include "core/LimFrame.h"
#include "tcp/AddressText.h"

CdpEqRs::CdpEqRs(MemoryBudget* budget)
    : CDP(0, nullptr, kPeriodMs),
      budget_(budget),
      deliveryBuffer(new uint8_t[kDeliveryBufferSize]),
      statusCallback(nullptr),
      dataCallback(nullptr),
      hostUser(nullptr),
      dispatchQueue(WakeEventHandle()),
      destroying(false) {
    batchRefs.reserve(kMaxBatchFrames);
    batchFrames.reserve(kMaxBatchFrames);
    batchOwners.reserve(kMaxBatchFrames);
    openBoxes.reserve(kMaxBatchFrames + 1);
}

CdpEqRs::~CdpEqRs() {
    // First of all: a callback that opens devices must not keep the
    // destruction going for ever.
    destroying = true;
    std::vector<std::shared_ptr<DeviceRecord>> records;
    {
        // Every connection is asked to stop at once, so that destroying them
        // one after another then only waits for threads that have ended.
        std::lock_guard<std::mutex> hold(devicesLock);
        for (auto& entry : devices) {
            records.push_back(entry.second);
            if (entry.second->connection) {
                entry.second->connection->RequestStop();
            }
        }
    }
    for (auto& record : records) {
        // Out of the budget's list before the connection goes (nothing may
        // take room from its queues then), counted until its frames go.
        record->stats->budget.Withdraw();
        DestroyConnection(*record);
    }
    // A callback may have opened a device meanwhile; its record goes here,
    // and its connection with it, outside the guard.
    std::map<int32_t, std::shared_ptr<DeviceRecord>> gone;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        gone.swap(devices);
    }
    for (auto& entry : gone) {
        LeaveBudget(*entry.second);
        entry.second->outbox->Close(false);
    }
    gone.clear();
    records.clear();
    Stop();
}

void CdpEqRs::SetCallbacks(GearlinkDataCallback data, GearlinkStatusCallback status, void* user) {
    hostUser = user;
    dataCallback = data;
    statusCallback = status;
    dispatchQueue.SetNotesWanted(status != nullptr);
}

void CdpEqRs::SetBatchCallback(GearlinkBatchCallback batch, uint32_t most) {
    batchMost = most;
    batchCallback = batch;
}

std::shared_ptr<DeviceRecord> CdpEqRs::FindDevice(int32_t deviceId) {
    auto it = devices.find(deviceId);
    return it == devices.end() ? nullptr : it->second;
}

void CdpEqRs::LeaveBudget(DeviceRecord& record) {
    record.stats->budget.Leave();
}

void CdpEqRs::JoinBudget(const std::shared_ptr<DeviceRecord>& record) {
    if (budget_ == nullptr) {
        return;
    }
    // What the budget takes from this device when another needs the room:
    // its oldest data on the side that is full, counted under its own name.
    DeviceOutbox* box = record->outbox.get();
    LIM_FIFO* inbox = &record->connection->Inbox();
    DeviceStats* stats = record->stats.get();
    record->stats->budget.Join([box, inbox, stats](MemoryBudget::Side side) {
        return side == MemoryBudget::Side::ToHost
                   ? box->frames.DropOldestData(&stats->droppedMemory)
                   : inbox->DropOldestData(&stats->droppedMemorySend);
    });
}

void CdpEqRs::DestroyConnection(DeviceRecord& record) {
    std::lock_guard<std::mutex> use(record.useLock);
    std::unique_ptr<CdpEqComm> connection;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        connection = std::move(record.connection);
    }
    connection.reset();
}

bool CdpEqRs::ForgetFailedOpen(int32_t deviceId, const std::shared_ptr<DeviceRecord>& record,
                               std::unique_ptr<CdpEqComm>* connection) {
    bool ours = false;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        if (connection != nullptr) {
            *connection = std::move(record->connection);
        }
        ours = FindDevice(deviceId) == record;
        if (ours) {
            devices.erase(deviceId);
        }
    }
    LeaveBudget(*record);
    record->outbox->Close(IsWorkerThread());
    return ours;
}

bool CdpEqRs::OpenDevice(int32_t deviceId, const char* address, int32_t port) {
    if (port <= 0 || deviceId < 0 || deviceId > kMaxDeviceId || address == nullptr) {
        return false;
    }
    // Never past the host's NUL, never more than 15 characters: a short
    // string and a full buffer without a NUL are both read safely.
    char target[16];
    limtcp::CopyText(target, sizeof target, address);
    std::shared_ptr<DeviceRecord> record;
    bool existing = false;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        if (destroying) {
            return false;
        }
        record = FindDevice(deviceId);
        existing = record != nullptr;
        if (!existing) {
            record = std::make_shared<DeviceRecord>();
            record->stats = std::make_shared<DeviceStats>(budget_);
            record->outbox =
                std::make_shared<DeviceOutbox>(deviceId, &dispatchQueue, record->stats);
            record->deviceId = deviceId;
            record->port = port;
            std::memcpy(record->address, target, sizeof target);
            record->outbox->SetPeer(target, port);
            devices[deviceId] = record;
        }
    }

    // The record and the link change together under the record's use lock:
    // whichever open of this id comes last sets both, so what the status
    // callback reports is always the peer the link is made to.
    std::lock_guard<std::mutex> use(record->useLock);
    if (existing) {
        {
            std::lock_guard<std::mutex> hold(devicesLock);
            if (FindDevice(deviceId) != record) {
                // Closed meanwhile.
                return false;
            }
            record->port = port;
            std::memcpy(record->address, target, sizeof target);
            record->outbox->SetPeer(target, port);
        }
        if (record->connection) {
            record->connection->Reconfigure(static_cast<uint16_t>(deviceId), target, port);
        }
        return false;
    }
    // From here on the open says true when another caller has closed the
    // record meanwhile, whatever became of the link: that close said true for
    // it, and each true close answers one true open.
    // A device whose link could never get a socket is not opened at all.
    if (!plat::SocketDescriptorLeft()) {
        return !ForgetFailedOpen(deviceId, record, nullptr);
    }
    // A reopen that came in before this point has already set the record:
    // the link is made to what the record says now.
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        port = record->port;
        std::memcpy(target, record->address, sizeof target);
    }
    std::unique_ptr<CdpEqComm> connection;
    try {
        connection.reset(new CdpEqComm(static_cast<uint16_t>(deviceId), target, port, this,
                                       record->stats, &pool));
    } catch (const std::bad_alloc&) {
        // Out of memory (or address space) for this one device: it is not
        // opened, and nothing else changes.
        return !ForgetFailedOpen(deviceId, record, nullptr);
    }
    if (!connection->Configured()) {
        connection.reset();
        ForgetFailedOpen(deviceId, record, nullptr);
        return false;
    }
    connection->SetOutbox(record->outbox);
    CdpEqComm* link = connection.get();
    // In the record before its thread starts: the link can be up and its 2001
    // delivered before Start returns, and a host that answers that 2001 with
    // SendLIM must find the connection there.
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        if (FindDevice(deviceId) != record) {
            // Closed by another caller while it was being made: opened, and
            // closed again; the link made for it goes unstarted.
            return true;
        }
        record->connection = std::move(connection);
    }
    if (link->Start()) {
        JoinBudget(record);
        return true;
    }
    std::unique_ptr<CdpEqComm> failed;
    return !ForgetFailedOpen(deviceId, record, &failed);
}

bool CdpEqRs::CloseDevice(int32_t deviceId) {
    std::shared_ptr<DeviceRecord> record;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        record = FindDevice(deviceId);
        if (record == nullptr) {
            return false;
        }
        // Out of the map first: nobody can push into the connection while it
        // stops.
        devices.erase(deviceId);
        record->outbox->closed = true;
    }
    // Outside the guard, which a callback under way may be waiting for: once
    // this returns, no callback for the device starts (see DeviceOutbox).
    record->stats->budget.Withdraw();
    record->outbox->Close(IsWorkerThread());
    DestroyConnection(*record);
    LeaveBudget(*record);
    return true;
}

bool CdpEqRs::MakeSendRoom(DeviceRecord& record, uint64_t cost) {
    const DeviceStats& stats = *record.stats;
    return BackPressure::MakeSendRoom(
        record.connection->Inbox(),
        [&stats] { return stats.ToDeviceHeld(LIM_FIFO::kFrameOverhead); }, kSendBoundBytes,
        record.stats->budget, cost);
}

bool CdpEqRs::SendToDevice(int32_t deviceId, const uint8_t* frame) {
    // A frame that alone breaks the connection's byte bound could only be
    // queued by throwing everything else away, and would still break it.
    if (frame == nullptr || lim::TotalLength(frame) < lim::kHeaderSize ||
        lim::TotalLength(frame) > kMaxFrameBytes) {
        return false;
    }
    const uint64_t cost = uint64_t{lim::TotalLength(frame)} + LIM_FIFO::kFrameOverhead;
    {
        // Room first, so that a frame without any is never copied and one
        // that replaces older frames is copied after they went.
        std::lock_guard<std::mutex> hold(devicesLock);
        std::shared_ptr<DeviceRecord> record = FindDevice(deviceId);
        if (record == nullptr || !record->connection || !MakeSendRoom(*record, cost)) {
            return false;
        }
    }
    // Copied outside the guard: a long frame must not hold up the
    // dispatcher or other host threads.
    uint8_t* copy = lim::CopyFrame(frame);
    if (copy == nullptr) {
        // No memory for the copy: refused, and the host is told.
        return false;
    }
    lim::SetRoute(copy, 0);
    {
        // Again: another host thread may have used the room meanwhile.
        std::lock_guard<std::mutex> hold(devicesLock);
        std::shared_ptr<DeviceRecord> record = FindDevice(deviceId);
        if (record != nullptr && record->connection && MakeSendRoom(*record, cost)) {
            record->stats->accepted.Add(lim::TotalLength(copy));
            record->connection->Inbox().Push(copy);
            return true;
        }
    }
    lim::DeleteFrame(copy);
    return false;
}

bool CdpEqRs::ReadStats(int32_t deviceId, GearlinkStats* stats, uint32_t size) {
    std::shared_ptr<DeviceStats> counters;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        std::shared_ptr<DeviceRecord> record = FindDevice(deviceId);
        if (record == nullptr) {
            return false;
        }
        counters = record->stats;
    }
    return counters->Fill(stats, size);
}

bool CdpEqRs::HandleMessage(uint8_t*) {
    // Every connection passes up through its outbox, where delivery and
    // close meet under one lock: nothing is delivered from the inbox.
    return true;
}

void CdpEqRs::Step() {
    CDP::Step();
    DeliverFromOutboxes();
}

int CdpEqRs::IdleWaitMs() {
    if (!round.empty()) {
        return 0;
    }
    // Until woken, with a long guard that nothing waits for.
    const int wait = dispatchQueue.IdleWaitMs();
    return wait < 0 ? 60000 : wait;
}

void CdpEqRs::DeliverFromOutboxes() {
    if (dispatchQueue.Pending()) {
        dispatchQueue.TakeAll(&round);
    }
    uint32_t delivered = 0;
    while (!round.empty() && delivered < kDeliveriesPerStep) {
        // One frame from each device in turn: a device with a backlog gets
        // its share and no more, and a notification never waits behind
        // another device's data.
        for (size_t i = 0; i < round.size();) {
            DeviceOutbox& box = *round[i];
            bool fromDevice = false;
            uint8_t* frame = box.Next(&fromDevice);
            if (frame == nullptr) {
                box.scheduled = false;
                // A push that came after the pop found the outbox still
                // scheduled and did not announce it: it stays in the round.
                if (box.frames.Count() > 0 && !box.scheduled.exchange(true)) {
                    ++i;
                    continue;
                }
                round[i] = std::move(round.back());
                round.pop_back();
                continue;
            }
            DeliverInTurn(round[i], frame, fromDevice);
            ++delivered;
            ++i;
        }
        if (dispatchQueue.Pending()) {
            dispatchQueue.TakeAll(&round);
        }
    }
    // Nothing is held back while the dispatcher waits: what the batch
    // holds goes now, and a close finds no delivery open.
    FlushBatch();
    EndDeliveries();
}

bool CdpEqRs::OpenDelivery(const std::shared_ptr<DeviceOutbox>& box, bool forBatch) {
    if (box->deliveryOpen) {
        return true;
    }
    if (!forBatch) {
        EndDeliveries();
    }
    if (!box->BeginDelivery()) {
        return false;
    }
    openBoxes.push_back(box);
    return true;
}

void CdpEqRs::EndDeliveries() {
    for (auto& box : openBoxes) {
        box->EndDelivery();
    }
    openBoxes.clear();
}

void CdpEqRs::DeliverInTurn(const std::shared_ptr<DeviceOutbox>& box, uint8_t* frame,
                            bool fromDevice) {
    const uint32_t type = lim::Type(frame);
    const bool notification =
        type - lim::kTypeConnected <= lim::kTypeKeepAliveUnanswered - lim::kTypeConnected;
    if (!notification && batchCallback.load(std::memory_order_relaxed) != nullptr) {
        // A closed device's frames never join a batch; those already in it
        // stay under its open delivery until the call has returned.
        const uint32_t length = lim::TotalLength(frame);
        if (batchRefs.size() >= batchMost.load(std::memory_order_relaxed) ||
            (!batchRefs.empty() && batchBytes + length > kBatchBytes)) {
            FlushBatch();
        }
        if (!OpenDelivery(box, true) || box->closed.load()) {
            lim::DeleteFrame(frame);
            return;
        }
        batchRefs.push_back(GearlinkFrameRef{box->deviceId, type, frame, length});
        batchFrames.push_back(frame);
        batchOwners.push_back(box.get());
        batchBytes += length;
        return;
    }
    // What the batch holds came first: it goes before this frame.
    FlushBatch();
    if (OpenDelivery(box, false)) {
        if (!box->closed.load()) {
            Deliver(*box, frame, fromDevice);
        }
        // Closed meanwhile (from inside the callback, or by a host thread
        // that now waits): the delivery ends at once.
        if (box->closed.load()) {
            EndDeliveries();
        }
    }
    // Freed at once: the I/O thread that allocated it takes the memory
    // back the sooner (frames freed in bursts made its allocations wait
    // for the freeing, measured).
    lim::DeleteFrame(frame);
}

void CdpEqRs::FlushBatch() {
    if (batchFrames.empty()) {
        return;
    }
    {
        // A device closed since its frames joined the batch loses them: its
        // close has not returned (it waits for the open delivery), so no
        // callback may carry them from here on.
        size_t kept = 0;
        for (size_t i = 0; i < batchRefs.size(); ++i) {
            if (!batchOwners[i]->closed.load()) {
                batchRefs[kept] = batchRefs[i];
                batchOwners[kept] = batchOwners[i];
                ++kept;
            }
        }
        batchRefs.resize(kept);
        void* user = hostUser.load();
        GearlinkBatchCallback batch = batchCallback.load();
        if (batch == nullptr) {
            // Switched back to the data callback since the batch began.
            for (size_t i = 0; i < kept; ++i) {
                if (!batchOwners[i]->closed.load()) {
                    Deliver(*batchOwners[i], batchRefs[i].frame, true);
                }
            }
        } else {
            // Before the call: a callback that reads the counters sees its
            // frames.
            for (size_t i = 0; i < kept; ++i) {
                batchOwners[i]->stats->delivered.Add(batchRefs[i].length);
            }
            for (size_t from = 0; from < kept;) {
                // A bound lowered since the batch began holds for the calls.
                uint32_t most = batchMost.load(std::memory_order_relaxed);
                const uint32_t n = static_cast<uint32_t>(kept - from < most ? kept - from : most);
                batch(batchRefs.data() + from, n, user);
                from += n;
            }
        }
        batchRefs.clear();
        batchOwners.clear();
    }
    EndDeliveries();
    // Freed together, once no callback can see them any more.
    for (uint8_t* frame : batchFrames) {
        lim::DeleteFrame(frame);
    }
    batchFrames.clear();
    batchBytes = 0;
}

void CdpEqRs::Deliver(const DeviceOutbox& box, const uint8_t* frame, bool fromDevice) {
    const int32_t deviceId = box.deviceId;
    const uint32_t type = lim::Type(frame);
    const uint32_t length = lim::TotalLength(frame);
    void* user = hostUser.load();
    if (type - lim::kTypeConnected <= lim::kTypeKeepAliveUnanswered - lim::kTypeConnected) {
        GearlinkStatusCallback status = statusCallback.load();
        // A frame from the device typed as a notification is counted as
        // data is; the connection's own notifications count nowhere.
        if (status == nullptr) {
            if (fromDevice) {
                box.stats->droppedNoCallback.Add(length);
            }
            return;
        }
        char address[16];
        int32_t port = 0;
        box.Peer(address, &port);
        if (fromDevice) {
            box.stats->delivered.Add(length);
        }
        status(deviceId, static_cast<int32_t>(type), address, port, user);
        return;
    }
    GearlinkDataCallback data = dataCallback.load();
    if (data == nullptr) {
        box.stats->droppedNoCallback.Add(length);
        return;
    }
    // Before the call: a callback that reads the counters sees its frame.
    box.stats->delivered.Add(length);
    if (length > kDeliveryBufferSize) {
        // Too long for the delivery buffer: the frame is handed over from its
        // own buffer, whole.
        data(deviceId, type, frame, length, user);
        return;
    }
    std::memcpy(deliveryBuffer.get(), frame, length);
    data(deviceId, type, deliveryBuffer.get(), length, user);
}
