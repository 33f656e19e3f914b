// CdpBasicZb: a periodic worker that talks UDP with one IPv4 multicast group.
//
// It owns a receive socket (bound to the group's port and joined to the group
// on one local address, or on the default interface), a send socket addressed
// to the group, and a receive window into which one datagram at a time is
// read. Each datagram stands alone: the whole LIM frames it holds are cut out
// and a copy of each goes into the worker's inbox; what is left (a frame cut
// short, a header announcing more than the datagram holds, bytes that are no
// frame) is dropped and counted as malformed, and is never joined with the
// next datagram. An empty datagram is one without frames; one longer than the
// window is dropped and counted as malformed. Neither closes the socket. Which
// local address the receive socket joins on is decided by the derived class.
//
// Thread contract. Every socket operation and the receive window belong to
// the worker thread: Step, the Init* operations, RecvUdpZb, TakeDatagram,
// OnReceivedBytes and SendToGroup are called on it only, or on the owner's
// thread while the worker is stopped (tests drive steps that way). Nothing here
// takes a lock; the inbox locks itself.
//
// Ownership and destruction. The object owns both sockets and closes them in
// its destructor, which stops the worker first, so it may be the most-derived
// class. A derived class that uses its own members in Step or HandleMessage
// stops the worker at the start of its own destructor.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/CDP.h"
#include "core/LimAnalyze.h"
#include "core/Trace.h"
#include "gearscout/ScoutStats.h"
#include "platform/platform.h"

// An IPv4 address and port as the socket layer takes them: the address in
// network byte order, the port in host order.
struct UdpEndpoint {
    uint32_t address;
    uint16_t port;
};

class CdpBasicZb : public CDP {
public:
    static constexpr int32_t kPeriodMs = 100;
    static constexpr int32_t kBufferSize = 10240;
    // Reads use only the front of the buffer; the rest is never touched. A
    // longer datagram is dropped.
    static constexpr int32_t kReadWindow = 5120;
    static constexpr uint32_t kGroupAddressSize = 16;
    // Datagrams read in one step at most, so that a flood cannot hold the
    // worker; what is left waits in the socket for the next step.
    static constexpr int32_t kReadsPerStep = 256;
    // The receive socket's queue holds a burst of answers this large.
    static constexpr int kReceiveBufferBytes = 1 << 20;

    CdpBasicZb(const char* groupAddress, int32_t groupPort);
    ~CdpBasicZb() override;

    // InitUdpZbRecv, InitUdpZbSend, RecvUdpZbWaiting, then the base step.
    void Step() override;

    // Cuts whole frames out of bytes[0..count) into the inbox; returns how many
    // bytes the caller may drop from the front.
    virtual int32_t OnReceivedBytes(const uint8_t* bytes, int32_t count);
    // One datagram of `count` bytes as the receive path takes it: counted,
    // cut by OnReceivedBytes, and what that leaves dropped and counted as
    // malformed.
    void TakeDatagram(const uint8_t* bytes, int32_t count);
    // Sets the frame's check word in place and sends it to the group. Returns
    // the bytes sent, or 0 when the send socket is closed or the send failed
    // (which closes it).
    virtual int32_t SendToGroup(uint8_t* frame);

    // Opens the receive socket on the wildcard unless it is open.
    bool InitUdpZbRecv();
    // Opens the receive socket anew, joined on the dotted local address.
    bool InitUdpZbRecvOn(const char* localAddress);
    // Opens the send socket unless it is open.
    bool InitUdpZbSend();
    // Reads at most one datagram, never waiting, and cuts it into frames.
    // False when the receive socket is closed or the read failed (which closes
    // it); an empty datagram or one too long for the window is no failure.
    bool RecvUdpZb();
    // Reads every datagram waiting, at most kReadsPerStep, each cut into
    // frames in turn. Whenever the inbox could not take the frames of one more
    // datagram, the base step hands what it holds to HandleMessage first, so a
    // burst loses nothing to the inbox's bound and frames keep their order.
    // Returns the datagrams read; stops at a read error as RecvUdpZb does.
    int32_t RecvUdpZbWaiting();
    // Shuts the socket down, closes it and sets the field to kNoSocket.
    bool CloseUdpSocket(plat::SocketHandle& socket);

    bool IsReceiveOpen() const { return recvSocket_ != plat::kNoSocket; }
    bool IsSendOpen() const { return sendSocket_ != plat::kNoSocket; }
    const char* GroupAddress() const { return groupAddress_; }
    uint16_t GroupPort() const { return static_cast<uint16_t>(groupPort_); }
    // The group in network byte order (0 when the text did not parse).
    uint32_t GroupNetAddress() const { return groupDestination_.address; }
    // The local address (network order) that the receive socket is joined on,
    // 0 while it is closed or on the wildcard. Any thread may ask.
    uint32_t ReceiveLocalAddress() const { return receiveLocal_.load(); }
    // What was received and what became of it; any thread may read.
    const ScoutStats& Stats() const { return stats_; }

protected:
    // Closes the receive and the send socket. The worker must be stopped.
    void CloseTransportSockets();
    // The receive socket, for the worker's wait; kNoSocket while closed.
    plat::SocketHandle ReceiveSocket() const { return recvSocket_; }
    ScoutStats& Counters() { return stats_; }

private:
    // What the discovery lines are about: no device, the group's port.
    lim::LogSite GroupSite() const;
    char groupAddress_[kGroupAddressSize];
    int32_t groupPort_;
    // Where the receive socket was bound; each read overwrites it with the
    // sender, which nothing reads.
    UdpEndpoint recvAddress_;
    UdpEndpoint groupDestination_;
    plat::SocketHandle recvSocket_;
    plat::SocketHandle sendSocket_;
    uint8_t rxBuffer_[kBufferSize];
    LimAnalyze analyzer_;
    // What the receive socket takes in; worker thread only.
    plat::ReceiveScope recvScope_;
    // Mirrors the receive socket's address for host threads.
    std::atomic<uint32_t> receiveLocal_;
    ScoutStats stats_;

    enum class ReadResult { Read, NothingWaiting, Failed };
    ReadResult ReadDatagram();
    void CloseReceiveSocket();
    // The common tail of both receive opens, on a fresh socket in recvSocket_.
    bool OpenReceive(uint32_t localAddress, const char* bindErrorText);
};
