// The host of the memory benchmark, built for Linux and for Windows (run
// under wine): one process opens every device of the port file (all on
// 127.0.0.1) and prints one line of figures for bench/memory/run.sh.
//
//   memory_host --mode flood --ports FILE --flooding N --settle S --window S
//               --go FILE [--budget MiB] [--floor]
//     The first N devices flood (once all are connected it makes the file
//     GO, and the farm starts them SETTLE_S after), the rest are quiet; the data callback spends 1
//     ms on each frame. After the window the callback is quick again and what waits is let through.
//     The line:
//       opened connected_s budget_MiB base_MiB peak_MiB held_max_MiB
//       flood_received delivered dropped_memory dropped_behind unbalanced
//       waiting_end quiet_lost quiet_reset destroy_s
//     (private memory: base once all are connected, peak its most after;
//     unbalanced: devices where received != delivered + dropped + waiting;
//     quiet_lost: frames the quiet devices dropped; quiet_reset: quiet
//     devices that lost their link in the run.) With --floor it holds plain
//     sockets instead and one thread reads the flooding ones, spending 1 ms
//     on each frame: delivered is what it read.
//
//   memory_host --mode big --ports FILE --silent N --reading R [--rounds K]
//               [--pause S] [--floor]
//     Each round (one every S seconds at the most) sends one 64 MiB frame to
//     each of the N devices that read nothing, then a 64 KiB and a 64 MiB
//     one to each of the R that read, and waits until those are written.
//     The line (true/false: what SendLIM said):
//       opened connected_s budget_MiB base_MiB peak_MiB held_max_MiB
//       silent_true silent_false small_true small_false big_true big_false
//       silent_resets destroy_s
//     With --floor: plain sockets, a non-blocking write to the silent ones
//     and a whole one to the readers.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

#include <psapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "gearlink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBenchType = 1000;
constexpr uint32_t kFloodSize = 64 * 1024;
constexpr uint32_t kBigSize = 64u << 20;
constexpr auto kHandler = std::chrono::milliseconds(1);
constexpr double kMiB = 1024.0 * 1024.0;

std::unique_ptr<std::atomic<bool>[]> seen;
std::atomic<int> connected{0};
std::atomic<bool> slow{false};
int deviceCount = 0;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Spin(Clock::duration d) {
    for (const auto until = Clock::now() + d; Clock::now() < until;) {
    }
}

std::vector<uint8_t> Frame(uint32_t size) {
    std::vector<uint8_t> f(size);
    uint8_t* h = f.data();
    lim::SetWord(h, lim::kWordMagic, lim::kMagic);
    lim::SetWord(h, lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(h, lim::kWordType, kBenchType);
    lim::SetWord(h, lim::kWordTotalLength, size);
    // The check word as the library's header code makes it, which this
    // program, built on the public headers, does not link.
    uint32_t check = 0;
    for (int w = 0; w <= lim::kWordTotalLength; ++w) {
        check ^= w == lim::kWordRoute ? 0 : lim::GetWord(h, w);
    }
    lim::SetWord(h, lim::kWordCheck, check);
    return f;
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNone = INVALID_SOCKET;
void CloseIt(Socket s) {
    closesocket(s);
}
bool StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void NonBlocking(Socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
// The commit charge: what a Windows host sees as its private bytes (wine
// leaves PrivateUsage at 0; its PagefileUsage is the same figure).
double PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX pm;
    pm.cb = sizeof pm;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pm),
                         sizeof pm);
    return static_cast<double>(pm.PrivateUsage > pm.PagefileUsage ? pm.PrivateUsage
                                                                  : pm.PagefileUsage);
}
#else
using Socket = int;
constexpr Socket kNone = -1;
void CloseIt(Socket s) {
    close(s);
}
bool StartSockets() {
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    return true;
}
void NonBlocking(Socket s) {
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}
// The process's own anonymous memory in RAM: its heap and stacks, what the
// host pays for, without the shared libraries' pages.
double PrivateBytes() {
    FILE* f = std::fopen("/proc/self/status", "r");
    double kib = 0;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) {
            kib = std::atof(line + 8);
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return kib * 1024;
}
#endif

void LIM_CALL OnData(int32_t, uint32_t, const uint8_t*, uint32_t, void*) {
    if (slow.load(std::memory_order_relaxed)) {
        Spin(kHandler);
    }
}

