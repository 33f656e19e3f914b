// What idle connected devices cost the host: 10, 100, 1000 and 10 000
// devices (--devices N,N...) that answer keep-alives and send nothing else. For each
// count: the time until all are open and connected, the host's CPU and
// context switches over a window (30 s, --quick 5 s; the floor's at most
// 10 s), resident memory per device, threads, descriptors, and the time of
// GearlinkDestory. The floor holds as many
// plain TCP connections through 127.0.0.1; the keep-alive floor also does
// the work that Gearlink does for an idle link, and nothing more: one thread
// sends each connection a 40-byte keep-alive every 5 s and reads its reply,
// so that what Gearlink costs beyond the system calls of its keep-alive
// rounds shows as the ratio between the two.
//
// Each count runs in a process of its own, its fake devices in children of
// that (at most kFarmDevices each, so that no process holds more than the
// machine's 20 000 open files), so that CPU, memory, threads and descriptors
// are the host's alone, and a GearlinkDestory cut at its deadline cannot hold
// up the next count.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/kit/DeviceFarm.h"
#include "bench/kit/LibHost.h"
#include "core/LimFrame.h"
#include "gearlink.h"

using namespace bench;

namespace {

// Sent from the measuring process to the parent as raw bytes.
struct Figures {
    int opened = 0;
    int64_t openNs = 0;      // until every OpenGearlink returned
    int64_t connectedNs = 0; // until every device reported connected; -1: cut
    double cpuPercent = 0;   // of one core
    double switchesPerSec = 0;
    double rssPerDevice = 0; // bytes
    int threads = 0, descriptors = 0;
    int64_t destroyNs = 0; // -1: cut
    uint64_t closings = 0; // GEARLINK_CLOSING during the window: links that broke
};

struct Caps {
    int64_t open, window, destroy;
};

// Devices served by one farm process: a listener and a connection each.
constexpr int kFarmDevices = 4000;

// The devices of one count, spread over farm processes.
class Farms {
public:
    explicit Farms(int n) {
        for (int first = 0; first < n; first += kFarmDevices) {
            farms_.emplace_back(new DeviceFarm(std::min(kFarmDevices, n - first)));
            farms_.back()->RunInChild();
        }
    }
    uint16_t Port(int device) const {
        return farms_[static_cast<size_t>(device / kFarmDevices)]->Port(device % kFarmDevices);
    }

private:
    std::vector<std::unique_ptr<DeviceFarm>> farms_;
};

// CPU of this process over `window`, as % of one core, and its context
// switches per second.
void Activity(int64_t window, Figures* f) {
    const double cpu = CpuSeconds();
    const uint64_t switches = ContextSwitches();
    const int64_t start = NowNs();
    SleepUntilNs(start + window);
    const double seconds = static_cast<double>(NowNs() - start) / kSec;
    f->cpuPercent = 100 * (CpuSeconds() - cpu) / seconds;
    f->switchesPerSec = static_cast<double>(ContextSwitches() - switches) / seconds;
}

// A floor's figures after its window, then the time its sockets take to close.
void CloseFloor(const std::vector<int>& sockets, double rss, int n, Figures* f) {
    f->rssPerDevice = (ResidentBytes() - rss) / n;
    f->threads = Threads();
    f->descriptors = Descriptors();
    const int64_t closing = NowNs();
    for (int s : sockets) {
        close(s);
    }
    f->destroyNs = NowNs() - closing;
}

Figures Floor(const Farms& farm, int n, const Caps& caps) {
    Figures f;
    const double rss = ResidentBytes();
    std::vector<int> sockets;
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) {
        int s = ConnectLoopback(farm.Port(i));
        if (s < 0) {
            break;
        }
        sockets.push_back(s);
    }
    f.opened = static_cast<int>(sockets.size());
    f.openNs = f.connectedNs = NowNs() - start;
    Activity(std::min(caps.window, 10 * kSec), &f);
    CloseFloor(sockets, rss, n, &f);
    return f;
}

