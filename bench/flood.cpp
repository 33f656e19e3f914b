// Floods, each measured over a window after a warm-up (10 s after 2 s;
// --quick 3 s after 1 s), beside plain TCP through 127.0.0.1 in the same run:
// - fan-in: 1, 10 and 100 devices (--devices N,N...) sending 80-byte frames
//   as fast as their sockets take them, to a data callback that only counts;
// - one host thread calling SendLIM as fast as it returns, to a device that
//   reads everything, alone and while that device floods the host;
// - ZeroMQ PUSH/PULL with the same frames, where libzmq was found.
//
// The devices are served by epoll threads of this process. The host's CPU is
// the process's less the CPU time of the devices' threads and of the floor's
// reader, each read from the thread's own clock; the floor's is its reader's.
// Frames are lost when the devices sent them (after a drain) and the host
// never counted them; a device's keep-alives are the ones it received.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "bench/kit/Rig.h"
#include "bench/kit/ZmqPushPull.h"
#include "gearlink.h"

using namespace bench;

namespace {

constexpr uint32_t kSize = 80;
constexpr uint32_t kUnbounded = 1u << 30;
constexpr int kFarmThreads = 4;
constexpr uint32_t kBatch = 64;

struct Phases {
    int64_t warm, window;
};

// Where the frames of device i are counted on one side of the comparison,
// and that side's CPU time so far.
struct HostSide {
    std::function<Tally&(int)> received;
    std::function<double()> cpu;
    std::function<uint64_t()> linkNotices; // 2002, 2003 and 2005 so far; null for the floor
};

struct FanIn {
    int devices = 0;
    uint64_t sent = 0, delivered = 0, notices = 0;
    double framesPerSec = 0, hostCpu = 0, deviceCpu = 0;
    double minDevice = 0, maxDevice = 0; // frames/s delivered in the window
    uint64_t minKeepAlives = 0, maxKeepAlives = 0;
    int64_t minGapNs = 0, maxGapNs = 0;
    uint64_t Lost() const { return sent - delivered; }
};

FanIn Flood(DeviceFarm& farm, int n, const HostSide& host, const Phases& p) {
    auto delivered = [&] {
        uint64_t s = 0;
        for (int i = 0; i < n; ++i) {
            s += host.received(i).frames;
        }
        return s;
    };
    FanIn r;
    r.devices = n;
    const uint64_t base = delivered();
    const uint64_t notices = host.linkNotices ? host.linkNotices() : 0;
    const int64_t start = NowNs();
    const int64_t until = start + p.warm + p.window;
    for (int i = 0; i < n; ++i) {
        farm.Send(i, {kUnbounded, kSize, 0, until});
    }
    SleepUntilNs(start + p.warm);

    std::vector<uint64_t> first(static_cast<size_t>(n)), keepAlives(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        first[static_cast<size_t>(i)] = host.received(i).frames;
        keepAlives[static_cast<size_t>(i)] = farm.KeepAlivesOf(i).count;
        farm.ResetKeepAliveGaps(i);
    }
    const double cpu = host.cpu(), deviceCpu = farm.CpuSeconds();
    const int64_t windowStart = NowNs();
    SleepUntilNs(until);
    const int64_t windowEnd = NowNs();
    const double seconds = static_cast<double>(windowEnd - windowStart) / kSec;
    r.hostCpu = 100 * (host.cpu() - cpu) / seconds;
    r.deviceCpu = 100 * (farm.CpuSeconds() - deviceCpu) / seconds;

    uint64_t inWindow = 0;
    r.minDevice = 1e300;
    r.minKeepAlives = UINT64_MAX;
    r.minGapNs = INT64_MAX;
    for (int i = 0; i < n; ++i) {
        const uint64_t got = host.received(i).frames - first[static_cast<size_t>(i)];
        inWindow += got;
        r.minDevice = std::min(r.minDevice, static_cast<double>(got) / seconds);
        r.maxDevice = std::max(r.maxDevice, static_cast<double>(got) / seconds);
        const KeepAlives k = farm.KeepAlivesOf(i);
        const uint64_t count = k.count - keepAlives[static_cast<size_t>(i)];
        r.minKeepAlives = std::min(r.minKeepAlives, count);
        r.maxKeepAlives = std::max(r.maxKeepAlives, count);
        // A device still waiting for its next keep-alive has waited this long.
        const int64_t waiting = windowEnd - std::max(k.lastNs, start);
        r.maxGapNs = std::max({r.maxGapNs, k.maxGapNs, waiting});
        if (k.minGapNs > 0) {
            r.minGapNs = std::min(r.minGapNs, k.minGapNs);
        }
    }
    if (r.minGapNs == INT64_MAX) {
        r.minGapNs = 0;
    }
    r.framesPerSec = static_cast<double>(inWindow) / seconds;

    for (int i = 0; i < n; ++i) {
        while (farm.Sending(i) && NowNs() < until + kSec) {
            SleepMs(1);
        }
        r.sent += farm.Sent(i);
    }
    Drain([&] { return delivered() - base; }, r.sent, kSec, NowNs() + 10 * kSec);
    r.delivered = delivered() - base;
    r.notices = host.linkNotices ? host.linkNotices() - notices : 0;
    return r;
}

struct Way {
    uint64_t sent = 0, received = 0, refused = 0;
    double framesPerSec = 0;
    uint64_t Lost() const { return sent - received; }
};
struct Traffic {
    Way up, down; // device → host, host → device
};

// The calling thread hands batches of frames to `send` as fast as it takes
// them (it says how many of the batch it took) at the farm's device 0, whose
// frames the host counts into `host`; with `flood` that device floods the
// host meanwhile.
Traffic BothWays(DeviceFarm& farm, Tally& host, bool flood, const Phases& p,
                 const std::function<uint32_t(const uint8_t*, uint32_t)>& send) {
    Tally& device = farm.Received(0);
    std::vector<uint8_t> batch;
    const std::vector<uint8_t> frame = BenchFrame(kSize);
    for (uint32_t i = 0; i < kBatch; ++i) {
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    const uint64_t upBase = host.frames, downBase = device.frames;
    const int64_t start = NowNs();
    const int64_t windowStart = start + p.warm, until = windowStart + p.window;
    if (flood) {
        farm.Send(0, {kUnbounded, kSize, 0, until});
    }
    Traffic t;
    uint64_t upFirst = 0, downFirst = 0;
    int64_t firstNs = 0, now = start;
    for (; now < until; now = NowNs()) {
        if (firstNs == 0 && now >= windowStart) {
            upFirst = host.frames;
            downFirst = device.frames;
            firstNs = now;
        }
        for (int k = 0; k < 4; ++k) {
            const uint32_t took = send(batch.data(), kBatch);
            t.down.sent += took;
            t.down.refused += kBatch - took;
        }
    }
    const double seconds = static_cast<double>(now - firstNs) / kSec;
    t.up.framesPerSec = static_cast<double>(host.frames - upFirst) / seconds;
    t.down.framesPerSec = static_cast<double>(device.frames - downFirst) / seconds;
    while (farm.Sending(0) && NowNs() < until + kSec) {
        SleepMs(1);
    }
    t.up.sent = flood ? farm.Sent(0) : 0;
    Drain([&] { return host.frames - upBase; }, t.up.sent, kSec, NowNs() + 10 * kSec);
    Drain([&] { return device.frames - downBase; }, t.down.sent, kSec, NowNs() + 10 * kSec);
    t.up.received = host.frames - upBase;
    t.down.received = device.frames - downBase;
    return t;
}

std::string Count(uint64_t n) {
    return Format("%llu", static_cast<unsigned long long>(n));
}

std::string Lost(uint64_t lost, uint64_t sent) {
    return lost == 0 ? "0" : Format("%s (%.1f %%)", Count(lost).c_str(), 100.0 * lost / sent);
}

std::string Seconds(int64_t ns) {
    return ns > 0 ? Format("%.2f", static_cast<double>(ns) / kSec) : "-";
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const std::vector<int> counts = o.devices.empty() ? std::vector<int>{1, 10, 100} : o.devices;
    const Phases p = o.quick ? Phases{kSec, 3 * kSec} : Phases{2 * kSec, 10 * kSec};
    const double window = static_cast<double>(p.window) / kSec;
    const double warm = static_cast<double>(p.warm) / kSec;
    RaiseFileLimit();

    // Before the devices exist, so that nothing else runs beside it.
    const ZmqFigures zmq = ZmqPushPull(kSize, p.warm, p.window);

    Rig rig("flood", *std::max_element(counts.begin(), counts.end()), 30 * kSec, kFarmThreads);
    const HostSide lib{[&](int i) -> Tally& { return rig.lib.Received(i); },
                       [&] {
                           return CpuSeconds() - rig.libFarm.CpuSeconds() -
                                  rig.floorFarm.CpuSeconds() - rig.bare.CpuSeconds();
                       },
                       [&] {
                           return rig.lib.Notifications(GEARLINK_RECEIVE_TIMEOUT) +
                                  rig.lib.Notifications(GEARLINK_CLOSING) +
                                  rig.lib.Notifications(GEARLINK_KEEPALIVE_UNANSWERED);
                       }};
    const HostSide floor{[&](int i) -> Tally& { return rig.bare.Received(i); },
                         [&] { return rig.bare.CpuSeconds(); }, nullptr};

    std::vector<std::pair<FanIn, FanIn>> fanIn;
    for (int n : counts) {
        FanIn l = Flood(rig.libFarm, n, lib, p);
        fanIn.emplace_back(l, Flood(rig.floorFarm, n, floor, p));
    }

    auto viaLib = [](const uint8_t* frames, uint32_t count) {
        uint32_t took = 0;
        for (uint32_t i = 0; i < count; ++i) {
            took += SendLIM(0, frames + i * kSize, 0);
        }
        return took;
    };
    auto viaBare = [&](const uint8_t* frames, uint32_t count) {
        rig.bare.Send(0, frames, count * kSize);
        return count;
    };
    const Traffic libAlone = BothWays(rig.libFarm, rig.lib.Received(0), false, p, viaLib);
    const Traffic floorAlone = BothWays(rig.floorFarm, rig.bare.Received(0), false, p, viaBare);
    const Traffic libBoth = BothWays(rig.libFarm, rig.lib.Received(0), true, p, viaLib);
    const Traffic floorBoth = BothWays(rig.floorFarm, rig.bare.Received(0), true, p, viaBare);

    Table t(Format("Devices flooding: %u-byte frames as fast as each socket takes them, to a %s "
                   "that only counts; %g s window after %g s warm-up; keep-alives ≈ %g "
                   "per device expected (floor: as many plain TCP connections, one reader thread)",
                   kSize, CallbackName(), window, warm, window / 5),
            {"host", "devices", "frames/s delivered", "ratio", "lost", "host CPU %",
             "devices' CPU %", "per device frames/s min / max", "keep-alives min / max",
             "keep-alive gap s min / max", "link notices", "goal", "met"});
    double one = 0;
    for (const auto& [l, f] : fanIn) {
        if (l.devices == 1) {
            one = l.framesPerSec;
        }
    }
    // Plain TCP sends no keep-alives and gives no notices: its cells stay empty.
    auto row = [&](const char* host, const FanIn& r, const std::string& ratio,
                   const std::string& goal, const std::string& met) {
        const bool lib = !goal.empty();
        t.Row({host, Format("%d", r.devices), Format("%.0f", r.framesPerSec), ratio,
               Lost(r.Lost(), r.sent), Format("%.0f", r.hostCpu), Format("%.0f", r.deviceCpu),
               Format("%.0f / %.0f", r.minDevice, r.maxDevice),
               lib ? Format("%llu / %llu", static_cast<unsigned long long>(r.minKeepAlives),
                            static_cast<unsigned long long>(r.maxKeepAlives))
                   : "",
               lib ? Seconds(r.minGapNs) + " / " + Seconds(r.maxGapNs) : "",
               lib ? Count(r.notices) : "", goal, met});
    };
    for (const auto& [l, f] : fanIn) {
        const bool keepAlivesOnTime =
            (l.minGapNs == 0 || l.minGapNs >= 4 * kSec) && l.maxGapNs <= 6 * kSec;
        std::string goal = "keep-alive every 5 ± 1 s";
        bool met = keepAlivesOnTime;
        if (l.devices == 1) {
            goal =
                (zmq.available ? "≥ 2.7 M/s and ≥ ZeroMQ, 0 lost, " : "≥ 2.7 M/s, 0 lost, ") + goal;
            met = met && l.Lost() == 0 && l.framesPerSec >= 2.7e6 &&
                  (!zmq.available || l.framesPerSec >= zmq.framesPerSec);
        } else {
            goal = "≥ 80 % of 1 device, CPU ≤ 400 %, min ≥ max / 2, " + goal;
            met = met && one > 0 && l.framesPerSec >= 0.8 * one && l.hostCpu <= 400 &&
                  l.minDevice >= l.maxDevice / 2;
        }
        row("Gearlink", l, Ratio(l.framesPerSec, f.framesPerSec), goal,
            one > 0 || l.devices == 1 ? Met(met) : "- (no 1-device row)");
        row("plain TCP", f, "", "", "");
    }
    if (zmq.available) {
        const double floorOne = fanIn[0].second.devices == 1 ? fanIn[0].second.framesPerSec : 0;
        t.Row({"ZeroMQ PUSH/PULL", "1", Format("%.0f", zmq.framesPerSec),
               Ratio(zmq.framesPerSec, floorOne), Lost(zmq.sent - zmq.received, zmq.sent)});
    }
    t.Print();
    if (!zmq.available) {
        std::fprintf(Report(), "\n(libzmq not found at build time: no ZeroMQ row)\n");
    }

    Table s(Format("One device, SendLIM from one host thread as fast as it returns, %u-byte "
                   "frames; %g s window after %g s warm-up (floor: plain TCP, blocking writes of "
                   "%u frames each)",
                   kSize, window, warm, kBatch),
            {"path", "frames/s", "lost", "SendLIM false", "floor frames/s", "floor lost", "ratio",
             "goal", "met"});
    auto way = [&](const char* path, const Way& l, const Way& f, const std::string& goal,
                   bool met) {
        s.Row({path, Format("%.0f", l.framesPerSec), Lost(l.Lost(), l.sent), Count(l.refused),
               Format("%.0f", f.framesPerSec), Lost(f.Lost(), f.sent),
               Ratio(l.framesPerSec, f.framesPerSec), goal, Met(met)});
    };
    way("SendLIM → device, alone", libAlone.down, floorAlone.down, "≥ 2 M/s, 0 lost",
        libAlone.down.framesPerSec >= 2e6 && libAlone.down.Lost() == 0);
    way("both ways: device → data callback", libBoth.up, floorBoth.up, "0 lost",
        libBoth.up.Lost() == 0);
    way("both ways: SendLIM → device", libBoth.down, floorBoth.down, "0 lost",
        libBoth.down.Lost() == 0);
    s.Print();
    LibHost::Finish(10 * kSec);
}
