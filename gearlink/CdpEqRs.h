// CdpEqRs: the registry of open devices and the dispatcher of what they pass
// up to the host.
//
// Thread contract. OpenDevice, CloseDevice, SendToDevice and the destructor
// run on host threads; Step (and with it both callbacks) runs on the
// dispatcher thread only, one call at a time. Device connections push into
// their outboxes from their own threads. The device map and the records are guarded
// by one mutex, which no one holds while a connection is made, reconfigured
// or destroyed, or while a callback runs; so a callback may call OpenDevice,
// SendToDevice and CloseDevice, even for its own device. The destructor must
// not run on the dispatcher thread.
//
// Ownership. The registry owns the records and, through them, the
// connections. A frame given to SendToDevice stays the caller's; a frame a
// callback receives is valid until it returns.
//
// Destruction. Every connection is asked to stop at once and then destroyed,
// in ascending id order, while the dispatcher still runs; then the records
// go; then the dispatcher is stopped, at the end of the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/CDP.h"
#include "core/IoPool.h"
#include "core/MemoryBudget.h"
#include "gearlink/DeviceRecord.h"
#include "include/gearlink.h"

class CdpEqRs : public CDP {
public:
    static constexpr int32_t kPeriodMs = 100;
    static constexpr uint32_t kDeliveryBufferSize = 409640;
    static constexpr int32_t kMaxDeviceId = 65535;

    // What the devices hold together stays within `budget` (none: no host
    // bound); it must outlive the registry.
    explicit CdpEqRs(MemoryBudget* budget = nullptr);
    ~CdpEqRs() override;

    // Deletes the frame: connections pass up through their outboxes only,
    // where a delivery and a close meet under the outbox's delivery lock.
    bool HandleMessage(uint8_t* frame) override;
    // The inbox pass, then a round of delivery from the devices' outboxes.
    void Step() override;

    void SetCallbacks(GearlinkDataCallback data, GearlinkStatusCallback status, void* user);

    // False, nothing changed, for a port of 0 or less, an id outside 0 to
    // 65535, a null address, once destruction has begun, or when the
    // connection cannot be made (no memory, no I/O thread). True when a new device was opened,
    // also when another caller closed it before this returned (that close
    // says true, so true opens and true closes balance); false when an open
    // device was moved to the new address and port.
    bool OpenDevice(int32_t deviceId, const char* address, int32_t port);
    // False for an id that is not open; otherwise true once its connection
    // has stopped (what waits in its inbox is dropped) and, on a host
    // thread, a callback of the device under way has returned.
    bool CloseDevice(int32_t deviceId);
    // Queues a copy of a whole frame (route set to 0). False for an id that
    // is not open, a null frame or a totalLength below the header size or
    // above kMaxFrameBytes, no memory for the copy, or no room within
    // kSendBoundBytes once the oldest frames of the device's inbox are gone.
    bool SendToDevice(int32_t deviceId, const uint8_t* frame);
    // What may wait for one device in all, each frame counted as its
    // totalLength plus LIM_FIFO::kFrameOverhead: a frame of kMaxFrameBytes
    // fits alone.
    static constexpr uint64_t kSendBoundBytes = kInboxByteCapacity;
    // The counters of an open device, into `stats` (see GearlinkGetStats);
    // false for an id that is not open. Takes only the device guard, for
    // the lookup.
    bool ReadStats(int32_t deviceId, GearlinkStats* stats, uint32_t size);

    // Frames delivered in one step at the most, so that a stop is seen.
    static constexpr uint32_t kDeliveriesPerStep = 4096;

protected:
    // The dispatcher only delivers: with nothing waiting it waits for the
    // next announcement, with no duty of its own falling due.
    int IdleWaitMs() override;

private:
    std::shared_ptr<DeviceRecord> FindDevice(int32_t deviceId);
    // An open that failed takes its record out again (unless another caller
    // has replaced or closed it meanwhile) and closes its outbox; the
    // connection made for it, if any, moves to *connection. False when
    // another caller had closed the record already.
    bool ForgetFailedOpen(int32_t deviceId, const std::shared_ptr<DeviceRecord>& record,
                          std::unique_ptr<CdpEqComm>* connection);
    void DestroyConnection(DeviceRecord& record);
    // Makes room for a frame of `cost` within the device's send bound and
    // the host budget; false, nothing dropped of this device's, when there
    // is none. Under devicesLock, for a record with a connection.
    bool MakeSendRoom(DeviceRecord& record, uint64_t cost);
    // Whether the host budget has room for a frame of `cost` for the device
    // (see MemoryBudget); under devicesLock.
    bool HasBudgetFor(DeviceRecord& record, uint64_t cost);
    // Calls the callback that the frame's type asks for, as the outbox's
    // device, with the address and port the outbox holds; counts the frames
    // that came from the device's stream.
    void Deliver(const DeviceOutbox& box, uint8_t* frame, bool fromDevice);
    void DeliverFromOutboxes();

    // A device leaves the host budget before its frames go: after this,
    // nothing the budget does reaches its queues.
    static void LeaveBudget(DeviceRecord& record);
    void JoinBudget(const std::shared_ptr<DeviceRecord>& record);

    MemoryBudget* const budget_;
    // Steps every connection; declared first, so that it goes last.
    IoPool pool;
    // Allocated uninitialised; touched only by the first data frame.
    std::unique_ptr<uint8_t[]> deliveryBuffer;
    std::atomic<GearlinkStatusCallback> statusCallback;
    std::atomic<GearlinkDataCallback> dataCallback;
    std::atomic<void*> hostUser;
    std::map<int32_t, std::shared_ptr<DeviceRecord>> devices;
    std::mutex devicesLock;
    DispatchQueue dispatchQueue;
    // The outboxes being served, in turn; dispatcher thread only.
    std::vector<std::shared_ptr<DeviceOutbox>> round;
    // Set first by the destructor; from then on OpenDevice opens and moves
    // nothing. Read under devicesLock, so no record is made behind the
    // destructor's last sweep of the map.
    std::atomic<bool> destroying;
};
