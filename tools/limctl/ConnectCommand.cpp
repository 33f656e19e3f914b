// limctl connect: one device through Gearlink, every notification and every
// frame printed as it comes.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gearlink.h"
#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"
#include "tools/limctl/DeviceTarget.h"
#include "tools/limctl/FrameSource.h"
#include "tools/limctl/LinkDiagnosis.h"
#include "tools/limctl/StopSignal.h"

const char kConnectUsage[] =
    "usage: limctl connect ID ADDRESS PORT [options]\n"
    "Opens device ID (0..65535) at ADDRESS (dotted IPv4) and PORT through Gearlink and\n"
    "prints every notification and every frame, time-stamped. Ends on Ctrl-C.\n"
    "  --send HEX          send this whole LIM frame once connected (repeatable)\n"
    "  --file FILE         send the frames in FILE (raw, or hex text) once connected\n"
    "  --make TYPE:SIZE    send a frame of this type and size once connected\n"
    "  --rate HZ           send the frames over and over, HZ a second, while connected\n"
    "  --count N           send at most N frames in all\n"
    "  --seconds S         end after S seconds (default: run until Ctrl-C)\n"
    "  --until-connects N  end once the device has connected N times (exit 4 if the\n"
    "                      time of --seconds runs out first)\n"
    "  --linger S          with --until-connects: go on S seconds once it is met\n"
    "  --hex-limit N       show at most N bytes of each frame (default 64, 0: all)\n"
    "  --no-frames         do not print frames, only notifications and a summary\n"
    "While the device has never connected, limctl tries a plain TCP connect of its\n"
    "own after each failed attempt and says why it fails: refused, no route to host,\n"
    "unreachable, or no answer within 1.5 s.\n"
    "Exit status: 0 done, 1 a library call failed, 2 bad arguments, 4 the device\n"
    "never connected (or fewer times than --until-connects asks) before the end.\n";

namespace {

struct ConnectState {
    std::atomic<bool> up{false};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> rxFrames{0};
    std::atomic<uint64_t> rxBytes{0};
    std::atomic<uint64_t> counts[6] = {}; // by code - 2000
    size_t hexLimit = 64;
    bool showFrames = true;
    std::unique_ptr<LinkDiagnosis> diagnosis; // set before GearlinkInit
};

void LIM_CALL OnData(int32_t deviceId, uint32_t type, const uint8_t* frame, uint32_t length,
                     void* user) {
    auto* s = static_cast<ConnectState*>(user);
    s->rxFrames.fetch_add(1, std::memory_order_relaxed);
    s->rxBytes.fetch_add(length, std::memory_order_relaxed);
    if (s->showFrames) {
        console::Say("device %d rx type %u len %u  %s", deviceId, type, length,
                     limtool::HexDump(frame, length, s->hexLimit).c_str());
    }
}

void LIM_CALL OnStatus(int32_t deviceId, int32_t code, const char* address, int32_t port,
                       void* user) {
    auto* s = static_cast<ConnectState*>(user);
    s->diagnosis->OnStatus(code);
    if (code >= 2001 && code <= 2005) {
        s->counts[code - 2000].fetch_add(1, std::memory_order_relaxed);
    }
    if (code == GEARLINK_CONNECTED) {
        s->up = true;
        s->connects.fetch_add(1, std::memory_order_relaxed);
    } else if (code == GEARLINK_CLOSING) {
        s->up = false;
    }
    char where[16] = {};
    std::memcpy(where, address, sizeof where - 1);
    console::Say("device %d %s (%d) %s:%d", deviceId, console::NotificationName(code), code, where,
                 port);
}

} // namespace

