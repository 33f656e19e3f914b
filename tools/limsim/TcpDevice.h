// One simulated LIM device: a TCP listener on its own port and the links that
// hosts open to it.
//
// It answers keep-alives (type 10) with replies (type 11, same route), logs
// every frame it receives, echoes data frames or sends its own (at a rate, or
// as fast as the host reads), and plays the fault modes of its options on each link. Everything
// runs on the simulator's one thread: the owner calls Prepare before it polls and Service after,
// with the same descriptor vector; the device never blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/LimAnalyze.h"
#include "platform/platform.h"
#include "tools/common/FrameText.h"
#include "tools/limsim/SimOptions.h"

class TcpDevice {
public:
    // `dropsDone` counts the links that all devices dropped, for --drop-limit;
    // it must outlive the device.
    TcpDevice(int index, const SimOptions& options, uint64_t* dropsDone);
    ~TcpDevice();

    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    // Binds the listener (port 0: any free port) and listens, unless it is to
    // refuse connections at first. False with a reason when the port is taken.
    bool Open(int port, std::string* error);
    uint16_t Port() const { return port_; }

    // Appends the descriptors to wait on and lowers *wakeAtMs to the device's
    // next timer.
    void Prepare(std::vector<plat::WaitSocket>* fds, int64_t now, int64_t* wakeAtMs);
    // Accepts, reads, runs timers and writes, as far as it can without waiting.
    void Service(const std::vector<plat::WaitSocket>& fds, int64_t now);

private:
    struct Outgoing {
        int64_t dueMs;
        limtool::Bytes frame;
    };
    struct Link {
        plat::SocketHandle fd = plat::kNoSocket;
        std::string peer;
        int64_t acceptedMs = 0;
        limtool::Bytes rx;
        std::deque<Outgoing> pending; // ordered by dueMs
        limtool::Bytes out;           // bytes ready for the socket
        size_t outSent = 0;
        int64_t nextWriteMs = 0;
        uint64_t framesIn = 0;
        uint64_t framesOut = 0;
        // Own frames are due by the clock since ownStartMs, so that no rate
        // is rounded to whole milliseconds between frames.
        int64_t ownStartMs = 0;
        uint64_t ownSinceStart = 0;
        uint32_t ownSeq = 0; // counts the own frames written into the stream
        bool behindAnnounced = false;
        bool silenceAnnounced = false;
        bool silenceOverAnnounced = false;
        bool overflowAnnounced = false;
        bool keep = false; // the drop limit spared this link
        int pollIndex = -1;
        bool dead = false;
    };

    bool BindListener(std::string* error);
    void StartListening();
    void StartRefusing(int64_t now);
    void Accept(int64_t now);
    void Read(Link& link, int64_t now);
    void OnFrame(Link& link, const uint8_t* frame, uint32_t length, int64_t now);
    void Advance(Link& link, int64_t now);
    void SendOwn(Link& link, int64_t now);
    int64_t NextOwnDueMs(const Link& link) const;
    void Queue(Link& link, limtool::Bytes frame, int64_t dueMs);
    void Emit(Link& link, limtool::Bytes frame, int64_t now);
    void Write(Link& link, int64_t now);
    void Drop(Link& link, int64_t now, const std::string& why);
    bool Silent(const Link& link, int64_t now) const;
    void Close(Link& link, const char* why);

    const int index_;
    const SimOptions& options_;
    uint64_t* dropsDone_;
    std::string name_; // "dev0 :40001", for the log
    plat::SocketHandle listenFd_ = plat::kNoSocket;
    int listenPollIndex_ = -1;
    uint16_t port_ = 0;
    bool listening_ = false;
    int64_t refuseUntilMs_ = 0;
    std::vector<Link> links_;
    LimAnalyze analyze_;
};
