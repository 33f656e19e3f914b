// DeviceRecord: one open device of the registry.
//
// The registry's map owns the record through a shared pointer, so that a host
// call that works on a record outside the map's guard keeps it alive. The
// fields deviceId, port and address are guarded by the registry's device
// guard; `connection` is replaced only while both `useLock` and that guard are
// held, so holding either one keeps the connection from disappearing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "gearlink/CdpEqComm.h"
#include "gearlink/DeviceOutbox.h"
#include "gearlink/DeviceStats.h"

struct DeviceRecord {
    int32_t deviceId = 0;
    int32_t port = 0;
    char address[16] = {};
    std::unique_ptr<CdpEqComm> connection;
    // What the connection passes up; closed when the record leaves the map.
    std::shared_ptr<DeviceOutbox> outbox;
    // Its counters, shared with the outbox and the connection; kept across
    // moves to another address.
    std::shared_ptr<DeviceStats> stats;
    // Serialises making, reconfiguring and destroying the connection.
    std::mutex useLock;
};
