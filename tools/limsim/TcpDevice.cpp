#include "tools/limsim/TcpDevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/LimFrame.h"
#include "platform/platform.h"
#include "tools/common/Clock.h"
#include "tools/common/ToolArgs.h"
#include "tools/limsim/SimLog.h"

namespace {

// A hostile or broken host may announce a frame of gigabytes; the library's own
// receive buffer is 2048000 bytes, and the simulator keeps no more than that.
constexpr size_t kMaxHeldBytes = 2048000;
// Bytes waiting for a host that does not read; beyond this frames are dropped.
constexpr size_t kMaxOutBytes = 4u << 20;
constexpr size_t kReadChunk = 65536;
constexpr int kMaxReadsPerService = 8;
// Own frames wait in the stream's buffer only up to this: a host that reads
// slower than the rate gets fewer frames, never a gap in their numbers.
constexpr size_t kOwnFillBytes = 256u << 10;

uint64_t UnixMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

int64_t Ms(double seconds) {
    return static_cast<int64_t>(seconds * 1000.0 + 0.5);
}

std::string LastErrorText() {
    return plat::SocketErrorText(plat::LastSocketError());
}

// Garbage that starts like a magic but never completes one, so that it tests
// the host's scanner without ever looking like a frame.
limtool::Bytes Garbage(uint32_t count) {
    limtool::Bytes g(count);
    static const uint8_t kStart[] = {0xA5, 0x96, 0xEC};
    for (uint32_t i = 0; i < count; ++i) {
        g[i] = i < 3 ? kStart[i] : static_cast<uint8_t>(i % 3 == 0 ? 0xA5 : 0x20 + (i * 7) % 64);
    }
    // The frame behind starts with A5; end on a byte that cannot join it into a
    // magic with what precedes.
    if (count >= 3 && count < 6) {
        g[count - 1] = 0x00;
    }
    return g;
}

} // namespace

TcpDevice::TcpDevice(int index, const SimOptions& options, uint64_t* dropsDone)
    : index_(index), options_(options), dropsDone_(dropsDone) {}

TcpDevice::~TcpDevice() {
    for (Link& link : links_) {
        plat::ShutdownAndClose(link.fd);
    }
    plat::ShutdownAndClose(listenFd_);
}

bool TcpDevice::BindListener(std::string* error) {
    plat::SocketHandle fd = plat::TcpSocket();
    if (fd == plat::kNoSocket) {
        *error = "socket: " + LastErrorText();
        return false;
    }
    plat::AllowPortRebind(fd);
    if (!plat::Bind(fd, options_.addressNet, port_)) {
        *error = "cannot bind " + options_.address + ":" + std::to_string(port_) + ": " +
                 LastErrorText();
        plat::ShutdownAndClose(fd);
        return false;
    }
    port_ = plat::LocalPort(fd);
    plat::SetNonBlocking(fd, true);
    listenFd_ = fd;
    listening_ = false;
    return true;
}

bool TcpDevice::Open(int port, std::string* error) {
    port_ = static_cast<uint16_t>(port);
    if (!BindListener(error)) {
        return false;
    }
    name_ = "dev" + std::to_string(index_) + " :" + std::to_string(port_);
    if (options_.refuseForS > 0) {
        // Bound but not listening: a connection attempt is refused at once, and
        // the port stays ours for when the refusal ends.
        refuseUntilMs_ = limtool::MonotonicMs() + Ms(options_.refuseForS);
        simlog::Line("%s refusing connections for %.1f s", name_.c_str(), options_.refuseForS);
        return true;
    }
    StartListening();
    return true;
}

void TcpDevice::StartListening() {
    if (!plat::Listen(listenFd_, 8)) {
        simlog::Line("%s listen failed: %s", name_.c_str(), LastErrorText().c_str());
        plat::ShutdownAndClose(listenFd_);
        listenFd_ = plat::kNoSocket;
        return;
    }
    listening_ = true;
    simlog::Line("%s listening on %s:%u", name_.c_str(), options_.address.c_str(), port_);
}

void TcpDevice::StartRefusing(int64_t now) {
    plat::ShutdownAndClose(listenFd_);
    listenFd_ = plat::kNoSocket;
    std::string error;
    if (!BindListener(&error)) {
        simlog::Line("%s %s", name_.c_str(), error.c_str());
        return;
    }
    refuseUntilMs_ = now + Ms(options_.refuseForS);
    simlog::Line("%s refusing connections for %.1f s", name_.c_str(), options_.refuseForS);
}

