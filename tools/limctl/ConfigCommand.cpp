// limctl config: one LDBCONFIG record to the group through Gearscout, sent
// from a local address the user names.
#include <atomic>
#include <cstring>
#include <string>

#include "gearscout.h"
#include "platform/platform.h"
#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"
#include "tools/limctl/FrameSource.h"
#include "tools/limctl/StopSignal.h"

const char kConfigUsage[] =
    "usage: limctl config --source ADDRESS FILE [--wait S]\n"
    "Sends the 328-byte LDBCONFIG record in FILE to 237.1.1.200:2111 through Gearscout,\n"
    "as a 368-byte configuration frame (type 116) from the local address ADDRESS.\n"
    "Sends multicast: run it only on a network meant for it.\n"
    "  --wait S   wait up to S seconds to hear the frame back on the group (default 1)\n";

namespace {

struct ConfigState {
    limtool::Bytes expected;
    std::atomic<bool> seen{false};
};

void LIM_CALL OnFrame(uint32_t type, const uint8_t* frame, uint32_t length, void* user) {
    auto* s = static_cast<ConfigState*>(user);
    if (type == GEARSCOUT_TYPE_CONFIGURATION && length == s->expected.size() &&
        std::memcmp(frame + LIM_HEADER_SIZE, s->expected.data() + LIM_HEADER_SIZE,
                    GEARSCOUT_LDBCONFIG_SIZE) == 0) {
        s->seen = true;
    }
}

// The library binds the sending socket to the source address and drops the
// frame silently when it cannot; say so before rather than after, by trying
// the same bind.
bool IsLocalAddress(uint32_t net) {
    uint16_t granted = 0;
    if (!plat::SocketLayerStart(2, 2, &granted)) {
        return true; // cannot tell: let the library try
    }
    plat::SocketHandle s = plat::UdpSocket(false);
    bool local = s == plat::kNoSocket || plat::Bind(s, net, 0);
    plat::ShutdownAndClose(s);
    plat::SocketLayerCleanup();
    return local;
}

} // namespace

int RunConfig(int argc, char** argv, int first) {
    using namespace limtool;
    std::string source;
    std::string path;
    double wait = 1;
    OptionReader reader(argc, argv, first);
    while (!reader.Done()) {
        std::string name;
        std::string arg;
        if (!reader.Next(&name, &arg)) {
            if (!path.empty()) {
                console::Error("config: one record file only ('%s' is one too many)", arg.c_str());
                return kExitUsage;
            }
            path = arg;
            continue;
        }
        if (name == "-h" || name == "--help") {
            console::Plain("%s", kConfigUsage);
            return kExitOk;
        }
        if (!IsOneOf(name, {"--source", "--wait"})) {
            console::Error("config: unknown option %s", name.c_str());
            return kExitUsage;
        }
        std::string v;
        if (!reader.Value(&v)) {
            console::Error("config: option %s needs a value", name.c_str());
            return kExitUsage;
        }
        if (name == "--source") {
            source = v;
        } else if (name == "--wait") {
            if (!ParseDecimal(v, 60, &wait)) {
                console::Error("config: --wait: '%s' is not a number of seconds up to 60",
                               v.c_str());
                return kExitUsage;
            }
        } else {
            console::Error("config: unknown option %s", name.c_str());
            return kExitUsage;
        }
    }
    uint32_t sourceNet = 0;
    if (source.empty() || path.empty()) {
        console::Error("config: needs --source ADDRESS and a record FILE\n%s", kConfigUsage);
        return kExitUsage;
    }
    if (!ParseDottedIPv4(source, &sourceNet)) {
        console::Error("config: --source: '%s' is not a dotted IPv4 address", source.c_str());
        return kExitUsage;
    }
    source = FormatIPv4(sourceNet);
    // The wildcard binds anywhere, yet the library sends nothing from it.
    if (sourceNet == 0) {
        console::Error(
            "config: --source: 0.0.0.0 is no one interface; give the address of the "
            "interface to send from");
        return kExitUsage;
    }
    if (!IsLocalAddress(sourceNet)) {
        console::Error("config: --source: %s is not an address of this machine", source.c_str());
        return kExitUsage;
    }
    Bytes record;
    std::string error;
    if (!framesource::ReadFile(path, GEARSCOUT_LDBCONFIG_SIZE, &record, &error) ||
        record.size() != GEARSCOUT_LDBCONFIG_SIZE) {
        if (error.empty() || record.size() > 0) {
            error = path + " holds " + std::to_string(record.size()) + " bytes";
        }
        console::Error("config: %s; an LDBCONFIG record is exactly %d bytes", error.c_str(),
                       GEARSCOUT_LDBCONFIG_SIZE);
        return kExitUsage;
    }

    ConfigState state;
    state.expected.assign(GEARSCOUT_CONFIGURATION_FRAME_SIZE, 0);
    std::memcpy(state.expected.data() + LIM_HEADER_SIZE, record.data(), record.size());
    stopsignal::Install();
    if (!OpenGearscout(&state, OnFrame)) {
        console::Error("config: OpenGearscout failed");
        CloseGearscout();
        return kExitFailure;
    }
    // The library reads exactly 32 bytes of source address text.
    char sourceText[GEARSCOUT_SOURCE_ADDRESS_SIZE] = {};
    std::strncpy(sourceText, source.c_str(), sizeof sourceText - 1);
    if (!BroadcastLim_SetLDBCONFIG(record.data(), sourceText)) {
        console::Error("config: BroadcastLim_SetLDBCONFIG failed");
        CloseGearscout();
        return kExitFailure;
    }
    console::Say("configuration frame (type 116, %d bytes) queued, to leave from %s",
                 GEARSCOUT_CONFIGURATION_FRAME_SIZE, source.c_str());
    // The frame leaves in the worker's next step, about 100 ms on; give it
    // that even when no wait was asked for.
    const int64_t end = MonotonicMs() + std::max<int64_t>(300, static_cast<int64_t>(wait * 1000));
    while (!state.seen && !stopsignal::Requested() && MonotonicMs() < end) {
        stopsignal::SleepUnlessStopped(20);
    }
    bool seen = state.seen;
    CloseGearscout();
    if (seen) {
        console::Say("sent: heard back on the group");
    } else {
        console::Say("sent, as far as the library tells; not heard back on the group within %.1f s",
                     wait);
    }
    return kExitOk;
}
