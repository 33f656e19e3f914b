#include "gearlink/CdpEqRs.h"

#include <cstring>
#include <vector>

#include "core/LimFrame.h"
#include "tcp/AddressText.h"

CdpEqRs::CdpEqRs()
    : CDP(0, nullptr, kPeriodMs),
      deliveryBuffer(new uint8_t[kDeliveryBufferSize]),
      statusCallback(nullptr),
      dataCallback(nullptr),
      hostUser(nullptr),
      destroying(false) {}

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
        DestroyConnection(*record);
    }
    // A callback may have opened a device meanwhile; its record goes here,
    // and its connection with it, outside the guard.
    std::map<int32_t, std::shared_ptr<DeviceRecord>> gone;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        gone.swap(devices);
    }
    gone.clear();
    records.clear();
    Stop();
}

void CdpEqRs::SetCallbacks(GearlinkDataCallback data, GearlinkStatusCallback status, void* user) {
    hostUser = user;
    dataCallback = data;
    statusCallback = status;
}

std::shared_ptr<DeviceRecord> CdpEqRs::FindDevice(int32_t deviceId) {
    auto it = devices.find(deviceId);
    return it == devices.end() ? nullptr : it->second;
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
            record->deviceId = deviceId;
            record->port = port;
            std::memcpy(record->address, target, sizeof target);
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
        }
        if (record->connection) {
            record->connection->Reconfigure(static_cast<uint16_t>(deviceId), target, port);
        }
        return false;
    }
    // A reopen that came in before this point has already set the record:
    // the link is made to what the record says now.
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        port = record->port;
        std::memcpy(target, record->address, sizeof target);
    }
    std::unique_ptr<CdpEqComm> connection(
        new CdpEqComm(static_cast<uint16_t>(deviceId), target, port, this));
    CdpEqComm* link = connection.get();
    // In the record before its thread starts: the link can be up and its 2001
    // delivered before Start returns, and a host that answers that 2001 with
    // SendLIM must find the connection there.
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        if (FindDevice(deviceId) != record) {
            // Closed by another caller while it was being made.
            return false;
        }
        record->connection = std::move(connection);
    }
    if (link->Start()) {
        return true;
    }
    std::unique_ptr<CdpEqComm> failed;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        failed = std::move(record->connection);
        if (FindDevice(deviceId) == record) {
            devices.erase(deviceId);
        }
    }
    return false;
}

bool CdpEqRs::CloseDevice(int32_t deviceId) {
    std::shared_ptr<DeviceRecord> record;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        record = FindDevice(deviceId);
        if (record == nullptr) {
            return false;
        }
        // Out of the map first: nothing of this device is delivered from now
        // on, and nobody can push into the connection while it stops.
        devices.erase(deviceId);
    }
    DestroyConnection(*record);
    return true;
}

bool CdpEqRs::SendToDevice(int32_t deviceId, const uint8_t* frame) {
    if (frame == nullptr || lim::TotalLength(frame) < lim::kHeaderSize) {
        return false;
    }
    // Copied before the guard is taken: a long frame must not hold up the
    // dispatcher or other host threads.
    uint8_t* copy = lim::CopyFrame(frame);
    lim::SetRoute(copy, 0);
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        std::shared_ptr<DeviceRecord> record = FindDevice(deviceId);
        if (record != nullptr && record->connection) {
            record->connection->Inbox().Push(copy);
            return true;
        }
    }
    lim::DeleteFrame(copy);
    return false;
}

bool CdpEqRs::HandleMessage(uint8_t* frame) {
    const int32_t deviceId = static_cast<int32_t>(lim::Route(frame));
    const uint32_t type = lim::Type(frame);
    char address[16];
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        std::shared_ptr<DeviceRecord> record = FindDevice(deviceId);
        if (record == nullptr) {
            return true;
        }
        std::memcpy(address, record->address, sizeof address);
        port = record->port;
    }
    void* user = hostUser.load();
    if (type - lim::kTypeConnected <= lim::kTypeKeepAliveUnanswered - lim::kTypeConnected) {
        GearlinkStatusCallback status = statusCallback.load();
        if (status != nullptr) {
            status(deviceId, static_cast<int32_t>(type), address, port, user);
        }
        return true;
    }
    GearlinkDataCallback data = dataCallback.load();
    if (data == nullptr) {
        return true;
    }
    const uint32_t length = lim::TotalLength(frame);
    if (length > kDeliveryBufferSize) {
        // Too long for the delivery buffer: the frame is handed over from its
        // own buffer, whole.
        data(deviceId, type, frame, length, user);
        return true;
    }
    std::memcpy(deliveryBuffer.get(), frame, length);
    data(deviceId, type, deliveryBuffer.get(), length, user);
    return true;
}
