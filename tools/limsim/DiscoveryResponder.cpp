#include "tools/limsim/DiscoveryResponder.h"

#include <cstring>

#include "core/LimFrame.h"
#include "tools/common/Announcement.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limsim/SimLog.h"
#include "tools/limsim/SimOptions.h"

namespace {

constexpr const char* kGroup = "237.1.1.200";
constexpr uint16_t kGroupPort = 2111;
constexpr uint32_t kRecordBytes = 328;

} // namespace

DiscoveryResponder::DiscoveryResponder(const SimOptions& options, uint32_t announcedAddress,
                                       std::vector<uint16_t> ports)
    : options_(options), announcedAddress_(announcedAddress), ports_(std::move(ports)) {}

DiscoveryResponder::~DiscoveryResponder() {
    plat::ShutdownAndClose(recvFd_);
    plat::ShutdownAndClose(sendFd_);
}

bool DiscoveryResponder::Open(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = what + ": " + plat::SocketErrorText(plat::LastSocketError());
        return false;
    };
    uint32_t group = 0;
    plat::ParseIPv4(kGroup, &group);
    const uint32_t local = options_.discoveryLocalNet;

    // The receive socket takes what a socket bound to the local address
    // takes on Windows: the group's datagrams on that interface, and the
    // port's unicast and broadcasts there. It shares the port with a host
    // program on the same machine.
    recvFd_ = plat::UdpSocket(false);
    if (recvFd_ == plat::kNoSocket) {
        return fail("socket");
    }
    if (!plat::BindGroupReceiver(recvFd_, local, kGroupPort, group, &scope_)) {
        return fail("bind port 2111 on " + options_.discoveryLocal);
    }
    plat::SetNonBlocking(recvFd_, true);
    if (!plat::JoinGroup(recvFd_, group, local)) {
        return fail("join 237.1.1.200 on " + options_.discoveryLocal);
    }

    sendFd_ = plat::UdpSocket(false);
    if (sendFd_ == plat::kNoSocket) {
        return fail("socket");
    }
    if (!plat::Bind(sendFd_, local, 0)) {
        return fail("bind " + options_.discoveryLocal);
    }
    ownAddress_ = local;
    ownPort_ = plat::LocalPort(sendFd_);
    // A multicast TTL of 1 is every platform's default.
    if (ownPort_ == 0 || !plat::SetMulticastInterface(sendFd_, local) ||
        !plat::SetMulticastLoop(sendFd_, 0)) {
        return fail("multicast options");
    }
    simlog::Line("discovery: joined %s:%u on %s, announcing %zu device(s) at %s", kGroup,
                 kGroupPort, options_.discoveryLocal.c_str(), ports_.size(),
                 limtool::FormatIPv4(announcedAddress_).c_str());
    return true;
}

void DiscoveryResponder::Prepare(std::vector<plat::WaitSocket>* fds) {
    pollIndex_ = -1;
    if (recvFd_ != plat::kNoSocket) {
        pollIndex_ = static_cast<int>(fds->size());
        fds->push_back({recvFd_, true, false, false, false});
    }
}

void DiscoveryResponder::Service(const std::vector<plat::WaitSocket>& fds) {
    if (pollIndex_ < 0 || !fds[pollIndex_].readable) {
        return;
    }
    // Datagrams are small; a bounded number per wake keeps the devices served.
    for (int i = 0; i < 32; ++i) {
        uint8_t buffer[65536];
        uint32_t fromAddress = 0;
        uint16_t fromPort = 0;
        int n = plat::RecvGroupDatagram(recvFd_, scope_, buffer, sizeof buffer, &fromAddress,
                                        &fromPort);
        if (n < 0) {
            return;
        }
        // Loopback brings the answers back whatever the loop option says.
        if (fromAddress == ownAddress_ && fromPort == ownPort_) {
            continue;
        }
        std::string sender = limtool::FormatIPv4(fromAddress) + ":" + std::to_string(fromPort);
        OnDatagram(buffer, static_cast<size_t>(n), sender);
    }
}

void DiscoveryResponder::OnDatagram(const uint8_t* bytes, size_t count, const std::string& sender) {
    size_t at = 0;
    bool any = false;
    while (at < count) {
        const uint8_t* frame = nullptr;
        int32_t length = 0;
        uint32_t used =
            analyze_.FindFrame(bytes + at, static_cast<uint32_t>(count - at), &frame, &length);
        if (used == 0) {
            break;
        }
        at += used;
        if (frame == nullptr) {
            continue;
        }
        any = true;
        uint32_t type = lim::Type(frame);
        if (type == lim::kTypeConfiguration) {
            uint32_t body = static_cast<uint32_t>(length) - lim::kHeaderSize;
            simlog::Line(
                "discovery: configuration frame from %s: type 116 len %d, record of %u "
                "bytes%s  %s",
                sender.c_str(), length, body, body == kRecordBytes ? "" : " (not 328!)",
                limtool::HexDump(frame + lim::kHeaderSize, body, 32).c_str());
        } else {
            simlog::Line("discovery: frame from %s: type %u len %d param0 %u", sender.c_str(), type,
                         length, lim::GetWord(frame, lim::kWordParam0));
            if (type == lim::kTypeDiscoveryRequest) {
                Answer(sender);
            }
        }
    }
    if (!any) {
        simlog::Line("discovery: %zu bytes from %s held no whole LIM frame", count, sender.c_str());
    }
}

void DiscoveryResponder::Answer(const std::string& sender) {
    limtool::Bytes datagram;
    datagram.reserve(ports_.size() * lim::kHeaderSize);
    for (size_t i = 0; i < ports_.size(); ++i) {
        limtool::Announcement a;
        a.addressNet = announcedAddress_;
        a.port = ports_[i];
        a.index = static_cast<uint32_t>(i);
        a.count = static_cast<uint32_t>(ports_.size());
        limtool::Bytes f = limtool::BuildAnnouncement(a);
        datagram.insert(datagram.end(), f.begin(), f.end());
    }
    uint32_t group = 0;
    plat::ParseIPv4(kGroup, &group);
    int n = plat::SendDatagram(sendFd_, datagram.data(), static_cast<int>(datagram.size()), group,
                               kGroupPort);
    if (n < 0) {
        simlog::Line("discovery: answer to %s failed: %s", sender.c_str(),
                     plat::SocketErrorText(plat::LastSocketError()).c_str());
        return;
    }
    simlog::Line("discovery: answered %s with %zu announcement(s) of type 101", sender.c_str(),
                 ports_.size());
}
