// Many devices sending at once: each of 100 devices (--devices N) sends
// 1000 frames/s of 80 bytes to a data callback that returns at once, beside
// as many plain TCP connections through 127.0.0.1 read by one thread.
#include <cstdio>

#include "bench/kit/Rig.h"

using namespace bench;

namespace {

constexpr uint32_t kSize = 80;
constexpr double kRate = 1000;

struct Result {
    uint64_t sent = 0, received = 0;
    // Counts devices, not frames: one missing frame and a thousand both add 1.
    int devicesLosing = 0;
    double framesPerSec = 0;
};

// Runs one phase on either side of the comparison: `host` maps a device's index to the tally its
// frames are counted in, so the same code measures the library and the floor.
Result AllAtOnce(DeviceFarm& farm, int devices, const std::function<Tally&(int)>& host,
                 int64_t phaseNs) {
    // The tallies are not reset here, so every count below is the difference from this baseline.
    std::vector<Snapshot> before;
    for (int i = 0; i < devices; ++i) {
        before.push_back(Take(host(i)));
    }
    auto received = [&] {
        uint64_t n = 0;
        for (int i = 0; i < devices; ++i) {
            n += host(i).frames - before[static_cast<size_t>(i)].frames;
        }
        return n;
    };
    const int64_t start = NowNs();
    // Frames per device: 1000 frames/s over a 3 s phase gives 3000, with --quick 1000.
    const auto count = static_cast<uint32_t>(kRate * phaseNs / kSec);
    for (int i = 0; i < devices; ++i) {
        // All devices get the same end time, taken from one `start`, however long this loop takes.
        farm.Send(i, {count, kSize, kRate, start + phaseNs});
    }
    SleepUntilNs(start + phaseNs);
    Result r;
    for (int i = 0; i < devices; ++i) {
        r.sent += farm.Sent(i);
    }
    Drain(received, r.sent, kSec / 2, NowNs() + 3 * kSec);
    // Stays at `start` when no frame arrives, which leaves the rate at 0 instead of dividing by
    // zero.
    int64_t last = start;
    for (int i = 0; i < devices; ++i) {
        Snapshot s = Take(host(i));
        uint64_t got = s.frames - before[static_cast<size_t>(i)].frames;
        r.received += got;
        r.devicesLosing += got < farm.Sent(i);
        // The rate runs to the latest frame of any device, so time spent waiting in Drain after it
        // does not lower the figure.
        last = std::max(last, s.lastNs);
    }
    if (last > start) {
        // For example, 100 devices with 3000 frames each, the last one 3 s after the start, give
        // 300000 / 3 = 100000 frames/s.
        r.framesPerSec =
            static_cast<double>(r.received) / (static_cast<double>(last - start) / kSec);
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    // Only the first count of a --devices list is used.
    const int devices = o.devices.empty() ? 100 : o.devices[0];
    const int64_t phase = o.quick ? kSec : 3 * kSec;
    RaiseFileLimit();

    Rig rig("fanin", devices, 30 * kSec);

    Result l = AllAtOnce(
        rig.libFarm, devices, [&](int i) -> Tally& { return rig.lib.Received(i); }, phase);
    // Runs after the library's phase has drained, so the two loads do not compete.
    Result f = AllAtOnce(
        rig.floorFarm, devices, [&](int i) -> Tally& { return rig.bare.Received(i); }, phase);

    Table t(
        Format("%d devices × %.0f frames/s of %u bytes for %g s, to a %s (floor: %d "
               "plain TCP connections, one reader thread)",
               devices, kRate, kSize, static_cast<double>(phase) / kSec, CallbackName(), devices),
        {"host", "frames sent", "frames/s received", "lost", "devices losing", "ratio", "goal",
         "met"});
    // With `goal` false the goal and met cells stay empty: the floor is a reference, not judged.
    auto row = [&](const char* name, const Result& r, const std::string& ratio, bool goal) {
        uint64_t lost = r.sent - r.received;
        t.Row({name, Format("%llu", static_cast<unsigned long long>(r.sent)),
               Format("%.0f", r.framesPerSec),
               Format("%llu", static_cast<unsigned long long>(lost)), Format("%d", r.devicesLosing),
               ratio, goal ? "0 lost" : "", goal ? Met(lost == 0) : ""});
    };
    row("Gearlink", l, Ratio(l.framesPerSec, f.framesPerSec), true);
    row("plain TCP", f, "", false);
    t.Print();
    LibHost::Finish(10 * kSec);
}
