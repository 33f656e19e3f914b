// The exported C interface of Gearlink; nothing else of the library is
// visible. No exception leaves these functions. Memory that runs out (for the
// registry, for one device's connection or record, for a copy of a frame)
// makes the export that met it say false, and the host goes on.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/HostLog.h"
#include "core/MemoryBudget.h"
#include "gearlink/CdpEqRs.h"
#include "include/gearlink.h"
#include "platform/platform.h"

namespace {

constexpr int kSocketMajor = 2;
constexpr int kSocketMinor = 2;

// Written only by GearlinkInit and GearlinkDestory, which the host never runs
// alongside another export.
CdpEqRs* currentRegistry = nullptr;

// The dispatcher runs the callbacks, and both Init and Destroy wait for the
// dispatcher to end: called from a callback they would wait for themselves.
bool OnDispatcherThread() {
    return currentRegistry != nullptr && currentRegistry->IsWorkerThread();
}

// Dotted decimal, NUL-terminated within its 16 bytes. A longer text is
// refused rather than cut: "192.168.001.0010" cut to 15 characters would
// name another device.
bool IsDeviceAddress(const char* address) {
    uint32_t parsed = 0;
    return address != nullptr && strnlen(address, 16) < 16 && plat::ParseIPv4(address, &parsed);
}

// The host's memory budget outlives every registry: a host may set it
// before GearlinkInit, and it holds across re-initialisations.
MemoryBudget& HostBudget() {
    static MemoryBudget budget;
    return budget;
}

// The batch callback may be set before GearlinkInit and holds across it;
// GearlinkDestory ends it. The registry in force has its own copy.
std::atomic<GearlinkBatchCallback> batchCallback{nullptr};
std::atomic<uint32_t> batchMost{0};

constexpr uint32_t kDefaultBatchFrames = 256;

void StartSocketLayer() {
    uint16_t granted = 0;
    if (plat::SocketLayerStart(kSocketMajor, kSocketMinor, &granted) &&
        granted != (kSocketMajor | (kSocketMinor << 8))) {
        plat::SocketLayerCleanup();
    }
}

} // namespace

extern "C" {

LIM_EXPORT int32_t LIM_CALL GetGearlinkVersion(void) {
    return GEARLINK_VERSION;
}

LIM_EXPORT bool LIM_CALL GearlinkInit(void* user, GearlinkDataCallback dataCallback,
                                      GearlinkStatusCallback statusCallback) {
    if (OnDispatcherThread()) {
        return false;
    }
    if (currentRegistry != nullptr) {
        delete currentRegistry;
        currentRegistry = nullptr;
        plat::SocketLayerCleanup();
    }
    StartSocketLayer();
    try {
        currentRegistry = new CdpEqRs(&HostBudget());
    } catch (...) {
        // No memory (or no thread) for the registry: not initialised.
        currentRegistry = nullptr;
        return false;
    }
    if (!currentRegistry->Start()) {
        delete currentRegistry;
        currentRegistry = nullptr;
        return false;
    }
    currentRegistry->SetBatchCallback(batchCallback.load(), batchMost.load());
    currentRegistry->SetCallbacks(dataCallback, statusCallback, user);
    return true;
}

LIM_EXPORT bool LIM_CALL GearlinkDestory(void) {
    if (OnDispatcherThread()) {
        return false;
    }
    if (currentRegistry != nullptr) {
        delete currentRegistry;
        currentRegistry = nullptr;
    }
    batchCallback = nullptr;
    plat::SocketLayerCleanup();
    return true;
}

LIM_EXPORT bool LIM_CALL OpenGearlink(int32_t deviceId, const char* address, int32_t port) {
    if (currentRegistry == nullptr || !IsDeviceAddress(address)) {
        return false;
    }
    try {
        return currentRegistry->OpenDevice(deviceId, address, port);
    } catch (...) {
        return false;
    }
}

LIM_EXPORT bool LIM_CALL CloseGearlink(int32_t deviceId) {
    if (currentRegistry == nullptr) {
        return false;
    }
    return currentRegistry->CloseDevice(deviceId);
}

LIM_EXPORT bool LIM_CALL SendLIM(int32_t deviceId, const void* frame, int32_t) {
    if (currentRegistry == nullptr) {
        return false;
    }
    try {
        return currentRegistry->SendToDevice(deviceId, static_cast<const uint8_t*>(frame));
    } catch (...) {
        return false;
    }
}

LIM_EXPORT bool LIM_CALL GearlinkGetStats(int32_t deviceId, GearlinkStats* stats, uint32_t size) {
    if (currentRegistry == nullptr) {
        return false;
    }
    return currentRegistry->ReadStats(deviceId, stats, size);
}

LIM_EXPORT bool LIM_CALL GearlinkSetLog(LimLogCallback callback, void* user, int32_t maxLevel) {
    try {
        return lim::SetHostLog(callback, user, maxLevel);
    } catch (...) {
        // A lock the system could not take: nothing was changed.
        return false;
    }
}

LIM_EXPORT bool LIM_CALL GearlinkSetBudget(GearlinkBudget* budget) {
    constexpr uint32_t kHead = offsetof(GearlinkBudget, heldBytes);
    if (budget == nullptr || budget->size < kHead) {
        return false;
    }
    MemoryBudget& host = HostBudget();
    if (budget->set != 0) {
        host.SetBytes(budget->hostBytes);
    }
    GearlinkBudget out;
    std::memset(&out, 0, sizeof out);
    out.set = budget->set;
    out.hostBytes = host.Bytes();
    const int64_t held = host.Held();
    out.heldBytes = held > 0 ? static_cast<uint64_t>(held) : 0;
    out.defaultBytes = MemoryBudget::DefaultBytes();
    // Whole fields: past the head, every field is 8 bytes.
    uint32_t filled = budget->size < sizeof out ? budget->size : static_cast<uint32_t>(sizeof out);
    filled = kHead + (filled - kHead) / 8 * 8;
    out.size = filled;
    std::memcpy(budget, &out, filled);
    return true;
}

LIM_EXPORT bool LIM_CALL GearlinkSetBatchCallback(GearlinkBatchCallback callback,
                                                  uint32_t maxFrames) {
    if (maxFrames > CdpEqRs::kMaxBatchFrames) {
        return false;
    }
    const uint32_t most = maxFrames == 0 ? kDefaultBatchFrames : maxFrames;
    batchMost = most;
    batchCallback = callback;
    // GearlinkInit and GearlinkDestory never run beside another export, so
    // the registry cannot go while it is told.
    if (currentRegistry != nullptr) {
        currentRegistry->SetBatchCallback(callback, most);
    }
    return true;
}

} // extern "C"
