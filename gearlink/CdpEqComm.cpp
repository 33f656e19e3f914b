#include "gearlink/CdpEqComm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/LimFrame.h"
#include "gearlink/FatalStop.h"
#include "tcp/AddressText.h"

CdpEqComm::CdpEqComm(uint16_t deviceId, const char* address, int32_t port, CDP* registry)
    : CDP_TCP_CLIENT(deviceId, registry), address_{}, port_(0), keepAliveAnswered_(false) {
    std::lock_guard<std::mutex> hold(StepLock());
    StoreTarget(address, port);
    if (ConfigureLocked() != kKey) {
        std::printf("CdpOrvalisClt::CdpOrvalisClt ORVALIS_CID\r\n");
        std::fflush(stdout);
        std::exit(1);
    }
}

CdpEqComm::~CdpEqComm() {
    Stop();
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
        StoreTarget(address, port);
        ConfigureLocked();
    }
    // The worker may be waiting on the socket that was just replaced.
    Wake();
    return true;
}

void CdpEqComm::Notify(uint32_t type) {
    uint8_t* frame = nullptr;
    if (!lim::NewHeaderFrame(&frame, 0, type) || Parent() == nullptr) {
        FatalStop();
    }
    lim::SetRoute(frame, WorkerId());
    Parent()->Inbox().Push(frame);
}

void CdpEqComm::OnSlotClosing(int index, plat::SocketHandle, const char*) {
    if (index == kKey) {
        Notify(lim::kTypeClosing);
    }
}

bool CdpEqComm::OnSlotConnectedNotify(int index, const char*, int32_t) {
    if (index == kKey) {
        Notify(lim::kTypeConnected);
    }
    return true;
}

bool CdpEqComm::HandleMessage(uint8_t* frame) {
    if (lim::Type(frame) == lim::kTypeKeepAliveReply) {
        keepAliveAnswered_ = true;
        if (lim::Route(frame) == static_cast<uint32_t>(kKey)) {
            Notify(lim::kTypeKeepAliveAnswered);
        }
        return true;
    }
    if (lim::Route(frame) != 0) {
        if (Parent() == nullptr) {
            FatalStop();
        }
        lim::SetRoute(frame, WorkerId());
        Parent()->Inbox().Push(frame);
        return false;
    }
    QueueForSend(frame);
    return false;
}

bool CdpEqComm::OnThreadStart() {
    keepAliveAnswered_ = true;
    return true;
}

bool CdpEqComm::SendKeepAlive(int32_t key) {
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
