// The devices of the slow-reader benchmark, on the Linux side: SLOW devices
// that take what the host sends at a fixed rate, and IDLE devices (the
// benchmark kit's farm: they answer keep-alives and nothing else). Writes the
// ports to PORT_FILE, one a line, the slow devices first, and serves until
// standard input closes; then prints one line of what the slow devices saw
// in the window.
//
//   slowread_farm SLOW IDLE PORT_FILE RATE_BYTES_PER_S GULP_MS WARM_S WINDOW_S
//
// A slow device reads in gulps: every GULP_MS it may take RATE * GULP_MS
// bytes, as fast as its socket gives them. While a gulp is not yet taken,
// the device is waiting for the host: a time the socket was empty then
// (from the read that found it empty to the next byte) is a stall, the
// time the host took to write into room that it had. A device also sends a
// header-only frame every second, so that its link is never silent while
// its reads wait for the next gulp. Gulps of one frame's time (64 KiB at
// 1 MB/s: 64 ms) are a steady reader, which the socket buffers keep fed
// whatever the host does; longer gulps empty those buffers and show the
// host's own pace.
//
// The window opens WARM_S after every slow device has had its first frame.
// The line: frames bytes window_s stalls stall_p50_ms stall_p99_ms
// stall_max_ms buffered_KiB (the median of what a gulp found waiting before
// its first stall) gulps slow_connected reconnections
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/kit/DeviceFarm.h"
#include "core/LimFrame.h"

using namespace bench;

