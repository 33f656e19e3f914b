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
    "usage: limctl COMMAND [arguments]   (limctl COMMAND --help for more)\n"
    "  connect ID ADDRESS PORT   one device: notifications and frames, sends frames\n"
    "  watch DEVICE...           several devices in a live table\n"
    "  stats ID ADDRESS PORT     one device's counters: frames each way, drops by cause\n"
    "  discover                  the discovery request and what answers it\n"
    "  config --source A FILE    a 328-byte LDBCONFIG record to the group\n"
    "  version, --version        the package's and the libraries' versions\n"
    "Exit status: 0 done, 1 a library call failed, 2 bad arguments or input,\n"
    "4 what was asked for was not seen in time (no answer, or a device that never\n"
    "connected).\n";

} // namespace

int main(int argc, char** argv) {
    // The libraries print their trace lines through the same stdout; line
    // buffering keeps both in order when the output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return limtool::kExitUsage;
    }
    std::string command = argv[1];
    if (command == "connect") {
        return RunConnect(argc, argv, 2);
    }
    if (command == "watch") {
        return RunWatch(argc, argv, 2);
    }
    if (command == "stats") {
        return RunStats(argc, argv, 2);
    }
    if (command == "discover") {
        return RunDiscover(argc, argv, 2);
    }
    if (command == "config") {
        return RunConfig(argc, argv, 2);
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
