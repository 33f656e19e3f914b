// How much one device moves each way: frames of 80 bytes, 1 KiB and 64 KiB,
// beside a plain TCP connection through 127.0.0.1 doing the same.
//
// From the device the fake device writes as fast as its socket takes the
// bytes. Towards the device SendLIM only queues, so the host keeps at most
// kWindow frames ahead of what the device has counted, and the floor's host
// does the same with blocking writes. Two rows more send at a fixed rate in
// bursts every millisecond, to show whether anything is lost at that rate.
#include <cstdio>

#include "bench/kit/Rig.h"
#include "gearlink.h"

using namespace bench;

namespace {

constexpr uint32_t kWindow = 64;
constexpr uint32_t kUnbounded = 1u << 30;

struct Result {
    uint64_t sent = 0, received = 0;
    double framesPerSec = 0, mbPerSec = 0;
};

Result Measure(const Snapshot& before, const Snapshot& after, int64_t start, uint64_t sent) {
    Result r;
    r.sent = sent;
    r.received = after.frames - before.frames;
    double seconds = static_cast<double>(after.lastNs - start) / kSec;
    if (r.received > 0 && seconds > 0) {
        r.framesPerSec = static_cast<double>(r.received) / seconds;
        r.mbPerSec = static_cast<double>(after.bytes - before.bytes) / seconds / 1e6;
    }
    return r;
}

// The farm's device 0 sends to a host that counts into `host`.
Result FromDevice(DeviceFarm& farm, Tally& host, uint32_t size, double rate, int64_t phaseNs) {
    const Snapshot before = Take(host);
    const int64_t start = NowNs();
    uint32_t count = rate > 0 ? static_cast<uint32_t>(rate * phaseNs / kSec) : kUnbounded;
    farm.Send(0, {count, size, rate, start + phaseNs});
    while (farm.Sending(0) && NowNs() < start + phaseNs + kSec) {
        SleepMs(1);
    }
    const uint64_t sent = farm.Sent(0);
    Drain([&] { return host.frames - before.frames; }, sent, kSec / 2, NowNs() + 3 * kSec);
    return Measure(before, Take(host), start, sent);
}

// `send` hands frames to the host's side of a link to the farm's device 0.
template <class Send>
Result ToDevice(DeviceFarm& farm, uint32_t size, double rate, int64_t phaseNs, Send send) {
    const Tally& device = farm.Received(0);
    const Snapshot before = Take(device);
    std::vector<uint8_t> f = BenchFrame(size);
    auto one = [&](uint32_t i) {
        Stamp(f.data(), i, NowNs());
        send(f);
    };
    const int64_t start = NowNs();
    uint32_t sent = rate > 0 ? PacedSend(static_cast<uint32_t>(rate * phaseNs / kSec), rate,
                                         start + phaseNs, one)
                             : WindowedSend(
                                   kUnbounded, start + phaseNs, kWindow,
                                   [&] { return device.frames - before.frames; }, one);
    Drain([&] { return device.frames - before.frames; }, sent, kSec / 2, NowNs() + 3 * kSec);
    return Measure(before, Take(device), start, sent);
}

std::string SizeText(uint32_t size) {
    return size >= 1024 ? Format("%u KiB", size / 1024) : Format("%u B", size);
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const int64_t phase = o.quick ? kSec / 2 : kSec;

    Rig rig("throughput", 1, 5 * kSec);
    DeviceFarm& libFarm = rig.libFarm;
    DeviceFarm& floorFarm = rig.floorFarm;
    BareHost& bare = rig.bare;
    LibHost& lib = rig.lib;
    auto viaLib = [](const std::vector<uint8_t>& f) { SendLIM(0, f.data(), 0); };
    auto viaBare = [&](const std::vector<uint8_t>& f) { bare.Send(0, f.data(), f.size()); };

    Table t(Format("One device, %g s per row (floor: plain TCP socket pair, same frames)",
                   static_cast<double>(phase) / kSec),
            {"direction", "frame", "rate", "frames/s", "MB/s", "lost", "floor frames/s",
             "floor MB/s", "floor lost", "MB/s ratio", "goal", "met"});
    auto row = [&](const char* direction, uint32_t size, double rate, const Result& lib,
                   const Result& floor) {
        const uint64_t lost = lib.sent - lib.received;
        std::string goal, met;
        if (rate > 0) {
            goal = Format("%.0f/s, 0 lost", rate);
            met = Met(lost == 0 && lib.sent >= 0.99 * rate * phase / kSec);
        } else if (size == 80 && direction[0] == 'd') {
            goal = "≥ 200 000/s, 0 lost";
            met = Met(lost == 0 && lib.framesPerSec >= 200000);
        } else if (size == 65536) {
            goal = "≥ 50 % of floor";
            met = Met(lib.mbPerSec >= 0.5 * floor.mbPerSec);
        }
        t.Row({direction, SizeText(size), rate > 0 ? Format("%.0f/s", rate) : "full",
               Format("%.0f", lib.framesPerSec), Format("%.1f", lib.mbPerSec),
               Format("%llu", static_cast<unsigned long long>(lost)),
               Format("%.0f", floor.framesPerSec), Format("%.1f", floor.mbPerSec),
               Format("%llu", static_cast<unsigned long long>(floor.sent - floor.received)),
               Ratio(lib.mbPerSec, floor.mbPerSec), goal, met});
    };
    for (uint32_t size : {80u, 1024u, 65536u}) {
        Result l = FromDevice(libFarm, lib.Received(0), size, 0, phase);
        Result f = FromDevice(floorFarm, bare.Received(0), size, 0, phase);
        row("device → host", size, 0, l, f);
        l = ToDevice(libFarm, size, 0, phase, viaLib);
        f = ToDevice(floorFarm, size, 0, phase, viaBare);
        row("host → device", size, 0, l, f);
    }
    row("device → host", 80, 200000, FromDevice(libFarm, lib.Received(0), 80, 200000, phase),
        FromDevice(floorFarm, bare.Received(0), 80, 200000, phase));
    row("host → device", 80, 100000, ToDevice(libFarm, 80, 100000, phase, viaLib),
        ToDevice(floorFarm, 80, 100000, phase, viaBare));
    t.Print();
    LibHost::Finish(10 * kSec);
}