void TcpDevice::Prepare(std::vector<plat::WaitSocket>* fds, int64_t now, int64_t* wakeAtMs) {
    auto wakeAt = [&](int64_t t) { *wakeAtMs = std::min(*wakeAtMs, t); };
    listenPollIndex_ = -1;
    if (listening_) {
        listenPollIndex_ = static_cast<int>(fds->size());
        fds->push_back({listenFd_, true, false, false, false});
    } else if (listenFd_ != plat::kNoSocket) {
        wakeAt(refuseUntilMs_);
    }
    for (Link& link : links_) {
        bool wantWrite = false;
        if (link.outSent < link.out.size()) {
            if (now >= link.nextWriteMs) {
                wantWrite = true;
            } else {
                wakeAt(link.nextWriteMs);
            }
        }
        // A flood refills whenever the socket takes more.
        wantWrite = wantWrite || (options_.flood && !Silent(link, now));
        link.pollIndex = static_cast<int>(fds->size());
        fds->push_back({link.fd, true, wantWrite, false, false});
        if (!link.pending.empty()) {
            wakeAt(link.pending.front().dueMs);
        }
        if (options_.sendRate > 0) {
            wakeAt(NextOwnDueMs(link));
        }
        if (options_.dropAfterS > 0 && !link.keep) {
            wakeAt(link.acceptedMs + Ms(options_.dropAfterS));
        }
        if (options_.silenceForS > 0) {
            int64_t from = link.acceptedMs + Ms(options_.silenceAfterS);
            int64_t until = from + Ms(options_.silenceForS);
            if (now < until) {
                wakeAt(now < from ? from : until);
            }
        }
    }
}

void TcpDevice::Service(const std::vector<plat::WaitSocket>& fds, int64_t now) {
    if (!listening_ && listenFd_ != plat::kNoSocket && now >= refuseUntilMs_) {
        StartListening();
    }
    if (listenPollIndex_ >= 0 && fds[listenPollIndex_].readable) {
        Accept(now);
    }
    for (size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        if (link.pollIndex >= 0 && link.pollIndex < static_cast<int>(fds.size()) &&
            fds[link.pollIndex].socket == link.fd && fds[link.pollIndex].readable) {
            Read(link, now);
        }
        if (!link.dead) {
            Advance(link, now);
        }
    }
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const Link& l) { return l.dead; }),
                 links_.end());
}

void TcpDevice::Accept(int64_t now) {
    for (int i = 0; i < 8; ++i) {
        uint32_t peerAddress = 0;
        uint16_t peerPort = 0;
        plat::SocketHandle fd = plat::Accept(listenFd_, &peerAddress, &peerPort);
        if (fd == plat::kNoSocket) {
            return;
        }
        plat::SetNoDelay(fd, true);
        Link link;
        link.fd = fd;
        link.peer = limtool::FormatIPv4(peerAddress) + ":" + std::to_string(peerPort);
        link.acceptedMs = now;
        link.nextWriteMs = now;
        link.ownStartMs = now;
        simlog::Line("%s accepted a link from %s", name_.c_str(), link.peer.c_str());
        links_.push_back(std::move(link));
    }
}