namespace {

// A small receive buffer, so that what waits for the device lies in the
// host's send buffer and the host's queue, not in the device's socket.
constexpr int kDeviceReceiveBuffer = 16 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
constexpr int64_t kBeatNs = kSec;
// Reading threads: the devices must never be what the benchmark measures.
constexpr int kThreads = 6;

struct Slow {
    int listener = -1;
    int connection = -1;
    Cutter cutter;
    int64_t budget = 0;   // bytes the current gulp may still take
    int64_t nextGulp = 0; // when the next gulp begins
    int64_t nextBeat = 0;
    int64_t stalledSince = 0; // 0: not stalled
    int64_t gulpRead = 0;     // bytes this gulp read before its first stall
    bool gulpStalled = false;
    bool reading = false;
    bool seen = false; // had its first frame
    uint64_t connections = 0;
};

struct Results {
    uint64_t frames = 0, bytes = 0, gulps = 0;
    std::vector<int64_t> stalls;
    std::vector<int64_t> buffered;
};

int Listener(uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Ports whose last connections linger may be taken again: thousands of
    // devices run after run would use up the ephemeral range otherwise.
    const int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Set on the listener, so that the connection has it from its first
    // segment on.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kDeviceReceiveBuffer, sizeof kDeviceReceiveBuffer);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("slowread farm: listener");
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    return s;
}

void SendSmall(int s, uint32_t type, uint32_t route) {
    uint8_t f[lim::kHeaderSize] = {};
    lim::SetWord(f, lim::kWordMagic, lim::kMagic);
    lim::SetWord(f, lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(f, lim::kWordRoute, route);
    lim::SetWord(f, lim::kWordType, type);
    lim::SetWord(f, lim::kWordTotalLength, lim::kHeaderSize);
    lim::FixCheckWord(f);
    // A reply that finds no room is dropped: the host reads these links.
    (void)send(s, f, sizeof f, MSG_DONTWAIT | MSG_NOSIGNAL);
}

double Percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / kMs;
}

// Serves the slow devices g, g + groups, g + 2 * groups... on one thread.
void Serve(std::vector<Slow>& slow, int g, int groups, int64_t gulpNs, int64_t gulpBytes,
           int64_t warmNs, int64_t windowNs, std::atomic<int>& seen,
           std::atomic<int64_t>& windowStart, const std::atomic<bool>& done, Results& r) {
    const int slowCount = static_cast<int>(slow.size());
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = g; i < slowCount; i += groups) {
        epoll_event e{EPOLLIN, {}};
        e.data.u64 = static_cast<uint64_t>(i) * 2;
        epoll_ctl(ep, EPOLL_CTL_ADD, slow[i].listener, &e);
    }
    auto inWindow = [&](int64_t t) {
        const int64_t from = windowStart.load(std::memory_order_relaxed);
        return t >= from && t - from < windowNs;
    };
    auto setReading = [&](int i, bool on) {
        Slow& d = slow[i];
        if (d.connection < 0 || d.reading == on) {
            return;
        }
        d.reading = on;
        epoll_event e{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {}};
        e.data.u64 = static_cast<uint64_t>(i) * 2 + 1;
        epoll_ctl(ep, EPOLL_CTL_MOD, d.connection, &e);
    };
    auto drop = [&](Slow& d) {
        epoll_ctl(ep, EPOLL_CTL_DEL, d.connection, nullptr);
        close(d.connection);
        d.connection = -1;
        d.reading = false;
        d.stalledSince = 0;
    };
    auto readSome = [&](int i) {
        Slow& d = slow[i];
        auto onFrame = [&](const uint8_t* f, uint32_t length) {
            if (lim::Type(f) == lim::kTypeKeepAlive) {
                SendSmall(d.connection, lim::kTypeKeepAliveReply, lim::Route(f));
            } else if (lim::Type(f) == kBenchType) {
                const int64_t now = NowNs();
                // The host's keep-alives come long before its first frame.
                if (!d.seen) {
                    d.seen = true;
                    if (seen.fetch_add(1) + 1 == slowCount) {
                        windowStart = now + warmNs;
                    }
                }
                if (inWindow(now)) {
                    ++r.frames;
                    r.bytes += length;
                }
            }
        };
        while (d.connection >= 0 && d.budget > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(d.budget, kReadChunk));
            const ssize_t got = recv(d.connection, d.cutter.Space(want), want, MSG_DONTWAIT);
            const int64_t now = NowNs();
            if (got > 0) {
                if (d.stalledSince != 0) {
                    if (inWindow(d.stalledSince)) {
                        r.stalls.push_back(now - d.stalledSince);
                    }
                    d.stalledSince = 0;
                }
                d.budget -= got;
                if (!d.gulpStalled) {
                    d.gulpRead += got;
                }
                d.cutter.Commit(static_cast<size_t>(got), onFrame);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                drop(d);
            } else {
                if (d.stalledSince == 0) {
                    d.stalledSince = now;
                }
                if (!d.gulpStalled) {
                    d.gulpStalled = true;
                    if (inWindow(now)) {
                        r.buffered.push_back(d.gulpRead);
                    }
                }
                return;
            }
        }
        setReading(i, false);
    };

    epoll_event events[256];
    while (!done) {
        const int64_t now = NowNs();
        int64_t next = now + 100 * kMs;
        for (int i = g; i < slowCount; i += groups) {
            Slow& d = slow[i];
            if (d.connection >= 0 && now >= d.nextBeat) {
                SendSmall(d.connection, kBenchType, 0);
                d.nextBeat += kBeatNs;
            }
            if (now >= d.nextGulp) {
                d.nextGulp += gulpNs;
                if (inWindow(now) && d.connection >= 0) {
                    ++r.gulps;
                }
                // What the last gulp left untaken is carried into this one
                // only up to one more gulp, and only once the host sends:
                // the gulps before its first frame owe nothing.
                d.budget = d.seen ? std::min(d.budget + gulpBytes, 2 * gulpBytes) : gulpBytes;
                d.gulpRead = 0;
                d.gulpStalled = false;
                setReading(i, true);
            }
            next = std::min({next, d.nextGulp, d.nextBeat});
        }
        const int timeoutMs = static_cast<int>(std::max<int64_t>(0, (next - now) / kMs));
        const int n = epoll_wait(ep, events, 256, timeoutMs);
        for (int k = 0; k < n; ++k) {
            const int i = static_cast<int>(events[k].data.u64 / 2);
            Slow& d = slow[i];
            if (events[k].data.u64 % 2 == 0) {
                const int c = accept4(d.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) {
                    continue;
                }
                if (d.connection >= 0) {
                    drop(d);
                }
                d.connection = c;
                d.cutter = Cutter();
                ++d.connections;
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event e{0, {}};
                e.data.u64 = static_cast<uint64_t>(i) * 2 + 1;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                setReading(i, d.budget > 0);
            } else if (d.connection >= 0) {
                readSome(i);
            }
        }
    }
    close(ep);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: slowread_farm SLOW IDLE PORT_FILE RATE GULP_MS WARM_S WINDOW_S\n");
        return 2;
    }
    const int slowCount = std::atoi(argv[1]);
    const int idle = std::atoi(argv[2]);
    const int64_t rate = std::atoll(argv[4]);
    const int64_t gulpNs = std::atoll(argv[5]) * kMs;
    const int64_t warmNs = std::atoll(argv[6]) * kSec;
    const int64_t windowNs = std::atoll(argv[7]) * kSec;
    const int64_t gulpBytes = rate * gulpNs / kSec;
    RaiseFileLimit();
    // A listener and a connection each: no process holds more than the
    // machine's 20 000 open files.
    constexpr int kFarmDevices = 4000;
    std::vector<std::unique_ptr<DeviceFarm>> farms;
    for (int first = 0; first < idle; first += kFarmDevices) {
        farms.emplace_back(new DeviceFarm(std::min(kFarmDevices, idle - first)));
        farms.back()->RunInChild();
    }
    std::vector<Slow> slow(static_cast<size_t>(slowCount));
    FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        return 1;
    }
    const int64_t start = NowNs();
    for (int i = 0; i < slowCount; ++i) {
        uint16_t port = 0;
        slow[i].listener = Listener(&port);
        std::fprintf(out, "%d\n", port);
        // Spread over one gulp, so that the devices do not all read at once.
        slow[i].nextGulp = start + gulpNs * i / std::max(1, slowCount);
        slow[i].nextBeat = start + kBeatNs * i / std::max(1, slowCount);
    }
    for (auto& f : farms) {
        for (int i = 0; i < f->Devices(); ++i) {
            std::fprintf(out, "%d\n", f->Port(i));
        }
    }
    std::fclose(out);

    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::atomic<int64_t> windowStart{INT64_MAX};
    const int groups = std::max(1, std::min(kThreads, slowCount));
    std::vector<Results> results(static_cast<size_t>(groups));
    std::vector<std::thread> threads;
    for (int g = 0; g < groups; ++g) {
        threads.emplace_back([&, g] {
            Serve(slow, g, groups, gulpNs, gulpBytes, warmNs, windowNs, seen, windowStart, done,
                  results[g]);
        });
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
    done = true;
    for (auto& t : threads) {
        t.join();
    }
    Results r;
    for (Results& x : results) {
        r.frames += x.frames;
        r.bytes += x.bytes;
        r.gulps += x.gulps;
        r.stalls.insert(r.stalls.end(), x.stalls.begin(), x.stalls.end());
        r.buffered.insert(r.buffered.end(), x.buffered.begin(), x.buffered.end());
    }
    const int64_t windowEnd = windowStart == INT64_MAX ? INT64_MAX : windowStart + windowNs;
    int connected = 0;
    uint64_t reconnections = 0;
    for (const Slow& d : slow) {
        connected += d.connection >= 0 ? 1 : 0;
        reconnections += d.connections > 0 ? d.connections - 1 : 0;
    }
    const double windowS =
        windowEnd == INT64_MAX
            ? 0
            : static_cast<double>(std::min(windowEnd, NowNs()) - windowStart.load()) / kSec;
    std::printf("%llu %llu %.2f %zu %.1f %.1f %.1f %.0f %llu %d %llu\n",
                static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.bytes),
                windowS, r.stalls.size(), Percentile(r.stalls, 0.5), Percentile(r.stalls, 0.99),
                r.stalls.empty() ? 0.0 : Percentile(r.stalls, 1.0),
                Percentile(r.buffered, 0.5) * kMs / 1024, static_cast<unsigned long long>(r.gulps),
                connected, static_cast<unsigned long long>(reconnections));
    farms.clear();
    return 0;
}