void LIM_CALL OnStatus(int32_t id, int32_t code, const char*, int32_t, void*) {
    if (code == GEARLINK_CONNECTED && id >= 0 && id < deviceCount && !seen[id].exchange(true)) {
        connected.fetch_add(1);
    }
}

GearlinkBudget ReadBudget() {
    GearlinkBudget b{};
    b.size = sizeof b;
    GearlinkSetBudget(&b);
    return b;
}

// The most private memory and held bytes while it runs, every 50 ms.
class Sampler {
public:
    explicit Sampler(bool library) : library_(library), thread_([this] { Run(); }) {}
    ~Sampler() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    double PeakBytes() const { return peak_; }
    double HeldBytes() const { return held_; }

private:
    void Run() {
        while (!stop_) {
            peak_ = std::max(peak_.load(), PrivateBytes());
            if (library_) {
                held_ = std::max(held_.load(), static_cast<double>(ReadBudget().heldBytes));
            }
            SleepMs(50);
        }
    }
    bool library_;
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0}, held_{0};
    std::thread thread_;
};

struct Args {
    std::string mode;
    std::vector<int> ports;
    int flooding = 0, silent = 0, reading = 0, rounds = 3, pause = 0;
    int settle = 8, window = 60;
    double budgetMiB = -1;
    bool floor = false;
    std::string go;
};

// Tells the farm that every device is connected.
void Go(const Args& a) {
    if (FILE* f = std::fopen(a.go.c_str(), "w")) {
        std::fclose(f);
    }
}

std::vector<Socket> ConnectAll(const std::vector<int>& ports) {
    std::vector<Socket> all;
    for (int p : ports) {
        Socket s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(p));
        if (s == kNone) {
            break;
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            CloseIt(s);
            break;
        }
        all.push_back(s);
    }
    return all;
}

int FloodFloor(const Args& a) {
    StartSockets();
    const auto start = Clock::now();
    std::vector<Socket> all = ConnectAll(a.ports);
    const double connectedS = Since(start);
    const auto connectedAt = Clock::now();
    Go(a);
    const size_t flooding = std::min<size_t>(all.size(), static_cast<size_t>(a.flooding));
    for (size_t i = 0; i < flooding; ++i) {
        NonBlocking(all[i]);
    }
    SleepMs(2000);
    const double base = PrivateBytes();
    Sampler sampler(false);
    // The devices send frames of one size and nothing else: a frame is read
    // whole when its last byte is.
    std::vector<uint64_t> bytes(flooding, 0);
    std::vector<char> buffer(kFloodSize);
    uint64_t frames = 0;
    const auto until = connectedAt + std::chrono::seconds(a.settle + a.window + 2);
    while (Clock::now() < until) {
        bool any = false;
        for (size_t i = 0; i < flooding; ++i) {
            const uint64_t want = kFloodSize - bytes[i] % kFloodSize;
            const int got =
                static_cast<int>(recv(all[i], buffer.data(), static_cast<int>(want), 0));
            if (got <= 0) {
                continue;
            }
            any = true;
            bytes[i] += static_cast<uint64_t>(got);
            if (bytes[i] % kFloodSize == 0) {
                ++frames;
                Spin(kHandler);
            }
        }
        if (!any) {
            SleepMs(1);
        }
    }
    sampler.Stop();
    const auto closing = Clock::now();
    for (Socket s : all) {
        CloseIt(s);
    }
    std::printf("%zu %.3f - %.1f %.1f - - %llu - - - - - - %.3f\n", all.size(), connectedS,
                base / kMiB, sampler.PeakBytes() / kMiB, static_cast<unsigned long long>(frames),
                Since(closing));
    return 0;
}

bool OpenAll(const Args& a, int* opened, double* connectedS) {
    if (a.budgetMiB >= 0) {
        GearlinkBudget b{};
        b.size = sizeof b;
        b.set = 1;
        b.hostBytes = static_cast<uint64_t>(a.budgetMiB * kMiB);
        GearlinkSetBudget(&b);
    }
    StartSockets();
    if (!GearlinkInit(nullptr, OnData, OnStatus)) {
        std::fprintf(stderr, "memory_host: GearlinkInit failed\n");
        return false;
    }
    const auto start = Clock::now();
    *opened = 0;
    for (int i = 0; i < deviceCount && OpenGearlink(i, "127.0.0.1", a.ports[i]); ++i) {
        ++*opened;
    }
    while (connected.load() < *opened && Since(start) < 120) {
        SleepMs(10);
    }
    *connectedS = connected.load() >= *opened ? Since(start) : -1;
    return true;
}

