#include "gearscout/CdpBasicZb.h"

#include <cstdio>
#include <cstring>

#include "core/LimFrame.h"
#include "core/Trace.h"

CdpBasicZb::CdpBasicZb(const char* groupAddress, int32_t groupPort)
    : CDP(0, nullptr, kPeriodMs),
      groupPort_(groupPort),
      recvAddress_{0, 0},
      groupDestination_{0, static_cast<uint16_t>(groupPort)},
      recvSocket_(plat::kNoSocket),
      sendSocket_(plat::kNoSocket),
      analyzer_(kReadWindow),
      recvScope_{0, 0, 0},
      receiveLocal_(0) {
    std::memset(groupAddress_, 0, sizeof groupAddress_);
    if (groupAddress != nullptr) {
        std::strncpy(groupAddress_, groupAddress, sizeof groupAddress_ - 1);
    }
    // Set once here, not by each open of the send socket: host threads read
    // the destination while the worker thread opens sockets.
    plat::ParseIPv4(groupAddress_, &groupDestination_.address);
    Inbox().SetDropTally(&stats_.dropped);
}

CdpBasicZb::~CdpBasicZb() {
    Stop();
    CloseTransportSockets();
}

void CdpBasicZb::CloseTransportSockets() {
    CloseReceiveSocket();
    CloseUdpSocket(sendSocket_);
}

void CdpBasicZb::CloseReceiveSocket() {
    CloseUdpSocket(recvSocket_);
    receiveLocal_.store(0);
}

void CdpBasicZb::Step() {
    InitUdpZbRecv();
    InitUdpZbSend();
    RecvUdpZbWaiting();
    CDP::Step();
}

bool CdpBasicZb::CloseUdpSocket(plat::SocketHandle& socket) {
    plat::ShutdownAndClose(socket);
    socket = plat::kNoSocket;
    return true;
}

bool CdpBasicZb::OpenReceive(uint32_t localAddress, const char* bindErrorText) {
    recvAddress_.address = localAddress;
    recvAddress_.port = static_cast<uint16_t>(groupPort_);
    if (!plat::BindGroupReceiver(recvSocket_, localAddress, recvAddress_.port,
                                 groupDestination_.address, &recvScope_)) {
        CloseReceiveSocket();
        if (bindErrorText != nullptr) {
            lim::Trace(lim::LogLevel::Error, GroupSite(), "zz bind error %s\r\n", bindErrorText);
        } else {
            lim::Trace(lim::LogLevel::Error, GroupSite(), "zz bind error\r\n");
        }
        return false;
    }
    // On platforms where the option acts on the receiver this is what brings
    // this host's own transmissions back; elsewhere the senders keep it on.
    if (!plat::SetMulticastLoop(recvSocket_, 1)) {
        CloseReceiveSocket();
        lim::Trace(lim::LogLevel::Error, GroupSite(), "IP_MULTICAST_LOOP error\r\n");
        return false;
    }
    if (!plat::JoinGroup(recvSocket_, groupDestination_.address, localAddress)) {
        CloseReceiveSocket();
        lim::Trace(lim::LogLevel::Error, GroupSite(), "IP_ADD_MEMBERSHIP error\r\n");
        return false;
    }
    plat::SetNonBlocking(recvSocket_, true);
    // Two hundred devices answering one request at once must all fit in the
    // queue until the next step reads them; where the system caps the size,
    // its cap is what there is.
    plat::SetIntOption(recvSocket_, plat::IntOption::ReceiveBuffer, kReceiveBufferBytes);
    receiveLocal_.store(localAddress);
    return true;
}

bool CdpBasicZb::InitUdpZbRecv() {
    if (recvSocket_ != plat::kNoSocket) {
        return true;
    }
    recvSocket_ = plat::UdpSocket(false);
    if (recvSocket_ == plat::kNoSocket) {
        return false;
    }
    return OpenReceive(0, nullptr);
}

bool CdpBasicZb::InitUdpZbRecvOn(const char* localAddress) {
    if (recvSocket_ != plat::kNoSocket) {
        CloseReceiveSocket();
    }
    recvSocket_ = plat::UdpSocket(false);
    if (recvSocket_ == plat::kNoSocket) {
        return false;
    }
    const char* text = localAddress != nullptr ? localAddress : "";
    uint32_t address = 0;
    if (!plat::ParseIPv4(text, &address)) {
        // Text that names no address is an address nothing can bind to.
        CloseReceiveSocket();
        lim::Trace(lim::LogLevel::Error, GroupSite(), "zz bind error %s\r\n", text);
        return false;
    }
    return OpenReceive(address, text);
}

