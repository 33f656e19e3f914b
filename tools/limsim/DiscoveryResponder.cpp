#include "tools/limsim/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    if (recvFd_ >= 0) {
        close(recvFd_);
    }
    if (sendFd_ >= 0) {
        close(sendFd_);
    }
}

bool DiscoveryResponder::Open(std::string* error) {
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    in_addr group{};
    inet_pton(AF_INET, kGroup, &group);
    in_addr local{};
    local.s_addr = options_.discoveryLocalNet;

    recvFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (recvFd_ < 0) {
        return fail("socket");
    }
    int on = 1;
    setsockopt(recvFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Bound to the group itself, the socket gets the group's datagrams and no
    // unicast that happens to target port 2111.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = group;
    bound.sin_port = htons(kGroupPort);
    if (bind(recvFd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        return fail("bind 237.1.1.200:2111");
    }
    ip_mreq join{};
    join.imr_multiaddr = group;
    join.imr_interface = local;
    if (setsockopt(recvFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return fail(("join 237.1.1.200 on " + options_.discoveryLocal).c_str());
    }

    sendFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sendFd_ < 0) {
        return fail("socket");
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = local;
    if (bind(sendFd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        return fail(("bind " + options_.discoveryLocal).c_str());
    }
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    if (getsockname(sendFd_, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        return fail("getsockname");
    }
    ownAddress_ = own.sin_addr.s_addr;
    ownPort_ = own.sin_port;
    unsigned char ttl = 1;
    unsigned char loop = 0;
    if (setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
        setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        return fail("multicast options");
    }
    simlog::Line("discovery: joined %s:%u on %s, announcing %zu device(s) at %s", kGroup,
                 kGroupPort, options_.discoveryLocal.c_str(), ports_.size(),
                 limtool::FormatIPv4(announcedAddress_).c_str());
    return true;
}

void DiscoveryResponder::Prepare(std::vector<pollfd>* fds) {
    pollIndex_ = -1;
    if (recvFd_ >= 0) {
        pollIndex_ = static_cast<int>(fds->size());
        fds->push_back({recvFd_, POLLIN, 0});
    }
}

void DiscoveryResponder::Service(const std::vector<pollfd>& fds) {
    if (pollIndex_ < 0 || (fds[pollIndex_].revents & POLLIN) == 0) {
        return;
    }
    // Datagrams are small; a bounded number per wake keeps the devices served.
    for (int i = 0; i < 32; ++i) {
        uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(recvFd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return;
        }
        // Loopback brings the answers back whatever IP_MULTICAST_LOOP says.
        if (from.sin_addr.s_addr == ownAddress_ && from.sin_port == ownPort_) {
            continue;
        }
        std::string sender =
            limtool::FormatIPv4(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    to.sin_port = htons(kGroupPort);
    ssize_t n = sendto(sendFd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0) {
        simlog::Line("discovery: answer to %s failed: %s", sender.c_str(), std::strerror(errno));
        return;
    }
    simlog::Line("discovery: answered %s with %zu announcement(s) of type 101", sender.c_str(),
                 ports_.size());
}
