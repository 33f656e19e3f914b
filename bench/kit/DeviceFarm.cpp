/*
 * Runs the devices on one epoll loop per worker. Devices are dealt to workers by index modulo the
 * worker count, and while the farm runs only that worker touches a device's sockets, buffers and
 * stream. Other threads hand it streams through a locked command list and an eventfd, and read
 * results from atomics. Replies and stream frames share one output buffer per device, which Flush
 * empties as the socket allows. The constructor opens the listeners, so ports are known early, but
 * Send needs Run first, which creates the eventfd.
 */
#include "bench/kit/DeviceFarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/LimFrame.h"

namespace bench {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Output a device generates ahead of what the socket has taken.
constexpr size_t kOutLimit = 256 * 1024;
// Larger than a real gap, so the first one measured replaces it through std::min; KeepAlivesOf
// reports it as 0.
constexpr int64_t kNoGap = INT64_MAX;
// The other epoll tags are twice the device index for a listener and one more for a connection:
// device 3 has 6 and 7. No int index reaches this value.
constexpr uint64_t kWakeTag = ~0ull;

int Listener(uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Ports whose last connections linger may be taken again: thousands of
    // devices run after run would use up the ephemeral range otherwise.
    const int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("device farm: listener");
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    return s;
}

} // namespace

// The atomics and the Tally are what other threads look at; the plain fields belong to the
// device's worker while it runs.
struct DeviceFarm::Device {
    int index = 0;
    int listener = -1;
    int connection = -1;
    Cutter cutter;
    std::vector<uint8_t> out;
    // Bytes of `out` before this index are already sent; the rest is the backlog.
    size_t outAt = 0;
    // True while the connection is registered for EPOLLOUT, that is, after a send that found the
    // socket full.
    bool waitingToWrite = false;
    // The stream, owned by the worker thread once started.
    bool streaming = false;
    Stream stream;
    std::vector<uint8_t> frame;
    int64_t startNs = 0;
    uint32_t sent = 0;
    // Set by Send and cleared by Pump, unlike `streaming`, which only the worker uses to keep its
    // list free of duplicates.
    std::atomic<bool> sending{false};
    std::atomic<uint64_t> sentCount{0};
    Tally received;
    std::atomic<uint64_t> keepAlives{0};
    std::atomic<int64_t> lastKeepAliveNs{0}, minGapNs{kNoGap}, maxGapNs{0};
    std::atomic<int64_t> acceptedNs{0};
};

struct DeviceFarm::Worker {
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::vector<Device*> devices;
    std::vector<Device*> streaming;
    // Guards `commands` only; the device lists need no lock, as Run starts the thread after
    // `devices` is filled.
    std::mutex lock;
    std::vector<std::pair<Device*, Stream>> commands;
};

DeviceFarm::DeviceFarm(int devices, int threads) {
    // One device with two threads gets one worker. No devices still get one, so the modulo below
    // never divides by zero.
    workers_.resize(static_cast<size_t>(std::max(1, std::min(threads, devices))));
    for (auto& w : workers_) {
        w = std::make_unique<Worker>();
    }
    for (int i = 0; i < devices; ++i) {
        auto d = std::make_unique<Device>();
        d->index = i;
        uint16_t port = 0;
        d->listener = Listener(&port);
        ports_.push_back(port);
        workers_[static_cast<size_t>(i) % workers_.size()]->devices.push_back(d.get());
        devices_.push_back(std::move(d));
    }
}

DeviceFarm::~DeviceFarm() {
    // The parent of a serving child has no worker threads and has already closed its listeners, so
    // ending and reaping the child is all there is to do.
    if (child_ > 0) {
        close(childPipe_);
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
        return;
    }
    for (auto& w : workers_) {
        w->stop = true;
        if (w->thread.joinable()) {
            w->thread.join();
        }
        close(w->epoll);
        close(w->wake);
    }
    for (auto& d : devices_) {
        if (d->connection >= 0) {
            close(d->connection);
        }
        close(d->listener);
    }
}

