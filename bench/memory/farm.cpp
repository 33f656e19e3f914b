// The devices of the memory benchmark, on the Linux side (bench/memory/run.sh
// runs a few of these, each below the machine's 20 000 open files). Writes
// the ports to PORT_FILE, one a line, and serves until standard input closes.
//
//   memory_farm flood N FLOODING PORT_FILE SETTLE_S WINDOW_S GO_FILE
//     N devices of the benchmark kit's farm. Once the host has made GO_FILE
//     (when all its devices are connected: a device may take an attempt
//     that the host has given up on first) and SETTLE_S have passed, the
//     first FLOODING send 64 KiB
//     frames 10 times a second for WINDOW_S; the others only answer
//     keep-alives. At the window's end it prints one line:
//       window_started sent flood_reconnected quiet quiet_min_gap_s
//       quiet_max_gap_s quiet_off quiet_reconnected
//     (quiet_off: quiet devices with a keep-alive gap outside 5 ± 1 s, or
//     fewer keep-alives than the window holds; reconnected: devices that
//     took a new connection in the window).
//
//   memory_farm big SILENT READING PORT_FILE
//     SILENT listeners that never accept nor read (the connection waits in
//     the kernel's backlog, so that what the host sends waits in the host),
//     then READING devices of the kit's farm. When standard input closes it
//     prints: frames_read min_frames_of_a_reader (benchmark frames the
//     reading devices took).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/kit/DeviceFarm.h"

using namespace bench;

namespace {

constexpr uint32_t kSize = 64 * 1024;
constexpr double kRate = 10;
constexpr int64_t kKeepAliveNs = 5 * kSec;
constexpr int64_t kSlackNs = kSec;

void WaitForClose() {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

int Flood(int n, int flooding, FILE* ports, int64_t settleNs, int64_t windowNs, const char* go) {
    DeviceFarm farm(n, 3);
    for (int i = 0; i < n; ++i) {
        std::fprintf(ports, "%d\n", farm.Port(i));
    }
    std::fclose(ports);
    farm.Run();
    // The host's word, or it gave up: it waits 120 s for its devices.
    const int64_t giveUp = NowNs() + 180 * kSec;
    while (!Exists(go) && NowNs() < giveUp) {
        SleepMs(50);
    }
    auto all = [&] {
        for (int i = 0; i < n; ++i) {
            if (farm.AcceptedNs(i) == 0) {
                return false;
            }
        }
        return true;
    };
    if (!all()) {
        std::printf("0 0 0 0 0 0 0 0\n");
        std::fflush(stdout);
        WaitForClose();
        return 0;
    }
    SleepMs(static_cast<int>(settleNs / kMs));
    std::vector<int64_t> accepted(static_cast<size_t>(n));
    std::vector<uint64_t> keepAlives(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        farm.ResetKeepAliveGaps(i);
        accepted[i] = farm.AcceptedNs(i);
        keepAlives[i] = farm.KeepAlivesOf(i).count;
    }
    const int64_t start = NowNs(), until = start + windowNs;
    const uint32_t count = static_cast<uint32_t>(kRate * static_cast<double>(windowNs) / kSec);
    for (int i = 0; i < flooding; ++i) {
        farm.Send(i, {count, kSize, kRate, until});
    }
    SleepUntilNs(until);
    uint64_t sent = 0;
    int floodReconnected = 0, quietOff = 0, quietReconnected = 0;
    int64_t minGap = INT64_MAX, maxGap = 0;
    // The window holds this many keep-alives at the least (one may fall on
    // either edge).
    const uint64_t least = static_cast<uint64_t>(windowNs / (kKeepAliveNs + kSlackNs)) - 1;
    for (int i = 0; i < n; ++i) {
        const bool again = farm.AcceptedNs(i) != accepted[i];
        if (i < flooding) {
            sent += farm.Sent(i);
            floodReconnected += again ? 1 : 0;
            continue;
        }
        quietReconnected += again ? 1 : 0;
        const KeepAlives k = farm.KeepAlivesOf(i);
        const bool off = k.minGapNs == 0 || k.minGapNs < kKeepAliveNs - kSlackNs ||
                         k.maxGapNs > kKeepAliveNs + kSlackNs || k.count - keepAlives[i] < least;
        quietOff += off ? 1 : 0;
        if (k.minGapNs != 0) {
            minGap = std::min(minGap, k.minGapNs);
        }
        maxGap = std::max(maxGap, k.maxGapNs);
    }
    const int quiet = n - flooding;
    std::printf("1 %llu %d %d %.2f %.2f %d %d\n", static_cast<unsigned long long>(sent),
                floodReconnected, quiet,
                minGap == INT64_MAX ? 0.0 : static_cast<double>(minGap) / kSec,
                static_cast<double>(maxGap) / kSec, quietOff, quietReconnected);
    std::fflush(stdout);
    WaitForClose();
    return 0;
}

int Big(int silent, int reading, FILE* ports) {
    std::vector<int> listeners;
    for (int i = 0; i < silent; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("memory farm: listener");
            return 1;
        }
        listeners.push_back(s);
        std::fprintf(ports, "%d\n", ntohs(a.sin_port));
    }
    DeviceFarm farm(reading, 2);
    for (int i = 0; i < reading; ++i) {
        std::fprintf(ports, "%d\n", farm.Port(i));
    }
    std::fclose(ports);
    farm.Run();
    WaitForClose();
    uint64_t frames = 0, least = UINT64_MAX;
    for (int i = 0; i < reading; ++i) {
        const uint64_t f = farm.Received(i).frames;
        frames += f;
        least = std::min(least, f);
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(reading == 0 ? 0 : least));
    std::fflush(stdout);
    for (int s : listeners) {
        close(s);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    RaiseFileLimit();
    if (argc == 8 && std::strcmp(argv[1], "flood") == 0) {
        FILE* ports = std::fopen(argv[4], "w");
        return ports == nullptr
                   ? 1
                   : Flood(std::atoi(argv[2]), std::atoi(argv[3]), ports,
                           std::atoll(argv[5]) * kSec, std::atoll(argv[6]) * kSec, argv[7]);
    }
    if (argc == 5 && std::strcmp(argv[1], "big") == 0) {
        FILE* ports = std::fopen(argv[4], "w");
        return ports == nullptr ? 1 : Big(std::atoi(argv[2]), std::atoi(argv[3]), ports);
    }
    std::fprintf(stderr,
                 "usage: memory_farm flood N FLOODING PORT_FILE SETTLE_S WINDOW_S GO_FILE\n"
                 "       memory_farm big SILENT READING PORT_FILE\n");
    return 2;
}
