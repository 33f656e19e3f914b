// What idle connected devices cost the host: 10, 100 and 1000 devices
// (--devices N,N...) that answer keep-alives and send nothing else. For each
// count: the time until all are open and connected, the host's CPU and
// context switches over a window (30 s, --quick 5 s; the floor's at most
// 10 s), resident memory per device, threads, descriptors, and the time of
// GearlinkDestory. The floor holds as many
// plain TCP connections through 127.0.0.1.
//
// Each count runs in a process of its own, its fake devices in a child of
// that, so that CPU, memory, threads and descriptors are the host's alone,
// and a GearlinkDestory cut at its deadline cannot hold up the next count.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/kit/DeviceFarm.h"
#include "bench/kit/LibHost.h"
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

Figures Floor(const DeviceFarm& farm, int n, const Caps& caps) {
    Figures f;
    const double rss = ResidentBytes();
    std::vector<int> sockets;
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) {
        int s = ConnectLoopback(farm.Port(n + i));
        if (s < 0) {
            break;
        }
        sockets.push_back(s);
    }
    f.opened = static_cast<int>(sockets.size());
    f.openNs = f.connectedNs = NowNs() - start;
    Activity(std::min(caps.window, 10 * kSec), &f);
    f.rssPerDevice = (ResidentBytes() - rss) / n;
    f.threads = Threads();
    f.descriptors = Descriptors();
    const int64_t closing = NowNs();
    for (int s : sockets) {
        close(s);
    }
    f.destroyNs = NowNs() - closing;
    return f;
}

Figures Library(const DeviceFarm& farm, int n, const Caps& caps) {
    Figures f;
    LibHost lib(n);
    const double rss = ResidentBytes();
    const int64_t start = NowNs();
    f.opened = lib.OpenAll(farm, 0, n, start + caps.open);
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
        o.devices = {10, 100, 1000};
    }
    const Caps caps{o.quick ? 10 * kSec : 20 * kSec, o.quick ? 5 * kSec : 30 * kSec,
                    o.quick ? 5 * kSec : 10 * kSec};

    Table t(Format("Idle connected devices, CPU over %g s (floor: as many plain TCP connections)",
                   static_cast<double>(caps.window) / kSec),
            {"host", "devices", "open + connected s", "CPU % of a core", "RSS per device KiB",
             "context switches/s", "threads", "descriptors", "GearlinkDestory s", "links broken",
             "goals", "met"});
    for (int n : o.devices) {
        for (bool floor : {true, false}) {
            Figures f;
            bool ok = InChild(caps.open + caps.window + caps.destroy + 30 * kSec, &f, [&] {
                RaiseFileLimit();
                DeviceFarm farm(2 * n);
                farm.RunInChild();
                return floor ? Floor(farm, n, caps) : Library(farm, n, caps);
            });
            const char* host = floor ? "plain TCP" : "Gearlink";
            if (!ok) {
                t.Row({host, Format("%d", n), "no figures (the measuring process failed)"});
                continue;
            }
            std::string devices =
                f.opened < n ? Format("%d (%d opened)", n, f.opened) : Format("%d", n);
            std::string goals, met;
            if (!floor && n == 1000) {
                goals = "CPU < 0.5 %, open < 5 s, destroy < 3 s";
                met = Met(f.cpuPercent < 0.5 && f.connectedNs >= 0 && f.connectedNs < 5 * kSec &&
                          f.destroyNs >= 0 && f.destroyNs < 3 * kSec);
            }
            t.Row({host, devices, Seconds(f.connectedNs, caps.open), Format("%.2f", f.cpuPercent),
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