bool CdpBasicZb::InitUdpZbSend() {
    if (sendSocket_ != plat::kNoSocket) {
        return true;
    }
    sendSocket_ = plat::UdpSocket(false);
    if (sendSocket_ == plat::kNoSocket) {
        lim::Trace(lim::LogLevel::Error, GroupSite(), "CdpUdpZb::InitUdpZbSend creat error\r\n");
        return false;
    }
    // Where loop-back acts on the sender, this keeps this host's own
    // transmissions visible to its receive socket.
    plat::SetMulticastLoop(sendSocket_, 1);
    plat::SetNonBlocking(sendSocket_, true);
    return true;
}

bool CdpBasicZb::RecvUdpZb() {
    return ReadDatagram() != ReadResult::Failed;
}

int32_t CdpBasicZb::RecvUdpZbWaiting() {
    // A datagram fills at most the read window, so this many frames at most.
    const uint32_t framesPerDatagram = kReadWindow / lim::kHeaderSize;
    int32_t read = 0;
    while (read < kReadsPerStep) {
        if (Inbox().Count() + framesPerDatagram > Inbox().Capacity()) {
            CDP::Step();
        }
        if (ReadDatagram() != ReadResult::Read) {
            break;
        }
        ++read;
    }
    return read;
}

CdpBasicZb::ReadResult CdpBasicZb::ReadDatagram() {
    if (recvSocket_ == plat::kNoSocket) {
        return ReadResult::Failed;
    }
    // Each datagram goes to the front of the window: nothing of the one
    // before is kept, so no sender can reach into the next datagram.
    int n = plat::RecvGroupDatagram(recvSocket_, recvScope_, rxBuffer_, kReadWindow,
                                    &recvAddress_.address, &recvAddress_.port);
    if (n >= 0) {
        TakeDatagram(rxBuffer_, n);
        return ReadResult::Read;
    }
    if (n == plat::kRecvWouldBlock) {
        return ReadResult::NothingWaiting;
    }
    // The error code first: printing may change it.
    int error = plat::LastSocketError();
    if (plat::IsDatagramTooLongError(error)) {
        // The system has taken it off the queue; the socket is as good as
        // before, and the next datagram is read as usual.
        stats_.malformed.Add();
        return ReadResult::Read;
    }
    stats_.receiveErrors.Add();
    lim::Trace(lim::LogLevel::Warning, GroupSite(), "zz recv len=%d errno=%d\r\n", n, error);
    CloseReceiveSocket();
    return ReadResult::Failed;
}

void CdpBasicZb::TakeDatagram(const uint8_t* bytes, int32_t count) {
    stats_.datagrams.Add(static_cast<uint64_t>(count));
    const uint64_t malformedBefore = stats_.malformed.Count();
    const int32_t consumed = OnReceivedBytes(bytes, count);
    // What is left can never become a frame: a frame cut short, or a header
    // that announces more than the datagram holds. Counted once per
    // datagram, with whatever the cut skipped.
    if (consumed < count && stats_.malformed.Count() == malformedBefore) {
        stats_.malformed.Add();
    }
}

int32_t CdpBasicZb::OnReceivedBytes(const uint8_t* bytes, int32_t count) {
    int32_t consumed = 0;
    bool skipped = false;
    while (consumed < count) {
        const uint8_t* frame = nullptr;
        int32_t frameLength = 0;
        uint32_t used = analyzer_.FindFrame(
            bytes + consumed, static_cast<uint32_t>(count - consumed), &frame, &frameLength);
        if (used == 0) {
            break;
        }
        // A frame may come with the bytes in front of it that were no frame.
        if (frame == nullptr || frame != bytes + consumed) {
            skipped = true;
        }
        if (frame != nullptr) {
            stats_.frames.Add();
            // Read on the worker thread, handled in this same step; a frame
            // without memory for its copy is lost, as a datagram may be.
            uint8_t* copy = lim::CopyFrame(frame, plat::FaultSite::ReceivedFrameCopy);
            Inbox().PushQuietly(copy);
        }
        consumed += static_cast<int32_t>(used);
    }
    if (skipped) {
        stats_.malformed.Add();
    }
    return consumed;
}

int32_t CdpBasicZb::SendToGroup(uint8_t* frame) {
    if (sendSocket_ == plat::kNoSocket) {
        return 0;
    }
    lim::FixCheckWord(frame);
    int n = plat::SendDatagram(sendSocket_, frame, static_cast<int>(lim::TotalLength(frame)),
                               groupDestination_.address, groupDestination_.port);
    if (n < 0) {
        CloseUdpSocket(sendSocket_);
        return 0;
    }
    return n;
}

lim::LogSite CdpBasicZb::GroupSite() const {
    lim::LogSite site;
    site.port = groupPort_;
    return site;
}