void DeviceFarm::Run() {
    for (auto& w : workers_) {
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        w->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{EPOLLIN, {}};
        e.data.u64 = kWakeTag;
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->wake, &e);
        for (Device* d : w->devices) {
            e.data.u64 = static_cast<uint64_t>(d->index) * 2;
            epoll_ctl(w->epoll, EPOLL_CTL_ADD, d->listener, &e);
        }
        Worker* raw = w.get();
        w->thread = std::thread([this, raw] { Serve(*raw); });
    }
}

void DeviceFarm::RunInChild() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::perror("device farm: pipe");
        std::exit(1);
    }
    std::fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
        // The kernel kills the child when the thread that forked it ends, even if no destructor
        // runs.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // While the child held its own copy of the write end, the read below could never see end
        // of file.
        close(p[1]);
        Run();
        char c;
        // Nothing is written to the pipe: the read returns 0 once the parent's end is closed.
        while (read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        // Leaves without running the exit handlers and static destructors copied from the parent,
        // while the workers are still serving.
        _exit(0);
    }
    close(p[0]);
    childPipe_ = p[1];
    for (auto& d : devices_) {
        close(d->listener);
        d->listener = -1;
    }
}

void DeviceFarm::Send(int device, const Stream& s) {
    Device* d = devices_[static_cast<size_t>(device)].get();
    Worker& w = *workers_[static_cast<size_t>(device) % workers_.size()];
    d->sentCount = 0;
    // Set before the command is queued, so that with no earlier stream under way a caller polling
    // Sending cannot see false before this one has begun.
    d->sending = true;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.commands.emplace_back(d, s);
    }
    uint64_t one = 1;
    // Writes add up in the eventfd, so several Sends may cause one wake; the worker then takes all
    // queued commands.
    if (write(w.wake, &one, sizeof one) < 0) {
        std::perror("device farm: wake");
    }
}

bool DeviceFarm::Sending(int device) const {
    return devices_[static_cast<size_t>(device)]->sending;
}

uint64_t DeviceFarm::Sent(int device) const {
    return devices_[static_cast<size_t>(device)]->sentCount;
}

const Tally& DeviceFarm::Received(int device) const {
    return devices_[static_cast<size_t>(device)]->received;
}

Tally& DeviceFarm::Received(int device) {
    return devices_[static_cast<size_t>(device)]->received;
}

KeepAlives DeviceFarm::KeepAlivesOf(int device) const {
    const Device& d = *devices_[static_cast<size_t>(device)];
    KeepAlives k;
    k.count = d.keepAlives;
    k.lastNs = d.lastKeepAliveNs;
    k.minGapNs = d.minGapNs == kNoGap ? 0 : d.minGapNs.load();
    k.maxGapNs = d.maxGapNs;
    return k;
}

void DeviceFarm::ResetKeepAliveGaps(int device) {
    Device& d = *devices_[static_cast<size_t>(device)];
    d.minGapNs = kNoGap;
    d.maxGapNs = 0;
}

int64_t DeviceFarm::AcceptedNs(int device) const {
    return devices_[static_cast<size_t>(device)]->acceptedNs;
}

double DeviceFarm::CpuSeconds() const {
    double s = 0;
    for (const auto& w : workers_) {
        // A farm in a child process has no threads here and so reports 0.
        s += ThreadCpuSeconds(w->thread);
    }
    return s;
}