// The keep-alive rounds alone, on one thread: connection i's keep-alives
// fall due i/n of the interval after each other's, gathered into moments
// kGatherNs apart (Gearlink gathers its links' duties into ten moments a
// second), and a wait ends on replies or at the next moment. One send and
// one read a keep-alive: the system calls and nothing else.
Figures KeepAliveFloor(const Farms& farm, int n, const Caps& caps) {
    constexpr int64_t kInterval = 5 * kSec;
    constexpr int64_t kGatherNs = 100 * kMs;
    Figures f;
    const double rss = ResidentBytes();
    std::vector<int> sockets;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) {
        const int s = ConnectLoopback(farm.Port(i));
        if (s < 0) {
            break;
        }
        epoll_event e{EPOLLIN, {}};
        e.data.u32 = static_cast<uint32_t>(sockets.size());
        epoll_ctl(epoll, EPOLL_CTL_ADD, s, &e);
        sockets.push_back(s);
    }
    f.opened = static_cast<int>(sockets.size());
    f.openNs = f.connectedNs = NowNs() - start;
    uint8_t keepAlive[lim::kHeaderSize];
    lim::WriteHeaderFrame(keepAlive, 1, lim::kTypeKeepAlive);
    std::atomic<bool> done{false};
    std::thread rounds([&] {
        const int64_t first = NowNs();
        const size_t count = sockets.size();
        uint64_t next = 0; // keep-alives sent, over all connections
        epoll_event events[256];
        uint8_t sink[4096];
        while (!done.load(std::memory_order_relaxed) && count > 0) {
            auto dueOf = [&](uint64_t k) {
                const int64_t at =
                    static_cast<int64_t>(k / count) * kInterval +
                    static_cast<int64_t>(k % count) * kInterval / static_cast<int64_t>(count);
                return first + at / kGatherNs * kGatherNs;
            };
            const int64_t now = NowNs();
            while (dueOf(next) <= now) {
                const ssize_t sent = send(sockets[next % count], keepAlive, sizeof keepAlive,
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)sent;
                ++next;
            }
            const int64_t wait = (dueOf(next) - now + kMs - 1) / kMs;
            const int got =
                epoll_wait(epoll, events, 256, static_cast<int>(std::min<int64_t>(wait, 100)));
            for (int i = 0; i < got; ++i) {
                const ssize_t read =
                    recv(sockets[events[i].data.u32], sink, sizeof sink, MSG_DONTWAIT);
                (void)read;
            }
        }
    });
    // Past the first round, as the library's window is past its opening.
    SleepUntilNs(start + kInterval);
    Activity(caps.window, &f);
    done = true;
    rounds.join();
    close(epoll);
    CloseFloor(sockets, rss, n, &f);
    return f;
}

Figures Library(const Farms& farm, int n, const Caps& caps) {
    Figures f;
    LibHost lib(n);
    const double rss = ResidentBytes();
    const int64_t start = NowNs();
    while (f.opened < n && NowNs() < start + caps.open &&
           OpenGearlink(f.opened, "127.0.0.1", farm.Port(f.opened))) {
        ++f.opened;
    }
    f.openNs = NowNs() - start;
    f.connectedNs = lib.WaitConnected(f.opened, start + caps.open) ? NowNs() - start : -1;
    if (f.opened < n) {
        f.connectedNs = -1;
    }
    const uint64_t closings = lib.Notifications(GEARLINK_CLOSING);
    Activity(caps.window, &f);
    f.closings = lib.Notifications(GEARLINK_CLOSING) - closings;
    f.rssPerDevice = (ResidentBytes() - rss) / std::max(1, f.opened);
    f.threads = Threads();
    f.descriptors = Descriptors();
    f.destroyNs = LibHost::Destroy(caps.destroy);
    return f;
}

