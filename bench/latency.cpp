// How long one frame takes: device → data callback and SendLIM → device,
// beside the same frames on a plain TCP connection through 127.0.0.1.
// Frames of 80 bytes go one every millisecond, then at random gaps of 0 to
// 2 ms (a thousand a second on average, the same gaps in every run), each
// stamped when it is written and timed when it arrives.
#include <cstdio>

#include "bench/kit/Rig.h"
#include "gearlink.h"

using namespace bench;

namespace {

constexpr uint32_t kSize = 80;
constexpr double kRate = 1000;

struct Path {
    LatencyLog::Summary lib, floor;
};

// Times `frames` frames from the farm's device 0 to a host that counts into
// `host`.
LatencyLog::Summary FromDevice(DeviceFarm& farm, Tally& host, uint32_t frames, bool random) {
    LatencyLog log(frames);
    host.latency = &log;
    const uint64_t before = host.frames;
    const int64_t until = NowNs() + static_cast<int64_t>(frames / kRate * kSec) + kSec;
    farm.Send(0, {frames, kSize, kRate, until, random});
    Drain([&] { return host.frames - before; }, frames, kSec, until + 2 * kSec);
    host.latency = nullptr;
    return log.Summarize();
}

// Times `frames` calls of `send` at the farm's device 0.
template <class Send>
LatencyLog::Summary ToDevice(DeviceFarm& farm, uint32_t frames, bool random, Send send) {
    LatencyLog log(frames);
    Tally& device = farm.Received(0);
    device.latency = &log;
    const uint64_t before = device.frames;
    std::vector<uint8_t> f = BenchFrame(kSize);
    const int64_t until = NowNs() + static_cast<int64_t>(frames / kRate * kSec) + kSec;
    auto one = [&](uint32_t i) {
        Stamp(f.data(), i, NowNs());
        send(f);
    };
    const uint32_t sent =
        random ? RandomGapSend(frames, kRate, until, one) : PacedSend(frames, kRate, until, one);
    Drain([&] { return device.frames - before; }, sent, kSec, until + 2 * kSec);
    device.latency = nullptr;
    return log.Summarize();
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const uint32_t frames = o.quick ? 1000 : 3000;

    Rig rig("latency", 1, 5 * kSec);
    DeviceFarm& libFarm = rig.libFarm;
    DeviceFarm& floorFarm = rig.floorFarm;
    BareHost& bare = rig.bare;
    LibHost& lib = rig.lib;

    auto up = [&](bool random) {
        return Path{FromDevice(libFarm, lib.Received(0), frames, random),
                    FromDevice(floorFarm, bare.Received(0), frames, random)};
    };
    auto down = [&](bool random) {
        return Path{ToDevice(libFarm, frames, random,
                             [](const std::vector<uint8_t>& f) { SendLIM(0, f.data(), 0); }),
                    ToDevice(floorFarm, frames, random, [&](const std::vector<uint8_t>& f) {
                        bare.Send(0, f.data(), f.size());
                    })};
    };
    const Path paced[] = {up(false), down(false)};
    const Path random[] = {up(true), down(true)};

    Table t(Format("Latency of one %u-byte frame, one every ms or at random gaps of 0-2 ms (µs; "
                   "floor: plain TCP socket pair)",
                   kSize),
            {"path", "frames", "p50", "p99", "max", "floor p50", "floor p99", "floor max",
             "p99 ratio", "goal", "met"});
    auto row = [&](const char* name, const Path& p, double most) {
        const uint32_t lost = frames - static_cast<uint32_t>(p.lib.count);
        t.Row({name, Format("%zu%s", p.lib.count, lost ? Format(" (%u lost)", lost).c_str() : ""),
               Format("%.0f", p.lib.p50Us), Format("%.0f", p.lib.p99Us),
               Format("%.0f", p.lib.maxUs), Format("%.0f", p.floor.p50Us),
               Format("%.0f", p.floor.p99Us), Format("%.0f", p.floor.maxUs),
               Ratio(p.lib.p99Us, p.floor.p99Us), Format("p99 ≤ %g×", most),
               Met(lost == 0 && p.lib.p99Us <= most * p.floor.p99Us)});
    };
    row("device → data callback", paced[0], 10);
    row("SendLIM → device", paced[1], 10);
    row("device → data callback, random gaps", random[0], 1.5);
    row("SendLIM → device, random gaps", random[1], 1.5);
    t.Print();
    LibHost::Finish(10 * kSec);
}
