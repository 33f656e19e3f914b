// The C interface of the discovery library: the only symbols it exports.
//
// One discovery worker at a time lives behind currentWorker, from
// OpenGearscout until CloseGearscout or the next OpenGearscout. The host
// serialises OpenGearscout and CloseGearscout against every other export (see
// gearscout.h), so the pointer itself needs no lock. No exception leaves these
// functions: what could throw is memory exhaustion, which makes the export
// that met it say false.

#include <cstdint>
#include <cstring>

#include "core/HostLog.h"
#include "core/LimFrame.h"
#include "gearscout.h"
#include "gearscout/CdpEqDt.h"
#include "platform/platform.h"

namespace {

CdpEqDt* currentWorker = nullptr;
// Whether this library holds a start of the socket layer, so that it releases
// only what it took and never a start that belongs to the host.
bool socketLayerHeld = false;

constexpr uint16_t kSocketLayerVersion = 2 | (2 << 8);

void HoldSocketLayer() {
    if (socketLayerHeld) {
        return;
    }
    uint16_t granted = 0;
    if (!plat::SocketLayerStart(2, 2, &granted)) {
        return;
    }
    if (granted != kSocketLayerVersion) {
        plat::SocketLayerCleanup();
        return;
    }
    socketLayerHeld = true;
}

void ReleaseSocketLayer() {
    if (socketLayerHeld) {
        plat::SocketLayerCleanup();
        socketLayerHeld = false;
    }
}

// True inside the host callback: replacing or deleting the worker there would
// wait for the very thread that runs the call, for ever.
bool CalledFromCallback() {
    return currentWorker != nullptr && currentWorker->IsWorkerThread();
}

} // namespace

extern "C" {

LIM_EXPORT int32_t LIM_CALL GetGearscoutVersion(void) {
    return GEARSCOUT_VERSION;
}

LIM_EXPORT bool LIM_CALL OpenGearscout(void* user, GearscoutCallback callback) {
    if (CalledFromCallback()) {
        return false;
    }
    try {
        if (currentWorker != nullptr) {
            delete currentWorker;
            currentWorker = nullptr;
        } else {
            HoldSocketLayer();
        }
        currentWorker = new CdpEqDt();
        currentWorker->SetHostCallback(callback, user);
        if (!currentWorker->Start()) {
            delete currentWorker;
            currentWorker = nullptr;
            ReleaseSocketLayer();
            return false;
        }
        // Discovery stays open without a callback: what it receives is
        // dropped, but configuration frames still leave.
        return callback != nullptr;
    } catch (...) {
        // Out of memory for the worker: discovery stays closed, the host
        // goes on.
        delete currentWorker;
        currentWorker = nullptr;
        ReleaseSocketLayer();
        return false;
    }
}

LIM_EXPORT bool LIM_CALL GearscoutGetStats(GearscoutStats* stats, uint32_t size) {
    if (currentWorker == nullptr) {
        return false;
    }
    return currentWorker->Stats().Fill(stats, size);
}

LIM_EXPORT bool LIM_CALL CloseGearscout(void) {
    if (CalledFromCallback()) {
        return false;
    }
    try {
        delete currentWorker;
        currentWorker = nullptr;
        ReleaseSocketLayer();
        return true;
    } catch (...) {
        return false;
    }
}

LIM_EXPORT bool LIM_CALL BroadcastLim(const void* frame, int32_t unused) {
    (void)unused;
    if (currentWorker == nullptr) {
        return false;
    }
    // Without a whole header the frame has no length to send.
    if (frame == nullptr) {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    uint32_t length = lim::TotalLength(bytes);
    if (length < lim::kHeaderSize) {
        return false;
    }
    try {
        // Sent as it is, check word included; a failed send is not reported.
        currentWorker->SendFromHost(bytes, length);
        return true;
    } catch (...) {
        return false;
    }
}

LIM_EXPORT bool LIM_CALL BroadcastLim_Ext(void) {
    if (currentWorker == nullptr) {
        return false;
    }
    uint8_t request[lim::kHeaderSize];
    std::memset(request, 0, sizeof request);
    lim::SetWord(request, lim::kWordMagic, lim::kMagic);
    lim::SetWord(request, lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(request, lim::kWordType, GEARSCOUT_TYPE_DISCOVERY_REQUEST);
    lim::SetWord(request, lim::kWordParam0, GEARSCOUT_GROUP_PORT);
    lim::SetWord(request, lim::kWordTotalLength, lim::kHeaderSize);
    lim::FixCheckWord(request);
    try {
        currentWorker->SendFromHost(request, sizeof request);
        return true;
    } catch (...) {
        return false;
    }
}

LIM_EXPORT bool LIM_CALL BroadcastLim_SetLDBCONFIG(const void* record, const char* sourceAddress) {
    if (record == nullptr || currentWorker == nullptr) {
        return false;
    }
    // Without a source address nothing could say where the frame leaves from.
    if (sourceAddress == nullptr) {
        return false;
    }
    uint8_t frame[GEARSCOUT_CONFIGURATION_FRAME_SIZE];
    std::memset(frame, 0, lim::kHeaderSize);
    lim::SetWord(frame, lim::kWordMagic, lim::kMagic);
    lim::SetWord(frame, lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(frame, lim::kWordType, GEARSCOUT_TYPE_CONFIGURATION);
    lim::SetWord(frame, lim::kWordTotalLength, GEARSCOUT_CONFIGURATION_FRAME_SIZE);
    lim::FixCheckWord(frame);
    std::memcpy(frame + lim::kHeaderSize, record, GEARSCOUT_LDBCONFIG_SIZE);
    try {
        return currentWorker->QueueLdbConfig(frame, sourceAddress);
    } catch (...) {
        return false;
    }
}

LIM_EXPORT bool LIM_CALL GearscoutSetLog(LimLogCallback callback, void* user, int32_t maxLevel) {
    try {
        return lim::SetHostLog(callback, user, maxLevel);
    } catch (...) {
        // A lock the system could not take: nothing was changed.
        return false;
    }
}

} // extern "C"
