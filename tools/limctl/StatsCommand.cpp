// limctl stats: one device opened for a while, then its counters printed
// once, as GearlinkGetStats gives them.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "gearlink.h"
#include "tools/common/Clock.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"
#include "tools/limctl/DeviceTarget.h"
#include "tools/limctl/StopSignal.h"

const char kStatsUsage[] =
    "usage: limctl stats ID ADDRESS PORT [--seconds S]\n"
    "Opens device ID (0..65535) at ADDRESS (dotted IPv4) and PORT through Gearlink,\n"
    "takes what it sends for S seconds (default 3; Ctrl-C ends sooner) and prints the\n"
    "library's counters of the device once: frames and bytes each way, what was\n"
    "dropped and why, what still waits, connections, resets and keep-alives, the\n"
    "connection attempts with the cause of the last failed one, and the library's\n"
    "memory budget for all devices with what they hold of it.\n"
    "Exit status: 0 done, 1 a library call failed, 2 bad arguments, 4 the device\n"
    "never connected.\n";

namespace {

void LIM_CALL OnData(int32_t, uint32_t, const uint8_t*, uint32_t, void*) {}
void LIM_CALL OnStatus(int32_t, int32_t, const char*, int32_t, void*) {}

void Row(const char* name, uint64_t frames, uint64_t bytes) {
    console::Plain("  %-28s %14" PRIu64 " %16" PRIu64, name, frames, bytes);
}

void PrintStats(const GearlinkStats& s) {
    console::Plain("  %-28s %14s %16s", "", "frames", "bytes");
    Row("received from the device", s.framesReceived, s.bytesReceived);
    Row("delivered to the host", s.framesDelivered, s.bytesDelivered);
    Row("dropped: host fell behind", s.droppedBehindFrames, s.droppedBehindBytes);
    Row("dropped: no data callback", s.droppedNoCallbackFrames, s.droppedNoCallbackBytes);
    Row("dropped: memory", s.droppedMemoryFrames, s.droppedMemoryBytes);
    Row("waiting for the host", s.waitingToHostFrames, s.waitingToHostBytes);
    Row("accepted by SendLIM", s.framesAccepted, s.bytesAccepted);
    Row("written to the socket", s.framesWritten, s.bytesWritten);
    Row("dropped: send bound", s.droppedSendBoundFrames, s.droppedSendBoundBytes);
    Row("dropped: link down", s.droppedLinkDownFrames, s.droppedLinkDownBytes);
    Row("dropped: cut or failed write", s.droppedCutFrames, s.droppedCutBytes);
    Row("dropped: type 11, never sent", s.droppedNotSentFrames, s.droppedNotSentBytes);
    Row("dropped: memory", s.droppedMemorySendFrames, s.droppedMemorySendBytes);
    Row("waiting for the device", s.waitingToDeviceFrames, s.waitingToDeviceBytes);
    console::Plain("  link %s, connections %" PRIu64 ", resets: silence %" PRIu64
                   ", failed write %" PRIu64 ", closed by the device %" PRIu64,
                   s.linkUp ? "up" : "down", s.connections, s.resetsSilence, s.resetsWriteFailed,
                   s.resetsClosedByDevice);
    if (console::HasFailureFields(s)) {
        if (s.connectFailures > 0) {
            console::Plain("  connection attempts %" PRIu64 ", failed %" PRIu64
                           ", the last failure: %s, at %s",
                           s.connectAttempts, s.connectFailures,
                           console::FailureCauseName(s.lastFailureCause),
                           limtool::TimeOfDayOf(s.lastFailureUnixMs).c_str());
        } else {
            console::Plain("  connection attempts %" PRIu64 ", none failed", s.connectAttempts);
        }
    }
    if (s.keepAliveReplies > 0) {
        console::Plain("  keep-alives sent %" PRIu64 ", replies %" PRIu64
                       ", last round trip %.3f ms",
                       s.keepAlivesSent, s.keepAliveReplies, s.keepAliveRoundTripUs / 1000.0);
    } else {
        console::Plain("  keep-alives sent %" PRIu64 ", no reply yet", s.keepAlivesSent);
    }
}

} // namespace

int RunStats(int argc, char** argv, int first) {
    using namespace limtool;
    std::vector<std::string> positional;
    double seconds = 3;
    OptionReader reader(argc, argv, first);
    while (!reader.Done()) {
        std::string name;
        std::string arg;
        if (!reader.Next(&name, &arg)) {
            positional.push_back(arg);
            continue;
        }
        if (name == "-h" || name == "--help") {
            console::Plain("%s", kStatsUsage);
            return kExitOk;
        }
        if (name != "--seconds") {
            console::Error("stats: unknown option %s", name.c_str());
            return kExitUsage;
        }
        std::string v;
        if (!reader.Value(&v)) {
            console::Error("stats: option %s needs a value", name.c_str());
            return kExitUsage;
        }
        if (!ParseDecimal(v, 86400 * 365.0, &seconds) || seconds <= 0) {
            console::Error("stats: --seconds: '%s' is not a number of seconds above 0", v.c_str());
            return kExitUsage;
        }
    }
    devicetarget::Target target;
    if (!devicetarget::Parse("stats", kStatsUsage, positional, &target)) {
        return kExitUsage;
    }
    if (GetGearlinkVersion() < GEARLINK_VERSION_STATS) {
        console::Error("stats: Gearlink %d has no counters (they came with %d)",
                       GetGearlinkVersion(), GEARLINK_VERSION_STATS);
        return kExitFailure;
    }
    stopsignal::Install();
    if (!GearlinkInit(nullptr, OnData, OnStatus)) {
        console::Error("stats: GearlinkInit failed");
        return kExitFailure;
    }
    if (!OpenGearlink(target.id, target.address, target.port)) {
        console::Error("stats: OpenGearlink(%d, %s, %d) failed", target.id, target.address,
                       target.port);
        GearlinkDestory();
        return kExitFailure;
    }
    const int64_t end = MonotonicMs() + static_cast<int64_t>(seconds * 1000);
    while (!stopsignal::Requested() && MonotonicMs() < end) {
        stopsignal::SleepUnlessStopped(20);
    }
    GearlinkStats s;
    const bool read = GearlinkGetStats(target.id, &s, sizeof s);
    GearlinkBudget budget{};
    budget.size = sizeof budget;
    const bool budgetRead =
        GetGearlinkVersion() >= GEARLINK_VERSION_BUDGET && GearlinkSetBudget(&budget);
    GearlinkDestory();
    if (!read) {
        console::Error("stats: GearlinkGetStats(%d) failed", target.id);
        return kExitFailure;
    }
    console::Plain("device %d at %s:%d, Gearlink %d, after %.1f s", target.id, target.address,
                   target.port, GetGearlinkVersion(), seconds);
    PrintStats(s);
    if (budgetRead) {
        console::Plain("  memory budget of the host %" PRIu64 " KiB, held by all devices %" PRIu64
                       " KiB",
                       budget.hostBytes / 1024, budget.heldBytes / 1024);
    }
    if (s.connections == 0) {
        if (console::HasFailureFields(s) && s.connectFailures > 0) {
            console::Error("stats: device %d never connected: %s", target.id,
                           console::FailureCauseName(s.lastFailureCause));
        } else {
            console::Error("stats: device %d never connected", target.id);
        }
        return kExitNotSeen;
    }
    return kExitOk;
}
