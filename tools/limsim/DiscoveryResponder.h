// The simulator's side of discovery: joins the LIM group 237.1.1.200:2111 on
// one local address, answers every discovery request (type 100) with one
// announcement frame per simulated device, and logs every configuration frame
// (type 116) with its sender's address.
//
// Announcements are laid out in tools/common/Announcement.h. All of one
// request travel in one datagram to the group, with a multicast TTL of 1 and
// loop-back off; on loopback, where they come back all the same, the
// simulator passes over what its own send socket sent.
//
// Runs on the simulator's one thread, driven like TcpDevice by Prepare and
// Service around the owner's poll.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/LimAnalyze.h"
#include "platform/platform.h"

struct SimOptions;

class DiscoveryResponder {
public:
    // The devices to announce: their address (network order) and ports.
    DiscoveryResponder(const SimOptions& options, uint32_t announcedAddress,
                       std::vector<uint16_t> ports);
    ~DiscoveryResponder();

    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Opens both sockets on options.discoveryLocal. False with a reason.
    bool Open(std::string* error);

    void Prepare(std::vector<plat::WaitSocket>* fds);
    void Service(const std::vector<plat::WaitSocket>& fds);

private:
    void OnDatagram(const uint8_t* bytes, size_t count, const std::string& sender);
    void Answer(const std::string& sender);

    const SimOptions& options_;
    uint32_t announcedAddress_;
    std::vector<uint16_t> ports_;
    plat::SocketHandle recvFd_ = plat::kNoSocket;
    plat::SocketHandle sendFd_ = plat::kNoSocket;
    plat::ReceiveScope scope_{};
    int pollIndex_ = -1;
    // The send socket's own address (network order) and port.
    uint32_t ownAddress_ = 0;
    uint16_t ownPort_ = 0;
    LimAnalyze analyze_;
};
