// limsim: plays LIM devices on TCP ports for host development and tests.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/common/Clock.h"
#include "tools/common/ToolArgs.h"
#include "tools/limsim/DiscoveryResponder.h"
#include "tools/limsim/SimLog.h"
#include "tools/limsim/SimOptions.h"
#include "tools/limsim/TcpDevice.h"

namespace {

// A handler may portably write only a volatile sig_atomic_t, so the signal does no more than set
// this flag, and the loop in main tests it once per pass.
volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
    stopRequested = 1;
}

// The standard C handlers, which every platform's run-time has. A signal
// that lands in the wait ends it early; the wait is capped besides.
void InstallSignals() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

bool WritePortFile(const std::string& path, const std::vector<uint16_t>& ports) {
    // Written aside and renamed, so a script that waits for the file never
    // reads half of it.
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    for (uint16_t p : ports) {
        std::fprintf(f, "%u\n", p);
    }
    // fclose flushes the buffered text, so a write that fails late, as on a full disk, shows up
    // here. The rename then does not happen, and a file already at path keeps its content.
    bool ok = std::fclose(f) == 0;
    return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace

// Setup runs in order: options, signals, socket layer, devices, discovery, port file. One thread
// then repeats Prepare, poll and Service until a stop signal or the end time. A setup step that
// fails ends the program with a message on stderr.
int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    SimOptions options;
    bool help = false;
    bool version = false;
    std::string error;
    if (!ParseSimOptions(argc, argv, &options, &help, &version, &error)) {
        std::fprintf(stderr, "limsim: %s\n(limsim --help lists the options)\n", error.c_str());
        return limtool::kExitUsage;
    }
    if (help) {
        std::fputs(kSimUsage, stdout);
        return limtool::kExitOk;
    }
    if (version) {
        // The simulator plays devices and loads neither library.
        std::printf("limsim (limlink) %s\n", LIM_PACKAGE_VERSION);
        return limtool::kExitOk;
    }
    InstallSignals();
    uint16_t granted = 0;
    if (!plat::SocketLayerStart(2, 2, &granted)) {
        std::fprintf(stderr, "limsim: the socket layer does not start\n");
        return limtool::kExitFailure;
    }

    // Declared before the devices, which all share it by pointer, so it is destroyed after them.
    // The devices also keep a reference to options, which must stay in place as long.
    uint64_t dropsDone = 0;
    std::vector<std::unique_ptr<TcpDevice>> devices;
    std::vector<uint16_t> ports;
    for (int i = 0; i < options.devices; ++i) {
        auto device = std::make_unique<TcpDevice>(i, options, &dropsDone);
        // Port 0 is passed on unchanged, so each device gets a free port of its own. Otherwise
        // ports are consecutive: first port 40001 and three devices give 40001 to 40003.
        int port = options.firstPort == 0 ? 0 : options.firstPort + i;
        if (!device->Open(port, &error)) {
            std::fprintf(stderr, "limsim: device %d: %s\n", i, error.c_str());
            return limtool::kExitFailure;
        }
        // Read only after Open, because a device opened with port 0 has no number before it binds.
        // The order of ports follows the device index.
        ports.push_back(device->Port());
        devices.push_back(std::move(device));
    }

    std::unique_ptr<DiscoveryResponder> discovery;
    if (!options.discoveryLocal.empty()) {
        // A wildcard listener is reachable on the discovery address.
        uint32_t announced =
            options.addressNet != 0 ? options.addressNet : options.discoveryLocalNet;
        discovery = std::make_unique<DiscoveryResponder>(options, announced, ports);
        if (!discovery->Open(&error)) {
            std::fprintf(stderr, "limsim: discovery: %s\n", error.c_str());
            return limtool::kExitFailure;
        }
    }
    // Comes after every Open has succeeded, so a script that sees the file can rely on the port
    // numbers in it.
    if (!options.portFile.empty() && !WritePortFile(options.portFile, ports)) {
        std::fprintf(stderr, "limsim: cannot write %s: %s\n", options.portFile.c_str(),
                     std::strerror(errno));
        return limtool::kExitFailure;
    }
    std::string list;
    for (uint16_t p : ports) {
        list += (list.empty() ? "" : " ") + std::to_string(p);
    }
    simlog::Line("limsim ready: %d device(s) on %s, port(s) %s", options.devices,
                 options.address.c_str(), list.c_str());

    const int64_t start = limtool::MonotonicMs();
    // A duration of 2.5 gives start + 2500 ms; zero or less means no end time.
    const int64_t end = options.durationS > 0
                            ? start + static_cast<int64_t>(options.durationS * 1000.0)
                            : INT64_MAX;
    std::vector<plat::WaitSocket> fds;
    while (!stopRequested) {
        int64_t now = limtool::MonotonicMs();
        if (now >= end) {
            break;
        }
        // The cap only bounds how late a stop signal that raced the poll is seen.
        int64_t wakeAt = std::min(end, now + 500);
        // The list is rebuilt on each pass, since links come and go. Between Prepare and Service
        // it must not be reordered, because devices remember their entries by index.
        fds.clear();
        for (auto& d : devices) {
            d->Prepare(&fds, now, &wakeAt);
        }
        if (discovery) {
            discovery->Prepare(&fds);
        }
        // A timer already overdue makes the difference negative, which becomes a zero timeout. The
        // upper bound is 500, so the cast to int cannot overflow.
        int timeout = static_cast<int>(std::max<int64_t>(0, wakeAt - now));
        if (plat::PollSockets(fds.data(), fds.size(), timeout) < 0) {
            std::fprintf(stderr, "limsim: poll: %s\n",
                         plat::SocketErrorText(plat::LastSocketError()).c_str());
            return limtool::kExitFailure;
        }
        // The wait may have lasted up to the whole timeout; with the old time, timers that came
        // due meanwhile would still look early to Service.
        now = limtool::MonotonicMs();
        for (auto& d : devices) {
            d->Service(fds, now);
        }
        if (discovery) {
            discovery->Service(fds);
        }
    }
    simlog::Line("limsim stopping");
    return limtool::kExitOk;
}