// Runs `measure` in a child process; false when it gave no figures in time.
template <class Measure>
bool InChild(int64_t capNs, Figures* out, Measure measure) {
    int p[2];
    if (pipe(p) != 0) {
        return false;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        Figures f = measure();
        _exit(write(p[1], &f, sizeof f) == sizeof f ? 0 : 1);
    }
    close(p[1]);
    pollfd w{p[0], POLLIN, 0};
    bool ok = poll(&w, 1, static_cast<int>(capNs / kMs)) == 1 &&
              read(p[0], out, sizeof *out) == sizeof *out;
    close(p[0]);
    if (!ok) {
        kill(child, SIGKILL);
    }
    waitpid(child, nullptr, 0);
    return ok;
}

std::string Seconds(int64_t ns, int64_t capNs) {
    return ns < 0 ? Cut(capNs) : Format("%.3f", static_cast<double>(ns) / kSec);
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    if (o.devices.empty()) {
        o.devices = {10, 100, 1000, 10000};
    }
    const Caps caps{o.quick ? 10 * kSec : 20 * kSec, o.quick ? 5 * kSec : 30 * kSec,
                    o.quick ? 5 * kSec : 10 * kSec};

    Table t(Format("Idle connected devices, CPU over %g s (floor: as many plain TCP connections)",
                   static_cast<double>(caps.window) / kSec),
            {"host", "devices", "open + connected s", "CPU % of a core", "RSS per device KiB",
             "context switches/s", "threads", "descriptors", "GearlinkDestory s", "links broken",
             "goals", "met"});
    for (int n : o.devices) {
        double keepAliveCpu = 0;
        for (int kind : {0, 1, 2}) {
            const bool floor = kind != 2;
            Figures f;
            bool ok = InChild(caps.open + caps.window + caps.destroy + 30 * kSec, &f, [&] {
                RaiseFileLimit();
                Farms farm(n);
                return kind == 0   ? Floor(farm, n, caps)
                       : kind == 1 ? KeepAliveFloor(farm, n, caps)
                                   : Library(farm, n, caps);
            });
            const char* host = kind == 0   ? "plain TCP"
                               : kind == 1 ? "keep-alives alone"
                                           : "Gearlink";
            if (ok && kind == 1) {
                keepAliveCpu = f.cpuPercent;
            }
            if (!ok) {
                t.Row({host, Format("%d", n), "no figures (the measuring process failed)"});
                continue;
            }
            std::string devices =
                f.opened < n ? Format("%d (%d opened)", n, f.opened) : Format("%d", n);
            std::string goals, met;
            if (!floor && n == 1000) {
                goals = "CPU < 0.3 %, open < 5 s, destroy < 3 s";
                met = Met(f.cpuPercent < 0.3 && f.connectedNs >= 0 && f.connectedNs < 5 * kSec &&
                          f.destroyNs >= 0 && f.destroyNs < 3 * kSec);
            } else if (!floor && n == 10000) {
                goals =
                    "connected < 10 s, CPU < 2 %, threads <= 36, descriptors <= 1.2/device, "
                    "RSS <= 16 KiB/device, destroy < 2 s";
                met =
                    Met(f.connectedNs >= 0 && f.connectedNs < 10 * kSec && f.cpuPercent < 2 &&
                        f.threads <= 36 && f.descriptors <= 1.2 * n &&
                        f.rssPerDevice <= 16 * 1024 && f.destroyNs >= 0 && f.destroyNs < 2 * kSec);
            }
            std::string cpu = Format("%.2f", f.cpuPercent);
            if (kind == 2 && keepAliveCpu > 0) {
                cpu += Format(" (%s the keep-alives alone)",
                              Ratio(f.cpuPercent, keepAliveCpu).c_str());
            }
            t.Row({host, devices, Seconds(f.connectedNs, caps.open), cpu,
                   Format("%.1f", f.rssPerDevice / 1024), Format("%.0f", f.switchesPerSec),
                   Format("%d", f.threads), Format("%d", f.descriptors),
                   floor ? Format("%.3f (close all)", f.destroyNs / 1e9)
                         : Seconds(f.destroyNs, caps.destroy),
                   floor ? "" : Format("%llu", static_cast<unsigned long long>(f.closings)), goals,
                   met});
        }
    }
    t.Print();
}
