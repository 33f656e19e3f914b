// PrivateNetwork: the network a multicast test runs in, made by the test
// itself, and the probes it uses there.
//
// Enter() moves the calling thread into a new, empty network namespace; every
// thread and process that it starts afterwards (the worker thread, `ip`) is in
// it too. Inside it the tests add veth pairs whose "scout" side carries an
// address of 198.18.0.0/15 and whose "device" side carries none, so that the
// library sees exactly the addresses a test gave it. No datagram and no group
// membership can reach a real interface of the machine from there, and port
// 2111 is never shared with a test running in parallel. Where no namespace
// can be made, Enter() says why and the test skips.
//
// Thread contract: the functions are meant for the test's main thread; the
// probes are single-threaded objects. Every wait is bounded by its time-out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace scouttest {

using Bytes = std::vector<uint8_t>;

class PrivateNetwork {
public:
    // False, with the reason, when no fresh namespace could be made or it was
    // not as empty as a new one must be.
    static bool Enter(std::string* reason);

    // Runs `ip` with these arguments (no shell); true on exit status 0.
    static bool Ip(std::initializer_list<const char*> args);

    // Link i: "s<i>" with 198.18.<i>.1/24 (or no address) and its peer "d<i>",
    // both up, MTU 9000 so that datagrams of any size the tests use travel
    // whole. Returns once s<i> has carrier, at most 2 s later.
    static bool AddLink(int i, bool withAddress = true);
    // Whether the device is up and has carrier.
    static bool IsRunning(const std::string& device);
    static bool AddAddress(int i);
    static bool RemoveAddress(int i);
    // Routes the whole multicast range through s<i>: what is sent to the group
    // without an outgoing interface leaves there.
    static bool RouteMulticastVia(int i);

    static std::string ScoutAddress(int i);
    static std::string ScoutDevice(int i);
    static std::string DeviceSide(int i);

    // The devices on which some socket of this namespace is joined to group.
    static std::vector<std::string> DevicesJoinedTo(uint32_t groupNetOrder);
    // The local addresses (network order) of the UDP sockets bound to port.
    static std::vector<uint32_t> UdpBoundAddresses(uint16_t port);
};

// Sends datagrams to the group out of the scout-side interface that owns
// `localAddress`, loop-back on: the copy that comes back in through that
// interface is what a device on its link would have sent.
class GroupSender {
public:
    explicit GroupSender(const std::string& localAddress);
    ~GroupSender();
    GroupSender(const GroupSender&) = delete;
    GroupSender& operator=(const GroupSender&) = delete;
    bool Send(const Bytes& bytes);

private:
    int fd_;
};

// Puts UDP datagrams on the wire of a device-side interface, as a device on
// that link would send them: to the scout side's own address, to a broadcast
// address or to a group, each with the link-layer address that goes with it.
class WireSender {
public:
    // Sends from DeviceSide(i) with source address 198.18.<i>.2.
    explicit WireSender(int link);
    ~WireSender();
    WireSender(const WireSender&) = delete;
    WireSender& operator=(const WireSender&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    bool Send(const std::string& destination, const Bytes& payload, uint16_t port = 2111);

private:
    int fd_;
    int ifindex_;
    uint32_t source_;
    uint8_t peerMac_[6];
};

// One UDP datagram as it crossed the wire.
struct WireDatagram {
    uint32_t source;      // network order
    uint32_t destination; // network order
    uint16_t destinationPort;
    uint8_t typeOfService;
    Bytes payload;
};

// Sees every IPv4 UDP datagram that arrives on a device-side interface, with
// its IP header, as a device on that link would.
class WireTap {
public:
    explicit WireTap(const std::string& device);
    ~WireTap();
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    // The next UDP datagram to `port`, waiting at most timeoutMs.
    bool Next(WireDatagram* out, int timeoutMs, uint16_t port = 2111);

private:
    int fd_;
};

uint32_t Ipv4(const std::string& dotted);

} // namespace scouttest
