#include "tcp/ClientSocketR.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/Trace.h"
#include "platform/FaultPoint.h"
#include "tcp/AddressText.h"

int ClientSocketR::SendBytes(plat::SocketHandle target, const uint8_t* bytes, int count) {
    if (target < 0 || target >= slotCount) {
        return -1;
    }
    return SocketMethod::SendBytes(slots[target].socketHandle, bytes, count);
}

int ClientSocketR::SendParts(plat::SocketHandle target, const plat::SendPart* parts, int count) {
    if (target < 0 || target >= slotCount) {
        return -1;
    }
    return SocketMethod::SendParts(slots[target].socketHandle, parts, count);
}

int ClientSocketR::ConfigureSlot(const char* address, int32_t port, int index,
                                 int32_t receiveCapacity, int32_t sendBufferSize,
                                 bool blockingAfterConnect, bool waitForConnect,
                                 int32_t addressType) {
    if (address == nullptr || port <= 0 || !ValidIndex(index) || receiveCapacity <= 0 ||
        sendBufferSize < 0) {
        return -1;
    }
    SOCKET_SLOT& slot = slots[index];
    if (addressType == 1) {
        limtcp::CopyText(slot.address, sizeof slot.address, address);
        slot.addressType = 1;
    } else if (addressType == 2) {
        limtcp::CopyText(slot.hostName, sizeof slot.hostName, address);
        slot.addressType = 2;
    }
    slot.port = port;
    slot.receiveCapacity = receiveCapacity;
    slot.sendBufferSize = sendBufferSize;
    slot.blockingAfterConnect = blockingAfterConnect;
    slot.waitForConnect = waitForConnect;
    if (plat::FaultHit(plat::FaultSite::ReceiveBuffer)) {
        throw std::bad_alloc();
    }
    const int32_t size = receiveCapacity < kInitialReceive ? receiveCapacity : kInitialReceive;
    slot.receiveBuffer.reset(new uint8_t[static_cast<size_t>(size)]);
    slot.receiveSize = size;
    // Whatever the old buffer held went with it.
    slot.receiveStart = 0;
    slot.receiveFill = 0;
    return 1;
}

bool ClientSocketR::SetSlotEnabled(bool enable, int index) {
    if (!ValidIndex(index)) {
        return false;
    }
    slots[index].enabled = enable;
    slots[index].attemptsPaced = false;
    slots[index].attemptHeld = false;
    if (!enable) {
        CloseSlot(index);
    }
    return enable;
}

bool ClientSocketR::GetSlotState(bool* enabled, bool* connected, int index) {
    if (!ValidIndex(index)) {
        return false;
    }
    if (enabled != nullptr) {
        *enabled = slots[index].enabled;
    }
    if (connected != nullptr) {
        *connected = slots[index].connected;
    }
    return true;
}

void ClientSocketR::MaintainSlots() {
    for (int i = 0; i < slotCount; ++i) {
        if (slots[i].enabled && !slots[i].connected) {
            ConnectSlot(i);
        } else if (!slots[i].enabled && slots[i].socketHandle >= 0) {
            CloseSlot(i);
        }
    }
}

bool ClientSocketR::OnSlotConnected(int, const char*, int32_t) {
    return true;
}

bool ClientSocketR::OnSlotConnectedNotify(int, const char*, int32_t) {
    return true;
}

namespace {

// One process, one limit of open files: shared by every table.
std::atomic<bool> descriptorsOut{false};

const char* CauseText(plat::ConnectFailure cause) {
    switch (cause) {
        case plat::ConnectFailure::Refused:
            return "refused";
        case plat::ConnectFailure::HostUnreachable:
            return "no route to host";
        case plat::ConnectFailure::NetworkUnreachable:
            return "unreachable";
        case plat::ConnectFailure::TimedOut:
            return "timed out";
        case plat::ConnectFailure::NoDescriptor:
            return "no descriptor left";
        case plat::ConnectFailure::NoMemory:
            return "memory refused";
        case plat::ConnectFailure::Other:
            break;
    }
    return "failed";
}

} // namespace

int ClientSocketR::AttemptLengthMs(const SOCKET_SLOT& slot) {
    return slot.waitForConnect ? kConnectCycles * kConnectCycleMs : kConnectCycleMs;
}