void DeviceFarm::Serve(Worker& w) {
    epoll_event events[64];
    bool busy = false;
    while (!w.stop) {
        // Polls without waiting while an unpaced stream can go on, wakes each millisecond for
        // other streams, and otherwise sleeps 100 ms, which bounds how long a stop goes unseen.
        int timeout = busy ? 0 : w.streaming.empty() ? 100 : 1;
        int n = epoll_wait(w.epoll, events, 64, timeout);
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                uint64_t count;
                // Resets the eventfd before the list is taken. A Send that comes in between is
                // served now, and its wake later finds an empty list.
                if (read(w.wake, &count, sizeof count) < 0) {
                    continue;
                }
                std::lock_guard<std::mutex> hold(w.lock);
                for (auto& [d, s] : w.commands) {
                    d->stream = s;
                    d->frame = BenchFrame(s.size);
                    // The stream's schedule starts when the worker picks it up, not when Send was
                    // called.
                    d->startNs = NowNs();
                    d->sent = 0;
                    // A command for a device that is still streaming replaces the stream and
                    // restarts its numbering, without listing the device twice.
                    if (!d->streaming) {
                        d->streaming = true;
                        w.streaming.push_back(d);
                    }
                }
                w.commands.clear();
                continue;
            }
            Device& d = *devices_[tag / 2];
            if (tag % 2 == 0) {
                Accept(w, d);
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                Read(w, d);
            }
            // Read may just have dropped the connection, so it is checked again.
            if (d.connection >= 0 && (events[i].events & EPOLLOUT)) {
                Flush(w, d);
            }
        }
        busy = false;
        for (Device* d : w.streaming) {
            Pump(w, *d);
            // A blocked stream does not keep the loop spinning; EPOLLOUT brings it back.
            busy |= d->streaming && d->stream.rate == 0 && d->connection >= 0 && !d->waitingToWrite;
        }
        w.streaming.erase(std::remove_if(w.streaming.begin(), w.streaming.end(),
                                         [](Device* d) { return !d->streaming; }),
                          w.streaming.end());
    }
}

void DeviceFarm::Accept(Worker& w, Device& d) {
    int c = accept4(d.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
        return;
    }
    // Discards the old link's partial frame and unsent output, so that the new connection starts
    // on a frame boundary.
    Drop(w, d);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    d.connection = c;
    d.acceptedNs = NowNs();
    epoll_event e{EPOLLIN, {}};
    e.data.u64 = static_cast<uint64_t>(d.index) * 2 + 1;
    epoll_ctl(w.epoll, EPOLL_CTL_ADD, c, &e);
}