int FloodLibrary(const Args& a) {
    int opened = 0;
    double connectedS = 0;
    if (!OpenAll(a, &opened, &connectedS)) {
        return 2;
    }
    const auto connectedAt = Clock::now();
    Go(a);
    SleepMs(2000);
    const double base = PrivateBytes();
    Sampler sampler(true);
    slow = true;
    std::this_thread::sleep_until(connectedAt + std::chrono::seconds(a.settle + a.window + 2));
    slow = false;
    // What waits goes through at once now.
    for (const auto drain = Clock::now(); Since(drain) < 60;) {
        uint64_t waiting = 0;
        for (int i = 0; i < opened; ++i) {
            GearlinkStats s{};
            if (GearlinkGetStats(i, &s, sizeof s)) {
                waiting += s.waitingToHostFrames;
            }
        }
        if (waiting == 0) {
            break;
        }
        SleepMs(100);
    }
    sampler.Stop();
    uint64_t received = 0, delivered = 0, droppedMemory = 0, droppedBehind = 0, waiting = 0;
    uint64_t quietLost = 0;
    int unbalanced = 0, quietReset = 0;
    for (int i = 0; i < opened; ++i) {
        GearlinkStats s{};
        if (!GearlinkGetStats(i, &s, sizeof s)) {
            ++unbalanced;
            continue;
        }
        const uint64_t dropped =
            s.droppedBehindFrames + s.droppedNoCallbackFrames + s.droppedMemoryFrames;
        unbalanced +=
            s.framesReceived != s.framesDelivered + dropped + s.waitingToHostFrames ? 1 : 0;
        waiting += s.waitingToHostFrames;
        if (i < a.flooding) {
            received += s.framesReceived;
            delivered += s.framesDelivered;
            droppedMemory += s.droppedMemoryFrames;
            droppedBehind += s.droppedBehindFrames;
        } else {
            quietLost += dropped;
            quietReset += s.connections != 1 || s.resetsSilence != 0 ? 1 : 0;
        }
    }
    const GearlinkBudget b = ReadBudget();
    const auto destroying = Clock::now();
    GearlinkDestory();
    std::printf("%d %.3f %.0f %.1f %.1f %.1f %llu %llu %llu %llu %d %llu %llu %d %.3f\n", opened,
                connectedS, static_cast<double>(b.hostBytes) / kMiB, base / kMiB,
                sampler.PeakBytes() / kMiB, sampler.HeldBytes() / kMiB,
                static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(droppedMemory),
                static_cast<unsigned long long>(droppedBehind), unbalanced,
                static_cast<unsigned long long>(waiting),
                static_cast<unsigned long long>(quietLost), quietReset, Since(destroying));
    return 0;
}

