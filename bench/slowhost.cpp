// A host that falls behind its devices: a data callback that takes 1 ms a
// frame, one device flooding with 80-byte frames as fast as its socket takes
// them, nine sending 10 frames/s, and halfway through the window a tenth
// quiet device opened. For each kind of device, the age of the frames as they
// reach the callback (the device stamps each frame when it writes it); for
// the new device, the time from its OpenGearlink to its 2001 at the status
// callback. 10 s window after a 4 s warm-up (--quick 3 s after 4 s).
//
// The floor: plain TCP connections read by one thread that spends the same
// 1 ms on each frame as each read brings them; its new device is connected
// when connect() returns.
#include <cstdio>

#include "bench/kit/Rig.h"
#include "gearlink.h"

using namespace bench;

namespace {

constexpr uint32_t kSize = 80;
constexpr int kQuiet = 9;
constexpr int kNew = kQuiet + 1; // the device opened during the window
constexpr double kQuietRate = 10;
constexpr int64_t kHandlerNs = kMs;
// What may wait for a slow host per device, as the host guide gives it: 256
// data frames in the device's queue and 32 that the dispatcher took out of
// it, after at most one window of 200 ms in which reads wait for room before
// the oldest data goes, once the host has been behind for the first 3 s
// (the warm-up covers them). A flooding device's frames should be no older
// than those callbacks and that window, and a little.
constexpr int64_t kHeldFrames = 256 + 32;
constexpr int64_t kHoldWindow = 200 * kMs;
constexpr int64_t kSlack = 50 * kMs;
constexpr size_t kSamples = 200000;

struct Phases {
    int64_t warm, window;
};

struct Kind {
    uint64_t sent = 0, delivered = 0;
    LatencyLog::Summary age{};
};

struct Slow {
    Kind flood, quiet;
    int64_t openNs = 0, acceptedNs = 0, noticedNs = 0, untilNs = 0;
};

// One side of the comparison: where each device's frames are counted, how
// long its handler takes per frame, how it connects device kNew and when it
// learnt that the device is connected (0: not yet).
struct HostSide {
    std::function<Tally&(int)> received;
    std::function<void(int64_t)> setHandlerNs;
    std::function<void()> open;
    std::function<int64_t()> noticedNs;
};

Slow Run(DeviceFarm& farm, const HostSide& host, const Phases& p) {
    LatencyLog floodAges(kSamples), quietAges(kSamples);
    std::vector<uint64_t> base;
    for (int i = 0; i <= kNew; ++i) {
        base.push_back(host.received(i).frames);
    }
    const auto quietCount = static_cast<uint32_t>(kQuietRate * (p.warm + p.window) / kSec);
    const int64_t start = NowNs();
    const int64_t windowStart = start + p.warm, until = windowStart + p.window;
    host.setHandlerNs(kHandlerNs);
    farm.Send(0, {1u << 30, kSize, 0, until});
    for (int i = 1; i <= kQuiet; ++i) {
        farm.Send(i, {quietCount, kSize, kQuietRate, until});
    }
    SleepUntilNs(windowStart);
    host.received(0).latency = &floodAges;
    for (int i = 1; i <= kNew; ++i) {
        host.received(i).latency = &quietAges;
    }

    SleepUntilNs(windowStart + p.window / 2);
    Slow s;
    s.untilNs = until;
    s.openNs = NowNs();
    host.open();
    while (farm.AcceptedNs(kNew) == 0 && NowNs() < until) {
        SleepMs(1);
    }
    s.acceptedNs = farm.AcceptedNs(kNew);
    if (s.acceptedNs != 0) {
        farm.Send(kNew, {quietCount, kSize, kQuietRate, until});
    }
    SleepUntilNs(until);
    s.noticedNs = host.noticedNs();
    for (int i = 0; i <= kNew; ++i) {
        host.received(i).latency = nullptr;
    }
    // What still waits goes through at once, so that the drain is short.
    host.setHandlerNs(0);

    for (int i = 0; i <= kNew; ++i) {
        while (farm.Sending(i) && NowNs() < until + kSec) {
            SleepMs(1);
        }
        (i == 0 ? s.flood : s.quiet).sent += farm.Sent(i);
    }
    auto delivered = [&] {
        uint64_t n = 0;
        for (int i = 0; i <= kNew; ++i) {
            n += host.received(i).frames - base[static_cast<size_t>(i)];
        }
        return n;
    };
    Drain(delivered, s.flood.sent + s.quiet.sent, kSec, NowNs() + 10 * kSec);
    for (int i = 0; i <= kNew; ++i) {
        (i == 0 ? s.flood : s.quiet).delivered +=
            host.received(i).frames - base[static_cast<size_t>(i)];
    }
    s.flood.age = floodAges.Summarize();
    s.quiet.age = quietAges.Summarize();
    return s;
}

std::string Ms(const LatencyLog::Summary& age, double us) {
    return age.count == 0 ? "-" : Format("%.1f", us / 1e3);
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const Phases p = o.quick ? Phases{4 * kSec, 3 * kSec} : Phases{4 * kSec, 10 * kSec};

    Rig rig("slowhost", kNew, 5 * kSec, 2, 1);
    int64_t bareConnectedNs = 0;
    const Slow lib = Run(rig.libFarm,
                         {[&](int i) -> Tally& { return rig.lib.Received(i); },
                          [&](int64_t ns) { rig.lib.SetHandlerNs(ns); },
                          [&] { OpenGearlink(kNew, "127.0.0.1", rig.libFarm.Port(kNew)); },
                          [&] { return rig.lib.ConnectedAtNs(kNew); }},
                         p);
    const Slow floor = Run(rig.floorFarm,
                           {[&](int i) -> Tally& { return rig.bare.Received(i); },
                            [&](int64_t ns) { rig.bare.SetHandlerNs(ns); },
                            [&] {
                                if (rig.bare.Connect(kNew, rig.floorFarm.Port(kNew))) {
                                    bareConnectedNs = NowNs();
                                }
                            },
                            [&] { return bareConnectedNs; }},
                           p);

    Table t(Format("A slow host: data callback of %.0f ms a frame; 1 device floods with %u-byte "
                   "frames, %d send %.0f frames/s, 1 more opened halfway; ages over %g s after "
                   "%g s warm-up (floor: plain TCP, one reader spending the same time on each "
                   "frame as it reads)",
                   static_cast<double>(kHandlerNs) / kMs, kSize, kQuiet, kQuietRate,
                   static_cast<double>(p.window) / kSec, static_cast<double>(p.warm) / kSec),
            {"host", "devices", "frames sent", "delivered", "delivered in the window", "age p50 ms",
             "age p99 ms", "age max ms", "goal", "met"});
    auto row = [&](const char* host, const char* devices, const Kind& k, const std::string& goal,
                   const std::string& met) {
        t.Row({host, devices, Format("%llu", static_cast<unsigned long long>(k.sent)),
               Format("%llu", static_cast<unsigned long long>(k.delivered)),
               Format("%zu", k.age.count), Ms(k.age, k.age.p50Us), Ms(k.age, k.age.p99Us),
               Ms(k.age, k.age.maxUs), goal, met});
    };
    const int64_t floodBound = kHeldFrames * kHandlerNs + kHoldWindow + kSlack;
    row("Gearlink", "flooding", lib.flood,
        Format("max ≤ %.0f ms (%lld frames held, 200 ms window)",
               static_cast<double>(floodBound) / kMs, static_cast<long long>(kHeldFrames)),
        Met(lib.flood.age.count > 0 && lib.flood.age.maxUs * 1e3 <= floodBound));
    row("Gearlink", "quiet", lib.quiet, "p99 ≤ 50 ms, 0 lost",
        Met(lib.quiet.age.count > 0 && lib.quiet.age.p99Us <= 50e3 &&
            lib.quiet.delivered == lib.quiet.sent));
    row("plain TCP", "flooding", floor.flood, "", "");
    row("plain TCP", "quiet", floor.quiet, "", "");
    t.Print();

    Table c("The device opened halfway through (ms; floor: socket() to connect() returned)",
            {"host", "call to 2001 at the callback", "device's accept to 2001", "goal", "met"});
    auto ms = [](int64_t from, int64_t to, int64_t until) {
        if (from == 0) {
            return std::string("-");
        }
        return to == 0 || to > until
                   ? "> " + Format("%.0f", static_cast<double>(until - from) / kMs)
                   : Format("%.1f", static_cast<double>(to - from) / kMs);
    };
    c.Row({"Gearlink", ms(lib.openNs, lib.noticedNs, lib.untilNs),
           ms(lib.acceptedNs, lib.noticedNs, lib.untilNs), "call to 2001 ≤ 50 ms",
           Met(lib.noticedNs != 0 && lib.noticedNs - lib.openNs <= 50 * kMs)});
    c.Row({"plain TCP", ms(floor.openNs, floor.noticedNs, floor.untilNs), "", "", ""});
    c.Print();
    LibHost::Finish(10 * kSec);
}
