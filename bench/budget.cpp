// The host's memory budget under a flood that a slow host cannot keep up
// with: N devices (default 2000; --devices N), a tenth of them sending 64 KiB
// frames 10 times a second, the rest quiet but for their keep-alives, and a
// data callback that takes 1 ms a frame. Once with a budget of 64 MiB, once
// with the default (each window begins once the last one's backlog is gone). For each: the host's
// resident memory at its peak over what it held before the window, the most the budget saw held,
// whether every device balances (received = delivered + dropped + waiting), whether the quiet
// devices lost anything, and the gaps between their keep-alives. 20 s window
// (--quick 8 s). The devices run in this process (their statistics are read
// here): the resident memory includes their frames, a few MiB.
//
// The floor: plain TCP connections to the same kind of devices, read by one
// thread that spends the same 1 ms on each frame it reads; it holds nothing
// but its sockets' buffers (the kernel's, not the process's).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/kit/BareHost.h"
#include "bench/kit/DeviceFarm.h"
#include "bench/kit/Kit.h"
#include "bench/kit/LibHost.h"
#include "gearlink.h"

using namespace bench;

namespace {

constexpr uint32_t kSize = 64 * 1024;
constexpr double kRate = 10;
constexpr int64_t kHandlerNs = kMs;
constexpr int kFarmDevices = 4000;

class Farms {
public:
    explicit Farms(int n) : n_(n) {
        for (int first = 0; first < n; first += kFarmDevices) {
            farms_.emplace_back(new DeviceFarm(std::min(kFarmDevices, n - first)));
            farms_.back()->Run();
        }
    }
    DeviceFarm& Of(int device) { return *farms_[static_cast<size_t>(device / kFarmDevices)]; }
    int Local(int device) const { return device % kFarmDevices; }
    uint16_t Port(int device) { return Of(device).Port(Local(device)); }
    int Devices() const { return n_; }

private:
    int n_;
    std::vector<std::unique_ptr<DeviceFarm>> farms_;
};

struct Figures {
    double peakMiB = 0;
    double heldMiB = 0;
    uint64_t sent = 0, delivered = 0, droppedMemory = 0, droppedBehind = 0;
    int unbalanced = 0;
    uint64_t quietLost = 0;
    double gapMinS = 0, gapMaxS = 0;
};

GearlinkBudget ReadBudget() {
    GearlinkBudget b{};
    b.size = sizeof b;
    GearlinkSetBudget(&b);
    return b;
}

void SetBudget(uint64_t bytes) {
    GearlinkBudget b{};
    b.size = sizeof b;
    b.set = 1;
    b.hostBytes = bytes;
    GearlinkSetBudget(&b);
}

Figures RunLib(Farms& farms, LibHost& lib, int flooding, int64_t window) {
    Figures f;
    const int n = farms.Devices();
    for (int i = 0; i < n; ++i) {
        farms.Of(i).ResetKeepAliveGaps(farms.Local(i));
    }
    // The library's counters run from the open on: the window's are what
    // they moved by.
    std::vector<GearlinkStats> before(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        GearlinkGetStats(i, &before[static_cast<size_t>(i)], sizeof(GearlinkStats));
    }
    const double resident = ResidentBytes();
    const int64_t start = NowNs(), until = start + window;
    lib.SetHandlerNs(kHandlerNs);
    const uint32_t count = static_cast<uint32_t>(kRate * static_cast<double>(window) / kSec);
    for (int i = 0; i < flooding; ++i) {
        farms.Of(i).Send(farms.Local(i), {count, kSize, kRate, until});
    }
    double peak = resident;
    int64_t held = 0;
    while (NowNs() < until) {
        peak = std::max(peak, ResidentBytes());
        held = std::max<int64_t>(held, static_cast<int64_t>(ReadBudget().heldBytes));
        SleepMs(20);
    }
    lib.SetHandlerNs(0);
    // What waits goes through at once; the next window starts from little.
    const int64_t drainUntil = NowNs() + 60 * kSec;
    while (ReadBudget().heldBytes > (4u << 20) && NowNs() < drainUntil) {
        SleepMs(50);
    }
    SleepMs(500);
    f.peakMiB = (peak - resident) / (1 << 20);
    f.heldMiB = static_cast<double>(held) / (1 << 20);
    int64_t minGap = 0, maxGap = 0;
    for (int i = 0; i < n; ++i) {
        GearlinkStats s{};
        if (!GearlinkGetStats(i, &s, sizeof s)) {
            ++f.unbalanced;
            continue;
        }
        const uint64_t out = s.framesDelivered + s.droppedBehindFrames + s.droppedNoCallbackFrames +
                             s.droppedMemoryFrames + s.waitingToHostFrames;
        f.unbalanced += s.framesReceived == out ? 0 : 1;
        const GearlinkStats& b = before[static_cast<size_t>(i)];
        if (i < flooding) {
            // The stream of this window (a device counts each stream anew).
            f.sent += farms.Of(i).Sent(farms.Local(i));
            f.droppedMemory += s.droppedMemoryFrames - b.droppedMemoryFrames;
            f.droppedBehind += s.droppedBehindFrames - b.droppedBehindFrames;
            f.delivered += s.framesDelivered - b.framesDelivered;
        } else {
            f.quietLost += s.droppedBehindFrames + s.droppedMemoryFrames;
            const KeepAlives k = farms.Of(i).KeepAlivesOf(farms.Local(i));
            if (k.minGapNs != 0) {
                minGap = minGap == 0 ? k.minGapNs : std::min(minGap, k.minGapNs);
            }
            maxGap = std::max(maxGap, k.maxGapNs);
        }
    }
    f.gapMinS = static_cast<double>(minGap) / kSec;
    f.gapMaxS = static_cast<double>(maxGap) / kSec;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const int n = o.devices.empty() ? 2000 : o.devices.front();
    const int flooding = std::max(1, n / 10);
    const int64_t window = o.quick ? 8 * kSec : 20 * kSec;

    Farms libFarms(n);
    DeviceFarm floorFarm(flooding);
    floorFarm.Run();
    LibHost lib(n);
    int opened = 0;
    for (int i = 0; i < n; ++i) {
        opened += OpenGearlink(i, "127.0.0.1", libFarms.Port(i)) ? 1 : 0;
    }
    if (opened < n || !lib.WaitConnected(n, NowNs() + 30 * kSec)) {
        std::fprintf(Report(), "budget: %d of %d devices opened, %d connected: not measured\n",
                     opened, n, lib.Connected());
        LibHost::Finish(10 * kSec);
    }
    SleepMs(6000); // every device past a keep-alive or two

    const GearlinkBudget dflt = ReadBudget();
    SetBudget(64ull << 20);
    const Figures small = RunLib(libFarms, lib, flooding, window);
    SetBudget(0);
    const Figures byDefault = RunLib(libFarms, lib, flooding, window);

    BareHost bare(flooding);
    for (int i = 0; i < flooding; ++i) {
        if (!bare.Connect(i, floorFarm.Port(i))) {
            std::fprintf(Report(), "budget: plain TCP connection %d failed\n", i);
            LibHost::Finish(10 * kSec);
        }
    }
    bare.SetHandlerNs(kHandlerNs);
    const double before = ResidentBytes();
    const int64_t until = NowNs() + window;
    const uint32_t count = static_cast<uint32_t>(kRate * static_cast<double>(window) / kSec);
    for (int i = 0; i < flooding; ++i) {
        floorFarm.Send(i, {count, kSize, kRate, until});
    }
    double peak = before;
    while (NowNs() < until) {
        peak = std::max(peak, ResidentBytes());
        SleepMs(20);
    }
    bare.SetHandlerNs(0);
    uint64_t floorSent = 0, floorRead = 0;
    for (int i = 0; i < flooding; ++i) {
        floorSent += floorFarm.Sent(i);
        floorRead += bare.Received(i).frames;
    }

    Table t(Format("Memory budget: %d devices, %d of them sending %u-byte frames %.0f times a "
                   "second, a data callback of 1 ms; %g s window (floor: plain TCP, one reader "
                   "spending 1 ms on each frame it reads)",
                   n, flooding, kSize, kRate, static_cast<double>(window) / kSec),
            {"host", "budget MiB", "peak RSS growth MiB", "held max MiB", "flood sent", "delivered",
             "dropped memory", "dropped behind", "devices unbalanced", "quiet lost",
             "keep-alive gaps s", "goal", "met"});
    auto row = [&](const char* host, double budgetMiB, const Figures& f) {
        t.Row({host, Format("%.0f", budgetMiB), Format("%.1f", f.peakMiB),
               Format("%.1f", f.heldMiB), Format("%llu", static_cast<unsigned long long>(f.sent)),
               Format("%llu", static_cast<unsigned long long>(f.delivered)),
               Format("%llu", static_cast<unsigned long long>(f.droppedMemory)),
               Format("%llu", static_cast<unsigned long long>(f.droppedBehind)),
               Format("%d", f.unbalanced),
               Format("%llu", static_cast<unsigned long long>(f.quietLost)),
               Format("%.2f-%.2f", f.gapMinS, f.gapMaxS),
               "held ≤ budget + 3 MiB, 0 unbalanced, quiet 0 lost, gaps 5±1 s",
               Met(f.heldMiB <= budgetMiB + 3 && f.unbalanced == 0 && f.quietLost == 0 &&
                   f.gapMinS >= 4 && f.gapMaxS <= 6)});
    };
    row("Gearlink, default budget", static_cast<double>(dflt.hostBytes) / (1 << 20), byDefault);
    row("Gearlink, 64 MiB", 64, small);
    t.Row({"plain TCP", "-", Format("%.1f", (peak - before) / (1 << 20)), "-",
           Format("%llu", static_cast<unsigned long long>(floorSent)),
           Format("%llu", static_cast<unsigned long long>(floorRead)), "-", "-", "-", "-", "-", "",
           ""});
    t.Print();
    LibHost::Finish(20 * kSec);
}