int BigFloor(const Args& a) {
    StartSockets();
    const auto start = Clock::now();
    std::vector<Socket> all = ConnectAll(a.ports);
    const double connectedS = Since(start);
    const double base = PrivateBytes();
    Sampler sampler(false);
    std::vector<uint8_t> frame = Frame(kBigSize);
    const size_t silent = std::min<size_t>(all.size(), static_cast<size_t>(a.silent));
    for (size_t i = 0; i < silent; ++i) {
        NonBlocking(all[i]);
    }
    uint64_t readingTrue = 0;
    for (int r = 0; r < a.rounds; ++r) {
        const auto round = Clock::now();
        for (size_t i = 0; i < silent; ++i) {
            (void)send(all[i], reinterpret_cast<const char*>(frame.data()),
                       static_cast<int>(frame.size()), 0);
        }
        for (size_t i = silent; i < all.size(); ++i) {
            size_t at = 0;
            while (at < frame.size()) {
                const int n =
                    static_cast<int>(send(all[i], reinterpret_cast<const char*>(frame.data()) + at,
                                          static_cast<int>(frame.size() - at), 0));
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
            readingTrue += at == frame.size() ? 1 : 0;
        }
        std::this_thread::sleep_until(round + std::chrono::seconds(a.pause));
    }
    SleepMs(1000);
    sampler.Stop();
    const auto closing = Clock::now();
    for (Socket s : all) {
        CloseIt(s);
    }
    std::printf("%zu %.3f - %.1f %.1f - - - - - %llu - - %.3f\n", all.size(), connectedS,
                base / kMiB, sampler.PeakBytes() / kMiB,
                static_cast<unsigned long long>(readingTrue), Since(closing));
    return 0;
}

int BigLibrary(const Args& a) {
    int opened = 0;
    double connectedS = 0;
    if (!OpenAll(a, &opened, &connectedS)) {
        return 2;
    }
    SleepMs(500);
    const double base = PrivateBytes();
    Sampler sampler(true);
    std::vector<uint8_t> big = Frame(kBigSize), small = Frame(kFloodSize);
    const int silent = std::min(opened, a.silent);
    uint64_t silentTrue = 0, silentFalse = 0, smallTrue = 0, smallFalse = 0, bigTrue = 0,
             bigFalse = 0;
    for (int r = 0; r < a.rounds; ++r) {
        const auto round = Clock::now();
        for (int i = 0; i < silent; ++i) {
            (SendLIM(i, big.data(), 0) ? silentTrue : silentFalse)++;
        }
        for (int i = silent; i < opened; ++i) {
            (SendLIM(i, small.data(), 0) ? smallTrue : smallFalse)++;
            (SendLIM(i, big.data(), 0) ? bigTrue : bigFalse)++;
        }
        // The readers take theirs before the next round.
        for (const auto wait = Clock::now(); Since(wait) < 60;) {
            uint64_t left = 0;
            for (int i = silent; i < opened; ++i) {
                GearlinkStats s{};
                GearlinkGetStats(i, &s, sizeof s);
                left += s.waitingToDeviceFrames;
            }
            if (left == 0) {
                break;
            }
            SleepMs(20);
        }
        std::this_thread::sleep_until(round + std::chrono::seconds(a.pause));
    }
    SleepMs(1000);
    sampler.Stop();
    uint64_t resets = 0;
    for (int i = 0; i < silent; ++i) {
        GearlinkStats s{};
        GearlinkGetStats(i, &s, sizeof s);
        resets += s.resetsSilence + s.resetsWriteFailed;
    }
    const GearlinkBudget b = ReadBudget();
    const auto destroying = Clock::now();
    GearlinkDestory();
    std::printf(
        "%d %.3f %.0f %.1f %.1f %.1f %llu %llu %llu %llu %llu %llu %llu %.3f\n", opened, connectedS,
        static_cast<double>(b.hostBytes) / kMiB, base / kMiB, sampler.PeakBytes() / kMiB,
        sampler.HeldBytes() / kMiB, static_cast<unsigned long long>(silentTrue),
        static_cast<unsigned long long>(silentFalse), static_cast<unsigned long long>(smallTrue),
        static_cast<unsigned long long>(smallFalse), static_cast<unsigned long long>(bigTrue),
        static_cast<unsigned long long>(bigFalse), static_cast<unsigned long long>(resets),
        Since(destroying));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    const char* portFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        auto is = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && more; };
        if (is("--mode")) {
            a.mode = argv[++i];
        } else if (is("--ports")) {
            portFile = argv[++i];
        } else if (is("--flooding")) {
            a.flooding = std::atoi(argv[++i]);
        } else if (is("--silent")) {
            a.silent = std::atoi(argv[++i]);
        } else if (is("--reading")) {
            a.reading = std::atoi(argv[++i]);
        } else if (is("--rounds")) {
            a.rounds = std::atoi(argv[++i]);
        } else if (is("--pause")) {
            a.pause = std::atoi(argv[++i]);
        } else if (is("--settle")) {
            a.settle = std::atoi(argv[++i]);
        } else if (is("--window")) {
            a.window = std::atoi(argv[++i]);
        } else if (is("--go")) {
            a.go = argv[++i];
        } else if (is("--budget")) {
            a.budgetMiB = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--floor") == 0) {
            a.floor = true;
        }
    }
    FILE* f = portFile != nullptr ? std::fopen(portFile, "r") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "memory_host: no port file\n");
        return 2;
    }
    for (int p = 0; std::fscanf(f, "%d", &p) == 1;) {
        a.ports.push_back(p);
    }
    std::fclose(f);
    deviceCount = static_cast<int>(a.ports.size());
    seen.reset(new std::atomic<bool>[a.ports.size()]);
    for (int i = 0; i < deviceCount; ++i) {
        seen[i] = false;
    }
    int rc = 2;
    if (a.mode == "flood") {
        rc = a.floor ? FloodFloor(a) : FloodLibrary(a);
    } else if (a.mode == "big") {
        rc = a.floor ? BigFloor(a) : BigLibrary(a);
    }
    std::fflush(stdout);
    return rc;
}
