// The 32-bit DLL as a data concentrator under wine: opens every device whose
// port the port file lists (one per line, all on 127.0.0.1), waits until all
// are connected, counts the links lost over a window of keep-alives, and
// destroys. With --floor it holds as many plain sockets from one thread
// instead. It prints one line of figures for bench/wine/run.sh:
//   opened connected_s lost threads private_MiB virtual_MiB destroy_s
//   lost_in_the_first_10_s
//
//   WineHost.exe --ports FILE [--seconds N] [--floor]
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gearlink.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<std::atomic<bool>[]> seen;
std::atomic<int> connected{0};
std::atomic<int> closings{0};
int deviceCount = 0;

void LIM_CALL OnData(int32_t, uint32_t, const uint8_t*, uint32_t, void*) {}

void LIM_CALL OnStatus(int32_t id, int32_t code, const char*, int32_t, void*) {
    if (code == GEARLINK_CLOSING) {
        closings.fetch_add(1);
    }
    if (code == GEARLINK_CONNECTED && id >= 0 && id < deviceCount && !seen[id].exchange(true)) {
        connected.fetch_add(1);
    }
}

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int Threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    int n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        n += e.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snap);
    return n;
}

void Memory(double* privateMiB, double* virtualMiB) {
    PROCESS_MEMORY_COUNTERS_EX pm;
    pm.cb = sizeof pm;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pm),
                         sizeof pm);
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    GlobalMemoryStatusEx(&ms);
    // Wine leaves PrivateUsage at 0; its commit charge is the same figure.
    const SIZE_T committed =
        pm.PrivateUsage > pm.PagefileUsage ? pm.PrivateUsage : pm.PagefileUsage;
    *privateMiB = static_cast<double>(committed) / (1 << 20);
    *virtualMiB = static_cast<double>(ms.ullTotalVirtual - ms.ullAvailVirtual) / (1 << 20);
}

} // namespace

int main(int argc, char** argv) {
    const char* portFile = nullptr;
    int seconds = 60;
    bool floor = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc) {
            portFile = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--floor") == 0) {
            floor = true;
        }
    }
    std::vector<int> ports;
    FILE* f = portFile != nullptr ? std::fopen(portFile, "r") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "WineHost: no port file\n");
        return 2;
    }
    for (int p = 0; std::fscanf(f, "%d", &p) == 1;) {
        ports.push_back(p);
    }
    std::fclose(f);
    deviceCount = static_cast<int>(ports.size());
    seen.reset(new std::atomic<bool>[ports.size()]);
    for (int i = 0; i < deviceCount; ++i) {
        seen[i] = false;
    }
    double privateMiB = 0;
    double virtualMiB = 0;
    const auto start = Clock::now();
    int opened = 0;
    double connectedS = -1;
    double destroyS = 0;
    int lost = 0;
    if (floor) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        std::vector<SOCKET> sockets;
        for (int p : ports) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<u_short>(p));
            if (s == INVALID_SOCKET ||
                connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                break;
            }
            sockets.push_back(s);
        }
        opened = static_cast<int>(sockets.size());
        connectedS = Since(start);
        Sleep(1000 * seconds);
        Memory(&privateMiB, &virtualMiB);
        const int threads = Threads();
        const auto closing = Clock::now();
        for (SOCKET s : sockets) {
            closesocket(s);
        }
        destroyS = Since(closing);
        std::printf("%d %.3f %d %d %.1f %.1f %.3f\n", opened, connectedS, 0, threads, privateMiB,
                    virtualMiB, destroyS);
        return 0;
    }
    if (!GearlinkInit(nullptr, OnData, OnStatus)) {
        std::fprintf(stderr, "WineHost: GearlinkInit failed\n");
        return 2;
    }
    for (int i = 0; i < deviceCount && OpenGearlink(i, "127.0.0.1", ports[i]); ++i) {
        ++opened;
    }
    while (connected.load() < opened && Since(start) < 60) {
        Sleep(10);
    }
    if (connected.load() >= opened) {
        connectedS = Since(start);
    }
    const int closingsBefore = closings.load();
    int lostEarly = 0;
    for (int s = 0; s < seconds; s += 5) {
        Sleep(1000 * (seconds - s < 5 ? seconds - s : 5));
        if (s + 5 == 10) {
            lostEarly = closings.load() - closingsBefore;
        }
    }
    lost = closings.load() - closingsBefore;
    Memory(&privateMiB, &virtualMiB);
    const int threads = Threads();
    const auto destroying = Clock::now();
    GearlinkDestory();
    destroyS = Since(destroying);
    std::printf("%d %.3f %d %d %.1f %.1f %.3f %d\n", opened, connectedS, lost, threads, privateMiB,
                virtualMiB, destroyS, lostEarly);
    std::fflush(stdout);
    return 0;
}