void DeviceFarm::Read(Worker& w, Device& d) {
    auto onFrame = [&](const uint8_t* f, uint32_t length) {
        if (lim::Type(f) != lim::kTypeKeepAlive) {
            d.received.Count(f, length);
            return;
        }
        // Only this thread writes the count and the last time; a reset of
        // the gaps from another thread may lose at most the gap under way.
        const int64_t now = NowNs();
        if (const int64_t last = d.lastKeepAliveNs; last != 0) {
            d.minGapNs = std::min(d.minGapNs.load(), now - last);
            d.maxGapNs = std::max(d.maxGapNs.load(), now - last);
        }
        d.lastKeepAliveNs = now;
        // Comes after the time and the gaps, so that KeepAlivesOf, which loads the count first,
        // sees a time at least as new as that count.
        d.keepAlives.fetch_add(1, std::memory_order_release);
        // The reply is the received header with a new type, so its other words go back as they
        // came. The check word is fixed after the change.
        d.out.insert(d.out.end(), f, f + lim::kHeaderSize);
        uint8_t* reply = d.out.data() + d.out.size() - lim::kHeaderSize;
        lim::SetWord(reply, lim::kWordType, lim::kTypeKeepAliveReply);
        lim::FixCheckWord(reply);
    };
    // A bounded number of reads, so that one busy link cannot starve the
    // other devices of this thread.
    for (int i = 0; i < 16 && d.connection >= 0; ++i) {
        ssize_t got = recv(d.connection, d.cutter.Space(kReadChunk), kReadChunk, MSG_DONTWAIT);
        if (got > 0) {
            d.cutter.Commit(static_cast<size_t>(got), onFrame);
            // A short read suggests the socket is empty. If more has come since, level-triggered
            // epoll reports it again.
            if (static_cast<size_t>(got) < kReadChunk) {
                break;
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            Drop(w, d);
        } else {
            break;
        }
    }
    if (d.connection >= 0 && d.outAt < d.out.size()) {
        Flush(w, d);
    }
}

void DeviceFarm::Pump(Worker& w, Device& d) {
    // Without a connection a stream neither advances nor ends, and Sending stays true. A paced
    // schedule runs on, so the frames missed fall due together on the next connection.
    if (d.connection < 0) {
        return;
    }
    const Stream& s = d.stream;
    int64_t now = NowNs();
    // Past the deadline a blocked stream still goes on from here, so that it can end.
    if (d.waitingToWrite && now < s.untilNs) {
        return; // EPOLLOUT says when the socket takes more
    }
    uint64_t due = s.count;
    if (s.rate > 0 && s.randomGaps) {
        due = d.sent;
        // Frame k is due (k + its share) / rate seconds after the start: at 1000 a second, frame 5
        // with a share of 0.3 is due at 5.3 ms.
        while (due < s.count &&
               d.startNs + static_cast<int64_t>((static_cast<double>(due) +
                                                 RandomGapShare(static_cast<uint32_t>(due))) *
                                                kSec / s.rate) <=
                   now) {
            ++due;
        }
    } else if (s.rate > 0) {
        // The added one makes frame 0 due at once: at 1000 a second, 2.5 ms after the start, three
        // frames are due.
        due = std::min<uint64_t>(s.count,
                                 static_cast<uint64_t>((now - d.startNs) * s.rate / kSec) + 1);
    }
    if (now >= s.untilNs) {
        due = d.sent;
    }
    // Frames that do not fit stay due for a later round. The check precedes the append, so the
    // backlog may pass the limit by less than one frame.
    while (d.sent < due && d.out.size() - d.outAt < kOutLimit) {
        d.out.insert(d.out.end(), d.frame.begin(), d.frame.end());
        Stamp(d.out.data() + d.out.size() - d.frame.size(), d.sent++, NowNs());
    }
    d.sentCount.store(d.sent);
    Flush(w, d);
    // The stream ends when its last frame is generated, not when it is sent; the backlog still
    // drains through EPOLLOUT. The count is stored first, so whoever sees Sending turn false reads
    // the final one.
    if (d.sent >= s.count || now >= s.untilNs) {
        d.streaming = false;
        d.sending = false;
    }
}

void DeviceFarm::Flush(Worker& w, Device& d) {
    while (d.outAt < d.out.size()) {
        ssize_t n = send(d.connection, d.out.data() + d.outAt, d.out.size() - d.outAt,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            d.outAt += static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            if (!d.waitingToWrite) {
                // EPOLLOUT is asked for only while blocked, since a writable socket would
                // otherwise wake the loop constantly.
                d.waitingToWrite = true;
                epoll_event e{EPOLLIN | EPOLLOUT, {}};
                e.data.u64 = static_cast<uint64_t>(d.index) * 2 + 1;
                epoll_ctl(w.epoll, EPOLL_CTL_MOD, d.connection, &e);
            }
            // The sent part is cut off only once it exceeds the limit, so that not every partial
            // send moves the whole backlog.
            if (d.outAt > kOutLimit) {
                d.out.erase(d.out.begin(), d.out.begin() + static_cast<long>(d.outAt));
                d.outAt = 0;
            }
            return;
        } else if (errno != EINTR) {
            Drop(w, d);
            return;
        }
    }
    d.out.clear();
    d.outAt = 0;
    if (d.waitingToWrite) {
        d.waitingToWrite = false;
        epoll_event e{EPOLLIN, {}};
        e.data.u64 = static_cast<uint64_t>(d.index) * 2 + 1;
        epoll_ctl(w.epoll, EPOLL_CTL_MOD, d.connection, &e);
    }
}

// Works without a connection too, as Accept needs for a first link. The stream is left alone: on
// the next connection it goes on with the next sequence number.
void DeviceFarm::Drop(Worker& w, Device& d) {
    if (d.connection >= 0) {
        epoll_ctl(w.epoll, EPOLL_CTL_DEL, d.connection, nullptr);
        close(d.connection);
    }
    d.connection = -1;
    d.cutter = Cutter();
    d.out.clear();
    d.outAt = 0;
    d.waitingToWrite = false;
}

} // namespace bench