int RunConnect(int argc, char** argv, int first) {
    using namespace limtool;
    std::vector<std::string> positional;
    std::vector<Bytes> frames;
    double rate = 0;
    double seconds = 0;
    double linger = 0;
    uint64_t count = 0;
    uint64_t untilConnects = 0;
    ConnectState state;
    OptionReader reader(argc, argv, first);
    std::string error;
    while (!reader.Done()) {
        std::string name;
        std::string arg;
        if (!reader.Next(&name, &arg)) {
            positional.push_back(arg);
            continue;
        }
        if (name == "-h" || name == "--help") {
            console::Plain("%s", kConnectUsage);
            return kExitOk;
        }
        if (name == "--no-frames") {
            state.showFrames = false;
            continue;
        }
        if (!IsOneOf(name, {"--send", "--file", "--make", "--rate", "--seconds", "--count",
                            "--until-connects", "--linger", "--hex-limit"})) {
            console::Error("connect: unknown option %s", name.c_str());
            return kExitUsage;
        }
        std::string v;
        if (!reader.Value(&v)) {
            console::Error("connect: option %s needs a value", name.c_str());
            return kExitUsage;
        }
        uint64_t n = 0;
        if (name == "--send") {
            Bytes frame;
            if (!framesource::FromHex(v, &frame, &error)) {
                console::Error("connect: --send: not a whole LIM frame: %s", error.c_str());
                return kExitUsage;
            }
            frames.push_back(std::move(frame));
        } else if (name == "--file") {
            std::vector<Bytes> more;
            if (!framesource::FromFile(v, &more, &error)) {
                console::Error("connect: --file: %s", error.c_str());
                return kExitUsage;
            }
            frames.insert(frames.end(), more.begin(), more.end());
        } else if (name == "--make") {
            Bytes frame;
            if (!framesource::FromTypeAndSize(v, &frame, &error)) {
                console::Error("connect: --make: %s", error.c_str());
                return kExitUsage;
            }
            frames.push_back(std::move(frame));
        } else if (name == "--rate") {
            if (!ParseDecimal(v, 1000, &rate) || rate <= 0) {
                console::Error("connect: --rate: '%s' is not a rate above 0 and up to 1000",
                               v.c_str());
                return kExitUsage;
            }
        } else if (name == "--linger") {
            if (!ParseDecimal(v, 3600, &linger)) {
                console::Error("connect: --linger: '%s' is not a number of seconds", v.c_str());
                return kExitUsage;
            }
        } else if (name == "--seconds") {
            if (!ParseDecimal(v, 86400 * 365.0, &seconds) || seconds <= 0) {
                console::Error("connect: --seconds: '%s' is not a number of seconds above 0",
                               v.c_str());
                return kExitUsage;
            }
        } else if (name == "--count" || name == "--until-connects" || name == "--hex-limit") {
            if (!ParseUnsigned(v, 1000000000, &n) || (n == 0 && name != "--hex-limit")) {
                console::Error("connect: %s: '%s' is not a count", name.c_str(), v.c_str());
                return kExitUsage;
            }
            if (name == "--count") {
                count = n;
            } else if (name == "--until-connects") {
                untilConnects = n;
            } else {
                state.hexLimit = static_cast<size_t>(n);
            }
        } else {
            console::Error("connect: unknown option %s", name.c_str());
            return kExitUsage;
        }
    }
    devicetarget::Target target;
    if (!devicetarget::Parse("connect", kConnectUsage, positional, &target)) {
        return kExitUsage;
    }
    const uint32_t addressNet = target.addressNet;
    const int port = target.port;
    if (rate > 0 && frames.empty()) {
        console::Error("connect: --rate needs frames to send (--send, --file or --make)");
        return kExitUsage;
    }

    state.diagnosis = std::make_unique<LinkDiagnosis>(addressNet, static_cast<uint16_t>(port));
    stopsignal::Install();
    if (!GearlinkInit(&state, OnData, OnStatus)) {
        console::Error("connect: GearlinkInit failed");
        return kExitFailure;
    }
    const char* address = target.address;
    const int32_t deviceId = target.id;
    if (!OpenGearlink(deviceId, address, port)) {
        console::Error("connect: OpenGearlink(%d, %s, %d) failed", deviceId, address, port);
        GearlinkDestory();
        return kExitFailure;
    }
    console::Say("device %d opened at %s:%d (Gearlink %d)", deviceId, address, port,
                 GetGearlinkVersion());

    const int64_t start = MonotonicMs();
    int64_t end = seconds > 0 ? start + static_cast<int64_t>(seconds * 1000) : INT64_MAX;
    const int64_t period = rate > 0 ? std::max<int64_t>(1, static_cast<int64_t>(1000 / rate)) : 0;
    int64_t nextSend = start;
    size_t nextFrame = 0;
    uint64_t sent = 0;
    uint64_t txBytes = 0;
    bool onceDone = false;
    bool goalReached = false;
    std::string why;
    while (!stopsignal::Requested()) {
        int64_t now = MonotonicMs();
        if (now >= end) {
            break;
        }
        if (state.diagnosis->TakeNewReason(&why)) {
            console::Say("device %d does not connect: %s", deviceId, why.c_str());
        }
        if (untilConnects > 0 && !goalReached && state.connects >= untilConnects) {
            goalReached = true;
            if (linger <= 0) {
                break;
            }
            end = now + static_cast<int64_t>(linger * 1000);
        }
        bool budgetLeft = count == 0 || sent < count;
        bool due = rate > 0 ? now >= nextSend : !onceDone;
        if (!frames.empty() && state.up && budgetLeft && due) {
            const Bytes& f = frames[nextFrame];
            if (SendLIM(deviceId, f.data(), 0)) {
                ++sent;
                txBytes += f.size();
                if (state.showFrames) {
                    console::Say("device %d tx type %u len %zu  %s", deviceId,
                                 FrameWord(f.data(), 3), f.size(),
                                 HexDump(f.data(), f.size(), state.hexLimit).c_str());
                }
            }
            nextFrame = (nextFrame + 1) % frames.size();
            if (rate > 0) {
                nextSend = std::max(nextSend + period, now - period);
            } else if (nextFrame == 0) {
                onceDone = true;
            }
        }
        stopsignal::SleepUnlessStopped(rate > 0 ? std::min<int64_t>(20, period) : 20);
    }
    console::Say("closing device %d", deviceId);
    GearlinkDestory();
    if (state.diagnosis->TakeNewReason(&why)) {
        console::Say("device %d does not connect: %s", deviceId, why.c_str());
    }
    console::Say(
        "summary: connected %llu time(s), rx %llu frame(s) %llu bytes, tx %llu frame(s) "
        "%llu bytes, keep-alives answered %llu unanswered %llu, time-outs %llu, "
        "closings %llu",
        static_cast<unsigned long long>(state.connects.load()),
        static_cast<unsigned long long>(state.rxFrames.load()),
        static_cast<unsigned long long>(state.rxBytes.load()),
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(txBytes),
        static_cast<unsigned long long>(state.counts[4].load()),
        static_cast<unsigned long long>(state.counts[5].load()),
        static_cast<unsigned long long>(state.counts[2].load()),
        static_cast<unsigned long long>(state.counts[3].load()));
    if (untilConnects > 0 && !goalReached && !stopsignal::Requested()) {
        console::Error("connect: the device connected %llu of %llu times before the time ran out",
                       static_cast<unsigned long long>(state.connects.load()),
                       static_cast<unsigned long long>(untilConnects));
        return kExitNotSeen;
    }
    if (state.connects == 0) {
        std::string reason = state.diagnosis->Reason();
        console::Error("connect: device %d never connected%s%s", deviceId,
                       reason.empty() ? "" : ": ", reason.c_str());
        return kExitNotSeen;
    }
    return kExitOk;
}
