#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

extern char** environ;

namespace scouttest {

uint32_t Ipv4(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

bool PrivateNetwork::Enter(std::string* reason) {
    if (unshare(CLONE_NEWNET) != 0) {
        *reason = std::string("no private network namespace can be made here (unshare: ") +
                  std::strerror(errno) + "); multicast tests run only inside one";
        return false;
    }
    // A namespace of our own starts with nothing but a loopback that is down.
    std::vector<std::string> addresses;
    if (!plat::LocalIPv4Addresses(&addresses) || !addresses.empty()) {
        *reason = "the new network namespace is not empty; refusing to send multicast";
        return false;
    }
    if (!Ip({"link", "set", "lo", "up"})) {
        *reason = "`ip` cannot configure the private network namespace";
        return false;
    }
    return true;
}

bool PrivateNetwork::Ip(std::initializer_list<const char*> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ip"));
    for (const char* a : args) {
        argv.push_back(const_cast<char*>(a));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string PrivateNetwork::ScoutAddress(int i) {
    return "198.18." + std::to_string(i) + ".1";
}
std::string PrivateNetwork::ScoutDevice(int i) {
    return "s" + std::to_string(i);
}
std::string PrivateNetwork::DeviceSide(int i) {
    return "d" + std::to_string(i);
}

bool PrivateNetwork::AddLink(int i, bool withAddress) {
    std::string s = ScoutDevice(i);
    std::string d = DeviceSide(i);
    if (!Ip({"link", "add", s.c_str(), "mtu", "9000", "type", "veth", "peer", "name", d.c_str(),
             "mtu", "9000"})) {
        return false;
    }
    if (withAddress && !AddAddress(i)) {
        return false;
    }
    if (!Ip({"link", "set", d.c_str(), "up"}) || !Ip({"link", "set", s.c_str(), "up"})) {
        return false;
    }
    // Carrier follows the link's coming up a moment later; the library lists
    // only links that have it.
    for (int i = 0; i < 1000 && !IsRunning(s); ++i) {
        plat::SleepMs(2);
    }
    return IsRunning(s);
}

bool PrivateNetwork::IsRunning(const std::string& device) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    bool running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                   (request.ifr_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    close(fd);
    return running;
}

bool PrivateNetwork::AddAddress(int i) {
    std::string cidr = ScoutAddress(i) + "/24";
    std::string s = ScoutDevice(i);
    return Ip({"addr", "add", cidr.c_str(), "dev", s.c_str()});
}

bool PrivateNetwork::RemoveAddress(int i) {
    std::string cidr = ScoutAddress(i) + "/24";
    std::string s = ScoutDevice(i);
    return Ip({"addr", "del", cidr.c_str(), "dev", s.c_str()});
}

bool PrivateNetwork::RouteMulticastVia(int i) {
    std::string s = ScoutDevice(i);
    return Ip({"route", "add", "224.0.0.0/4", "dev", s.c_str()});
}

std::vector<std::string> PrivateNetwork::DevicesJoinedTo(uint32_t groupNetOrder) {
    // Lines name a device ("3\ts0        :     1      V3") and then, indented,
    // its groups as the raw 32-bit value in hex.
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X", groupNetOrder);
    std::vector<std::string> devices;
    std::ifstream in("/proc/thread-self/net/igmp");
    std::string line;
    std::string device;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        if (line[0] != '\t') {
            std::istringstream fields(line);
            std::string index;
            fields >> index >> device;
            continue;
        }
        std::istringstream fields(line);
        std::string group;
        fields >> group;
        if (group == wanted) {
            devices.push_back(device);
        }
    }
    return devices;
}

std::vector<uint32_t> PrivateNetwork::UdpBoundAddresses(uint16_t port) {
    std::vector<uint32_t> found;
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        size_t colon = local.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        uint32_t address = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
        uint16_t p = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        if (p == port) {
            found.push_back(address);
        }
    }
    return found;
}

GroupSender::GroupSender(const std::string& localAddress)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = Ipv4(localAddress);
    in_addr interfaceAddress{};
    interfaceAddress.s_addr = Ipv4(localAddress);
    int on = 1;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) !=
            0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

GroupSender::~GroupSender() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool GroupSender::Send(const Bytes& bytes) {
    if (fd_ < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(2111);
    to.sin_addr.s_addr = Ipv4("237.1.1.200");
    ssize_t n =
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
}

namespace {

uint16_t InternetChecksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < count; i += 2) {
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    }
    if (count % 2 != 0) {
        sum += static_cast<uint32_t>(bytes[count - 1] << 8);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

} // namespace

WireSender::WireSender(int link)
    : fd_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(0))),
      ifindex_(static_cast<int>(if_nametoindex(PrivateNetwork::DeviceSide(link).c_str()))),
      source_(Ipv4("198.18." + std::to_string(link) + ".2")),
      peerMac_{} {
    ifreq request{};
    std::string peer = PrivateNetwork::ScoutDevice(link);
    std::strncpy(request.ifr_name, peer.c_str(), IFNAMSIZ - 1);
    if (fd_ < 0 || ifindex_ == 0 || ioctl(fd_, SIOCGIFHWADDR, &request) != 0) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        return;
    }
    std::memcpy(peerMac_, request.ifr_hwaddr.sa_data, sizeof peerMac_);
}

