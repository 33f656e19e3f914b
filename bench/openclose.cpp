// What one OpenGearlink call costs, and CloseGearlink on an idle connected
// device; the floor opens (socket and connect) and closes a plain TCP
// connection through 127.0.0.1.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/kit/DeviceFarm.h"
#include "bench/kit/LibHost.h"
#include "gearlink.h"

using namespace bench;

namespace {

// Measures one call at a time, the plain TCP floor first and the library after it, each against
// its own farm. Time or LibHost::OpenAll fills ns with one duration per call, and main turns these
// lists into the table's medians and maxima.
struct Calls {
    std::vector<int64_t> ns;
    // Sorts a copy, so ns stays in call order. An even count takes the upper middle value: of 10
    // samples, index 5, the sixth smallest.
    double MedianMs() const {
        std::vector<int64_t> s = ns;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2] / 1e6;
    }
    double MaxMs() const { return ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end()) / 1e6; }
};

// The deadline is checked only before a call, so a call that has begun may run past it, and the
// result can hold fewer than count samples.
template <class Call>
Calls Time(int count, int64_t untilNs, Call call) {
    Calls c;
    for (int i = 0; i < count && NowNs() < untilNs; ++i) {
        int64_t start = NowNs();
        call(i);
        c.ns.push_back(NowNs() - start);
    }
    return c;
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const int count = o.quick ? 5 : 10;
    // Each of the four timed phases gets this budget afresh: at 20 s, up to 80 s in all, plus
    // overruns.
    const int64_t budget = o.quick ? 10 * kSec : 20 * kSec;

    DeviceFarm libFarm(count), floorFarm(count);
    libFarm.Run();
    floorFarm.Run();

    std::vector<int> sockets(static_cast<size_t>(count), -1);
    Calls floorOpen = Time(count, NowNs() + budget, [&](int i) {
        sockets[static_cast<size_t>(i)] = ConnectLoopback(floorFarm.Port(i));
    });
    SleepMs(1000);
    Calls floorClose =
        Time(count, NowNs() + budget, [&](int i) { close(sockets[static_cast<size_t>(i)]); });

    LibHost lib(count);
    Calls open;
    const int opened = lib.OpenAll(libFarm, 0, count, NowNs() + budget, &open.ns);
    const bool connected = lib.WaitConnected(opened, NowNs() + 10 * kSec);
    // Idle: past the connection's first steps, nothing but keep-alives.
    SleepMs(1000);
    // Bounded by opened, not count, so a device that was never opened adds no sample.
    Calls closing = Time(opened, NowNs() + budget, [](int i) { CloseGearlink(i); });

    Table t(
        "Opening and closing one device (ms; floor: socket + connect, and close, of a plain "
        "TCP connection)",
        {"call", "calls", "median", "max", "floor median", "floor max", "goal", "met"});
    t.Row({"OpenGearlink", Format("%zu", open.ns.size()), Format("%.3f", open.MedianMs()),
           Format("%.3f", open.MaxMs()), Format("%.3f", floorOpen.MedianMs()),
           Format("%.3f", floorOpen.MaxMs()), "", ""});
    // The goal is held against the slowest close: one of 60 ms misses it whatever the median. It
    // also needs every opened device connected, since otherwise some closes measured another case.
    t.Row({connected ? "CloseGearlink, idle connected device" : "CloseGearlink (not all connected)",
           Format("%zu", closing.ns.size()), Format("%.3f", closing.MedianMs()),
           Format("%.3f", closing.MaxMs()), Format("%.3f", floorClose.MedianMs()),
           Format("%.3f", floorClose.MaxMs()), "< 50 ms", Met(connected && closing.MaxMs() < 50)});
    t.Print();
    if (closing.ns.size() < open.ns.size()) {
        std::fprintf(Report(), "\n%zu of %zu closes done within %s\n", closing.ns.size(),
                     open.ns.size(), Cut(budget).c_str());
    }
    LibHost::Finish(10 * kSec);
}