int ClientSocketR::AttemptMsLeft(int index) {
    if (!ValidIndex(index) || !slots[index].connecting) {
        return 0;
    }
    const SOCKET_SLOT& slot = slots[index];
    const int64_t left = slot.attemptStartMs + AttemptLengthMs(slot) - plat::SteadyMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

int ClientSocketR::AttemptHoldMsLeft(int index) {
    if (!ValidIndex(index) || !slots[index].attemptHeld) {
        return 0;
    }
    const int64_t left = slots[index].attemptHoldEndMs - plat::SteadyMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool ClientSocketR::HoldAttempt(SOCKET_SLOT& slot) {
    if (slot.attemptsPaced || attemptSpreadMs_ == 0) {
        return false;
    }
    const int64_t now = plat::SteadyMs();
    if (!slot.attemptHeld) {
        slot.attemptHeld = true;
        slot.attemptHoldEndMs = now + attemptSpreadMs_;
    }
    if (now < slot.attemptHoldEndMs) {
        return true;
    }
    slot.attemptHeld = false;
    return false;
}

void ClientSocketR::BeginAttempt(int index) {
    SOCKET_SLOT& slot = slots[index];
    if (slot.socketHandle >= 0) {
        CloseSlot(index);
    }
    // Whatever happens below, the attempt takes its full time: one that
    // fails at once (no route, a text that is no address, no socket) waits
    // it out like a refused one, so failures never come faster than the
    // pace of attempts.
    slot.connecting = true;
    slot.attemptFailed = true;
    slot.attemptCause = plat::ConnectFailure::Other;
    slot.attemptReported = false;
    slot.attemptStartMs = plat::SteadyMs();
    OnAttemptBegun(index);
    slot.socketHandle = plat::TcpSocket();
    if (slot.socketHandle < 0) {
        slot.socketHandle = plat::kNoSocket;
        FailAttempt(index, plat::LastSocketError());
        return;
    }
    if (descriptorsOut.exchange(false, std::memory_order_relaxed)) {
        lim::Log(lim::LogLevel::Info, LogSiteOf(index),
                 "sockets can be made again: devices without one connect now");
    }
    if (slot.addressType == 2) {
        uint32_t resolved = 0;
        if (!plat::ResolveIPv4(slot.hostName, &resolved)) {
            return;
        }
        plat::FormatIPv4(resolved, slot.address);
    }
    uint32_t peer = 0;
    if (!plat::ParseIPv4(slot.address, &peer)) {
        return;
    }
    const plat::SocketHandle s = slot.socketHandle;
    plat::SetNonBlocking(s, true);
    plat::SetNoDelay(s, true);

    int size = 0;
    if (plat::GetIntOption(s, plat::IntOption::SendBuffer, &size)) {
        slot.effectiveSendBuffer = size;
        if (size < slot.sendBufferSize &&
            plat::SetIntOption(s, plat::IntOption::SendBuffer, slot.sendBufferSize)) {
            // The platform may grant less than asked for; the send budget
            // must rest on what is really in force.
            int granted = 0;
            if (plat::GetIntOption(s, plat::IntOption::SendBuffer, &granted)) {
                slot.effectiveSendBuffer = granted;
            }
        }
    }
    if (plat::GetIntOption(s, plat::IntOption::ReceiveBuffer, &size) &&
        size < slot.receiveCapacity) {
        plat::SetIntOption(s, plat::IntOption::ReceiveBuffer, slot.receiveCapacity);
    }
    slot.attemptFailed = false;
    slot.attemptCause = plat::ConnectFailure::TimedOut;
    if (plat::StartConnect(s, peer, static_cast<uint16_t>(slot.port)) ==
        plat::ConnectStart::Failed) {
        FailAttempt(index, plat::LastSocketError());
    }
}

void ClientSocketR::FailAttempt(int index, int error) {
    SOCKET_SLOT& slot = slots[index];
    slot.attemptFailed = true;
    slot.attemptCause = plat::ClassifyConnectError(error);
    // Out of descriptors, every device of the process fails at once, at
    // each attempt: one line says so, not one per attempt.
    if (slot.attemptCause == plat::ConnectFailure::NoDescriptor &&
        !descriptorsOut.exchange(true, std::memory_order_relaxed)) {
        lim::Log(lim::LogLevel::Warning, LogSiteOf(index),
                 "no descriptor left for a device's socket: the process is at its limit of open "
                 "files (raise it: ulimit -n, LimitNOFILE=); devices keep trying, and this is "
                 "said again only after a socket could be made");
    }
    ReportFailure(index);
}

void ClientSocketR::ReportFailure(int index) {
    SOCKET_SLOT& slot = slots[index];
    if (slot.attemptReported) {
        return;
    }
    slot.attemptReported = true;
    if (lim::LogWanted(lim::LogLevel::Debug)) {
        lim::Log(lim::LogLevel::Debug, LogSiteOf(index), "connection attempt to %s:%d failed: %s",
                 slot.address, slot.port, CauseText(slot.attemptCause));
    }
    OnAttemptFailed(index, slot.attemptCause);
}

void ClientSocketR::OnAttemptBegun(int) {}

void ClientSocketR::OnAttemptFailed(int, plat::ConnectFailure) {}

int ClientSocketR::ConnectSlot(int index) {
    if (index < 0) {
        return 0;
    }
    if (index >= slotCount) {
        return -1;
    }
    SOCKET_SLOT& slot = slots[index];
    if (!slot.enabled || slot.connected) {
        return 1;
    }
    if (!slot.connecting) {
        if (HoldAttempt(slot)) {
            return 0;
        }
        BeginAttempt(index);
    }
    const plat::SocketHandle s = slot.socketHandle;
    if (!slot.attemptFailed) {
        bool readable = false;
        bool writable = false;
        if (plat::WaitReady(s, true, true, 0, &readable, &writable) > 0 && (readable || writable)) {
            // A refused attempt shows as ready too, with its error in
            // SO_ERROR; reading the error clears it, so a failure once seen
            // stays a failure until the attempt's time has run out.
            int error = -1;
            if (plat::GetIntOption(s, plat::IntOption::Error, &error) && error == 0) {
                slot.connecting = false;
                slot.connected = true;
            } else {
                FailAttempt(index, error);
            }
        }
    }
    if (!slot.connected) {
        if (AttemptMsLeft(index) > 0) {
            return 0;
        }
        ReportFailure(index);
        CloseSlot(index);
        slot.attemptsPaced = true;
        return -1;
    }
    slot.attemptsPaced = false;
    // The socket stays non-blocking whatever blockingAfterConnect asks: a
    // peer that stops reading must never hold the worker in a send, and the
    // session carries a partly written frame over to the next writable wait.
    lim::Trace(lim::LogLevel::Info, LogSiteOf(index), "connect to server[%s]\r\n", slot.address);
    OnSlotConnected(index, slot.address, slot.port);
    OnSlotConnectedNotify(index, slot.address, slot.port);
    return 1;
}
