// limctl discover: the discovery request through Gearscout, and every frame
// that comes back on the group, as a table.
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gearscout.h"
#include "tools/common/Announcement.h"
#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"
#include "tools/limctl/StopSignal.h"

const char kDiscoverUsage[] =
    "usage: limctl discover [options]\n"
    "Opens Gearscout, sends the discovery request (type 100) to 237.1.1.200:2111 and\n"
    "lists the frames that come back on the group. Sends multicast: run it only on a\n"
    "network meant for it.\n"
    "  --seconds S    listen S seconds (default 3; with --watch: until Ctrl-C)\n"
    "  --watch        repeat the request every --interval and list frames as they come\n"
    "  --interval S   seconds between requests with --watch (default 2)\n"
    "Exit status 0 when at least one device answered, 4 when none did.\n";

namespace {

struct Heard {
    int64_t atMs;
    uint32_t type;
    limtool::Bytes frame;
};

// A busy or hostile group must not grow the tool without bound: beyond these
// counts frames are still counted, but no longer kept.
constexpr size_t kMaxKeptFrames = 10000;
constexpr size_t kMaxDevices = 10000;

struct DiscoverState {
    std::mutex lock;
    std::vector<Heard> heard; // kept for the table printed at the end
    size_t total = 0;
    size_t answers = 0;
    std::set<std::string> devices;
    int64_t startMs = 0;
    bool live = false;
};

// What a frame says about its sender: the callback carries no sender address,
// so only an announcement can name one.
void Describe(const limtool::Bytes& f, std::string* sender, std::string* says) {
    using limtool::FrameWord;
    uint32_t type = FrameWord(f.data(), 3);
    *sender = "-";
    if (type == GEARSCOUT_TYPE_DISCOVERY_REQUEST) {
        *says = "discovery request (ours heard back, or another host's)";
    } else if (type == GEARSCOUT_TYPE_CONFIGURATION) {
        *says = "configuration frame, record of " + std::to_string(f.size() - 40) + " bytes";
    } else if (type == limtool::kTypeAnnouncement) {
        limtool::Announcement a;
        if (!limtool::ParseAnnouncement(f.data(), f.size(), &a)) {
            *says = "malformed device announcement";
            return;
        }
        *sender = limtool::FormatIPv4(a.addressNet);
        *says = "device at " + *sender + ":" + std::to_string(a.port) + " (" +
                std::to_string(a.index + 1) + " of " + std::to_string(a.count) + ")";
    } else {
        *says = limtool::TypeName(type);
    }
}

std::string Row(const Heard& h, int64_t startMs) {
    std::string sender;
    std::string says;
    Describe(h.frame, &sender, &says);
    char line[256];
    std::snprintf(line, sizeof line, "%8.3f  %-15s  %6u  %6zu  %s", (h.atMs - startMs) / 1000.0,
                  sender.c_str(), h.type, h.frame.size(), says.c_str());
    return line;
}

const char kHeader[] = "  time s  sender           type  length  what it says";

void LIM_CALL OnFrame(uint32_t type, const uint8_t* frame, uint32_t length, void* user) {
    auto* s = static_cast<DiscoverState*>(user);
    Heard h{limtool::MonotonicMs(), type, limtool::Bytes(frame, frame + length)};
    std::string sender;
    std::string says;
    Describe(h.frame, &sender, &says);
    std::lock_guard<std::mutex> hold(s->lock);
    ++s->total;
    if (sender != "-") {
        ++s->answers;
        if (s->devices.size() < kMaxDevices) {
            s->devices.insert(says);
        }
    }
    if (s->live) {
        console::Plain("%s", Row(h, s->startMs).c_str());
    } else if (s->heard.size() < kMaxKeptFrames) {
        s->heard.push_back(std::move(h));
    }
}

} // namespace

int RunDiscover(int argc, char** argv, int first) {
    using namespace limtool;
    double seconds = 3;
    bool secondsGiven = false;
    bool watch = false;
    double interval = 2;
    limtool::OptionReader reader(argc, argv, first);
    while (!reader.Done()) {
        std::string name;
        std::string arg;
        if (!reader.Next(&name, &arg)) {
            console::Error("discover: unexpected argument '%s'", arg.c_str());
            return kExitUsage;
        }
        if (name == "-h" || name == "--help") {
            console::Plain("%s", kDiscoverUsage);
            return kExitOk;
        }
        if (name == "--watch") {
            watch = true;
            continue;
        }
        if (!IsOneOf(name, {"--seconds", "--interval"})) {
            console::Error("discover: unknown option %s", name.c_str());
            return kExitUsage;
        }
        std::string v;
        if (!reader.Value(&v)) {
            console::Error("discover: option %s needs a value", name.c_str());
            return kExitUsage;
        }
        double* target = name == "--seconds"    ? &seconds
                         : name == "--interval" ? &interval
                                                : nullptr;
        if (target == nullptr) {
            console::Error("discover: unknown option %s", name.c_str());
            return kExitUsage;
        }
        if (!ParseDecimal(v, 86400, target) || *target < 0.1) {
            console::Error("discover: %s: '%s' is not a number of seconds from 0.1", name.c_str(),
                           v.c_str());
            return kExitUsage;
        }
        secondsGiven = secondsGiven || name == "--seconds";
    }

    stopsignal::Install();
    DiscoverState state;
    state.startMs = MonotonicMs();
    state.live = watch;
    if (!OpenGearscout(&state, OnFrame)) {
        console::Error("discover: OpenGearscout failed");
        CloseGearscout();
        return kExitFailure;
    }
    // The receive socket joins the group in the worker's first steps; a
    // request sent before that would have its answers missed.
    stopsignal::SleepUnlessStopped(400);
    const int64_t end =
        (watch && !secondsGiven) ? INT64_MAX : MonotonicMs() + static_cast<int64_t>(seconds * 1000);
    const int64_t every = static_cast<int64_t>(interval * 1000);
    int64_t nextRequest = MonotonicMs();
    int requests = 0;
    if (watch) {
        console::Plain("%s", kHeader);
    }
    while (!stopsignal::Requested() && MonotonicMs() < end) {
        if (MonotonicMs() >= nextRequest && (watch || requests == 0)) {
            if (!BroadcastLim_Ext()) {
                console::Error("discover: BroadcastLim_Ext failed");
                CloseGearscout();
                return kExitFailure;
            }
            ++requests;
            if (watch) {
                console::Say("discovery request %d sent", requests);
            }
            nextRequest += every;
        }
        stopsignal::SleepUnlessStopped(20);
    }
    {
        std::lock_guard<std::mutex> hold(state.lock);
        state.live = false;
    }
    CloseGearscout();

    if (!watch) {
        console::Plain("%s", kHeader);
        for (const Heard& h : state.heard) {
            console::Plain("%s", Row(h, state.startMs).c_str());
        }
        if (state.total > state.heard.size()) {
            console::Plain("(%zu further frames not listed)", state.total - state.heard.size());
        }
    }
    console::Plain("%zu frame(s) heard after %d request(s); %zu distinct device(s) answered",
                   state.total, requests, state.devices.size());
    return state.answers > 0 ? kExitOk : kExitNotSeen;
}