void TcpDevice::Read(Link& link, int64_t now) {
    for (int round = 0; round < kMaxReadsPerService && !link.dead; ++round) {
        size_t held = link.rx.size();
        link.rx.resize(held + kReadChunk);
        int n = plat::StreamRecv(link.fd, link.rx.data() + held, static_cast<int>(kReadChunk));
        if (n <= 0) {
            int error = plat::LastSocketError();
            link.rx.resize(held);
            if (n == 0) {
                Close(link, "closed by the host");
            } else if (!plat::IsRetryError(error)) {
                Close(link, plat::SocketErrorText(error).c_str());
            }
            return;
        }
        link.rx.resize(held + static_cast<size_t>(n));
        size_t consumed = 0;
        while (consumed < link.rx.size() && !link.dead) {
            const uint8_t* frame = nullptr;
            int32_t length = 0;
            uint32_t used = analyze_.FindFrame(link.rx.data() + consumed,
                                               static_cast<uint32_t>(link.rx.size() - consumed),
                                               &frame, &length);
            if (used == 0) {
                break;
            }
            if (frame != nullptr) {
                OnFrame(link, frame, static_cast<uint32_t>(length), now);
            }
            consumed += used;
        }
        if (link.dead) {
            return;
        }
        link.rx.erase(link.rx.begin(), link.rx.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (link.rx.size() > kMaxHeldBytes) {
            simlog::Line("%s %zu bytes from %s without a whole frame: dropped", name_.c_str(),
                         link.rx.size(), link.peer.c_str());
            link.rx.clear();
        }
        if (static_cast<size_t>(n) < kReadChunk) {
            return;
        }
    }
}

void TcpDevice::OnFrame(Link& link, const uint8_t* frame, uint32_t length, int64_t now) {
    ++link.framesIn;
    if (!options_.quiet) {
        simlog::Frame(name_.c_str(), "rx", frame, length);
    }
    uint32_t type = lim::Type(frame);
    if (type == lim::kTypeKeepAlive) {
        if (!options_.noKeepAliveReply) {
            limtool::Bytes reply(lim::kHeaderSize, 0);
            lim::SetWord(reply.data(), lim::kWordMagic, lim::kMagic);
            lim::SetWord(reply.data(), lim::kWordFixed, lim::kFixedWord);
            lim::SetRoute(reply.data(), lim::Route(frame));
            lim::SetWord(reply.data(), lim::kWordType, lim::kTypeKeepAliveReply);
            lim::SetWord(reply.data(), lim::kWordTotalLength, lim::kHeaderSize);
            lim::FixCheckWord(reply.data());
            Queue(link, std::move(reply), now + options_.replyDelayMs);
        }
    } else if (options_.echo && type != lim::kTypeKeepAliveReply) {
        Queue(link, limtool::Bytes(frame, frame + length), now);
    }
    if (options_.dropAfterFrames > 0 && link.framesIn >= options_.dropAfterFrames) {
        Drop(link, now, "after " + std::to_string(link.framesIn) + " frames");
    }
}

void TcpDevice::Queue(Link& link, limtool::Bytes frame, int64_t dueMs) {
    auto at = std::upper_bound(link.pending.begin(), link.pending.end(), dueMs,
                               [](int64_t due, const Outgoing& o) { return due < o.dueMs; });
    link.pending.insert(at, Outgoing{dueMs, std::move(frame)});
}

bool TcpDevice::Silent(const Link& link, int64_t now) const {
    if (options_.silenceForS <= 0) {
        return false;
    }
    int64_t from = link.acceptedMs + Ms(options_.silenceAfterS);
    return now >= from && now < from + Ms(options_.silenceForS);
}

void TcpDevice::Advance(Link& link, int64_t now) {
    if (options_.dropAfterS > 0 && !link.keep && now >= link.acceptedMs + Ms(options_.dropAfterS)) {
        char why[48];
        std::snprintf(why, sizeof why, "after %.1f s", options_.dropAfterS);
        Drop(link, now, why);
        if (link.dead) {
            return;
        }
    }
    if (Silent(link, now) && !link.silenceAnnounced) {
        link.silenceAnnounced = true;
        simlog::Line("%s going silent towards %s for %.1f s", name_.c_str(), link.peer.c_str(),
                     options_.silenceForS);
    } else if (link.silenceAnnounced && !link.silenceOverAnnounced && !Silent(link, now)) {
        link.silenceOverAnnounced = true;
        simlog::Line("%s silence towards %s over", name_.c_str(), link.peer.c_str());
    }
    if (Silent(link, now)) {
        // What falls due in a silence is never sent, as a device that stalls.
        link.ownStartMs = now;
        link.ownSinceStart = 0;
    } else if (options_.sendRate > 0 || options_.flood) {
        SendOwn(link, now);
    }
    while (!link.pending.empty() && link.pending.front().dueMs <= now) {
        limtool::Bytes frame = std::move(link.pending.front().frame);
        link.pending.pop_front();
        if (Silent(link, now)) {
            if (!options_.quiet) {
                simlog::Line("%s silent: type %u not sent", name_.c_str(), lim::Type(frame.data()));
            }
            continue;
        }
        Emit(link, std::move(frame), now);
    }
    Write(link, now);
}

int64_t TcpDevice::NextOwnDueMs(const Link& link) const {
    double at = static_cast<double>(link.ownSinceStart + 1) * 1000.0 / options_.sendRate;
    return link.ownStartMs + static_cast<int64_t>(std::ceil(at));
}

void TcpDevice::SendOwn(Link& link, int64_t now) {
    uint64_t due = UINT64_MAX;
    if (!options_.flood) {
        due = static_cast<uint64_t>(static_cast<double>(now - link.ownStartMs) * options_.sendRate /
                                    1000.0);
    }
    // Fill, write, fill again while the socket takes it; a few rounds at
    // most, so that the other links and devices get their turn.
    const uint64_t madeUs = options_.stamp ? UnixMicros() : 0;
    for (int round = 0; round < 8 && !link.dead; ++round) {
        while (link.ownSinceStart < due && link.out.size() - link.outSent < kOwnFillBytes) {
            limtool::Bytes frame =
                limtool::MakeFrame(options_.sendType, options_.sendSize, link.ownSeq++);
            if (options_.stamp) {
                limtool::SetFrameWord(frame.data(), 5, static_cast<uint32_t>(madeUs));
                limtool::SetFrameWord(frame.data(), 6, static_cast<uint32_t>(madeUs >> 32));
                limtool::SetFrameWord(frame.data(), 9, limtool::HeaderCheckWord(frame.data()));
            }
            Emit(link, std::move(frame), now);
            ++link.ownSinceStart;
        }
        size_t before = link.out.size() - link.outSent;
        if (link.ownSinceStart >= due || before == 0) {
            break;
        }
        Write(link, now);
        if (link.out.size() - link.outSent >= before) {
            break;
        }
    }
    if (link.dead) {
        return;
    }
    if (!options_.flood && link.ownSinceStart < due) {
        // The host reads slower than the rate: the frames it could not take
        // are not made at all, and the schedule starts again from now.
        if (!link.behindAnnounced) {
            link.behindAnnounced = true;
            simlog::Line("%s %s reads fewer than %g frames a second: sending as fast as it reads",
                         name_.c_str(), link.peer.c_str(), options_.sendRate);
        }
        link.ownStartMs = now;
        link.ownSinceStart = 0;
    }
}

void TcpDevice::Emit(Link& link, limtool::Bytes frame, int64_t now) {
    (void)now;
    if (link.out.size() - link.outSent > kMaxOutBytes) {
        if (!link.overflowAnnounced) {
            link.overflowAnnounced = true;
            simlog::Line("%s %s does not read: frames dropped until it does", name_.c_str(),
                         link.peer.c_str());
        }
        return;
    }
    link.overflowAnnounced = false;
    ++link.framesOut;
    const char* fault = nullptr;
    if (options_.badCheckEvery > 0 && link.framesOut % options_.badCheckEvery == 0) {
        lim::SetWord(frame.data(), lim::kWordCheck, ~lim::CheckWord(frame.data()));
        fault = "wrong check word";
    } else if (options_.shortLengthEvery > 0 && link.framesOut % options_.shortLengthEvery == 0) {
        lim::SetWord(frame.data(), lim::kWordTotalLength, 24);
        lim::FixCheckWord(frame.data());
        fault = "totalLength 24";
    }
    if (options_.garbageBytes > 0) {
        limtool::Bytes g = Garbage(options_.garbageBytes);
        link.out.insert(link.out.end(), g.begin(), g.end());
    }
    if (!options_.quiet) {
        simlog::Frame(name_.c_str(), fault ? "tx (fault)" : "tx", frame.data(),
                      static_cast<uint32_t>(frame.size()));
        if (fault != nullptr) {
            simlog::Line("%s fault: the frame above went out with a %s", name_.c_str(), fault);
        }
    }
    link.out.insert(link.out.end(), frame.begin(), frame.end());
}

void TcpDevice::Write(Link& link, int64_t now) {
    while (link.outSent < link.out.size() && now >= link.nextWriteMs) {
        size_t left = link.out.size() - link.outSent;
        size_t chunk = options_.splitBytes > 0 ? std::min<size_t>(left, options_.splitBytes) : left;
        // One send moves at most an int's worth; the rest goes in the next.
        chunk = std::min<size_t>(chunk, 1u << 30);
        int n = plat::StreamSend(link.fd, link.out.data() + link.outSent, static_cast<int>(chunk));
        if (n < 0) {
            int error = plat::LastSocketError();
            if (!plat::IsRetryError(error)) {
                Close(link, plat::SocketErrorText(error).c_str());
            }
            break;
        }
        link.outSent += static_cast<size_t>(n);
        if (options_.splitBytes > 0) {
            link.nextWriteMs = now + options_.splitGapMs;
        }
        if (static_cast<size_t>(n) < chunk) {
            break;
        }
    }
    if (link.outSent == link.out.size()) {
        link.out.clear();
        link.outSent = 0;
    } else if (link.outSent > (1u << 20)) {
        link.out.erase(link.out.begin(),
                       link.out.begin() + static_cast<std::ptrdiff_t>(link.outSent));
        link.outSent = 0;
    }
}

void TcpDevice::Drop(Link& link, int64_t now, const std::string& why) {
    if (options_.dropLimit > 0 && *dropsDone_ >= options_.dropLimit) {
        link.keep = true;
        return;
    }
    ++*dropsDone_;
    simlog::Line("%s dropping the link to %s (%s)", name_.c_str(), link.peer.c_str(), why.c_str());
    // Refuse first: a host that reconnects the moment it sees the link close
    // must meet the refusal, not the old listener.
    if (options_.refuseForS > 0 && listening_) {
        StartRefusing(now);
    }
    Close(link, nullptr);
}

void TcpDevice::Close(Link& link, const char* why) {
    if (why != nullptr) {
        simlog::Line("%s link from %s ended: %s", name_.c_str(), link.peer.c_str(), why);
    }
    plat::ShutdownAndClose(link.fd);
    link.fd = plat::kNoSocket;
    link.dead = true;
    link.pending.clear();
    link.out.clear();
    link.outSent = 0;
}