WireSender::~WireSender() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool WireSender::Send(const std::string& destination, const Bytes& payload, uint16_t port) {
    if (fd_ < 0) {
        return false;
    }
    const uint32_t to = Ipv4(destination);
    const uint32_t host = ntohl(to);
    Bytes packet(28 + payload.size(), 0);
    const size_t ipLength = packet.size();
    const size_t udpLength = 8 + payload.size();
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(ipLength >> 8);
    packet[3] = static_cast<uint8_t>(ipLength);
    packet[8] = 1; // a device's answers stay on the link
    packet[9] = IPPROTO_UDP;
    std::memcpy(&packet[12], &source_, 4);
    std::memcpy(&packet[16], &to, 4);
    uint16_t check = InternetChecksum(packet.data(), 20);
    packet[10] = static_cast<uint8_t>(check >> 8);
    packet[11] = static_cast<uint8_t>(check);
    packet[20] = 0x9C; // source port 40000
    packet[21] = 0x40;
    packet[22] = static_cast<uint8_t>(port >> 8);
    packet[23] = static_cast<uint8_t>(port);
    packet[24] = static_cast<uint8_t>(udpLength >> 8);
    packet[25] = static_cast<uint8_t>(udpLength);
    // A zero UDP checksum means none was computed, which IPv4 allows.
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);

    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = ifindex_;
    at.sll_halen = 6;
    if (IN_MULTICAST(host)) {
        const uint8_t mac[6] = {0x01,
                                0x00,
                                0x5E,
                                static_cast<uint8_t>((host >> 16) & 0x7F),
                                static_cast<uint8_t>(host >> 8),
                                static_cast<uint8_t>(host)};
        std::memcpy(at.sll_addr, mac, 6);
    } else if ((host & 0xFF) == 0xFF) {
        std::memset(at.sll_addr, 0xFF, 6);
    } else {
        std::memcpy(at.sll_addr, peerMac_, 6);
    }
    ssize_t n =
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    return n == static_cast<ssize_t>(packet.size());
}

WireTap::WireTap(const std::string& device) : fd_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        return;
    }
    // Room for a burst of a hundred configuration frames.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // Bound with the protocol only now, so nothing from other interfaces was
    // queued in between.
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
    if (at.sll_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

WireTap::~WireTap() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool WireTap::Next(WireDatagram* out, int timeoutMs, uint16_t port) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t packet[65536];
    while (fd_ >= 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left < 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) {
            return false;
        }
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        size_t headerLength = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP ||
            static_cast<size_t>(n) < headerLength + 8) {
            continue;
        }
        const uint8_t* udp = packet + headerLength;
        uint16_t destinationPort = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
        size_t udpLength = static_cast<size_t>((udp[4] << 8) | udp[5]);
        if (destinationPort != port || udpLength < 8 ||
            headerLength + udpLength > static_cast<size_t>(n)) {
            continue;
        }
        out->typeOfService = packet[1];
        std::memcpy(&out->source, packet + 12, 4);
        std::memcpy(&out->destination, packet + 16, 4);
        out->destinationPort = destinationPort;
        out->payload.assign(udp + 8, udp + udpLength);
        return true;
    }
    return false;
}

} // namespace scouttest
