// limctl: a host tool for LIM devices, built on Gearlink and Gearscout as any
// host application is.
#include <cstdio>
#include <cstring>
#include <string>

#include "gearlink.h"
#include "gearscout.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"

namespace {

const char kUsage[] =
    "usage: limctl [--log-level LEVEL] COMMAND [arguments]   (limctl COMMAND --help for more)\n"
    "  connect ID ADDRESS PORT   one device: notifications and frames, sends frames\n"
    "  watch DEVICE...           several devices in a live table\n"
    "  stats ID ADDRESS PORT     one device's counters: frames each way, drops by cause\n"
    "  discover                  the discovery request and what answers it\n"
    "  config --source A FILE    a 328-byte LDBCONFIG record to the group\n"
    "  version, --version        the package's and the libraries' versions\n"
    "The libraries' log lines come on standard error, each with its level and its\n"
    "device: --log-level error, warning, info (the default) or debug (every failed\n"
    "connection attempt and its cause). LIMLINK_TRACE=off leaves them out.\n"
    "Exit status: 0 done, 1 a library call failed, 2 bad arguments or input,\n"
    "4 what was asked for was not seen in time (no answer, or a device that never\n"
    "connected).\n";

} // namespace

int main(int argc, char** argv) {
    // The libraries print their trace lines through the same stdout; line
    // buffering keeps both in order when the output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int first = 1;
    int32_t logLevel = LIM_LOG_INFO;
    if (argc > 2 && std::strcmp(argv[1], "--log-level") == 0) {
        if (!console::ParseLogLevel(argv[2], &logLevel)) {
            console::Error("--log-level: '%s' is not error, warning, info or debug", argv[2]);
            return limtool::kExitUsage;
        }
        first = 3;
    }
    if (argc <= first) {
        std::fputs(kUsage, stderr);
        return limtool::kExitUsage;
    }
    std::string command = argv[first];
    const int rest = first + 1;
    if (!console::InstallLibraryLog(logLevel)) {
        console::Error("the libraries refused the log callback");
        return limtool::kExitFailure;
    }
    if (command == "connect") {
        return RunConnect(argc, argv, rest);
    }
    if (command == "watch") {
        return RunWatch(argc, argv, rest);
    }
    if (command == "stats") {
        return RunStats(argc, argv, rest);
    }
    if (command == "discover") {
        return RunDiscover(argc, argv, rest);
    }
    if (command == "config") {
        return RunConfig(argc, argv, rest);
    }
    if (command == "version" || command == "--version") {
        std::printf("limctl (limlink) %s\nGearlink %d, Gearscout %d\n", LIM_PACKAGE_VERSION,
                    GetGearlinkVersion(), GetGearscoutVersion());
        return limtool::kExitOk;
    }
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return limtool::kExitOk;
    }
    console::Error("unknown command '%s'\n%s", command.c_str(), kUsage);
    return limtool::kExitUsage;
}
