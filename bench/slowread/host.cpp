// The host of the slow-reader benchmark, built for Linux and for Windows
// (run under wine): opens every device of the port file (all on 127.0.0.1;
// the first SLOW read slowly, the rest are idle), waits until all are
// connected and a silence check has passed, and then keeps KEEP frames of
// SIZE bytes waiting for each slow device, so that a slow device's socket
// always has a frame waiting for room; after SECONDS it destroys and prints
// one line:
//   opened connected_s destroy_s frames_written silence_resets reconnections
//   write_failed_resets
// (the last three of all devices, while the frames flowed)
//
// With --floor it does the same with plain sockets, as fast as the platform
// lets one thread write into room: on Linux a non-blocking write whenever
// epoll says there is room; on Windows KEEP overlapped sends per socket
// queued at all times, each sent again as it completes. Their send buffers
// are as large as the library's.
//
//   slowread_host --ports FILE --slow N [--seconds S] [--keep K] [--size B] [--floor]
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "gearlink.h"

namespace {

using Clock = std::chrono::steady_clock;

// As large as the library asks for its device links.
constexpr int kSendBuffer = 1024000;
constexpr uint32_t kBenchType = 1000;
constexpr double kSettleS = 7;

std::unique_ptr<std::atomic<bool>[]> seen;
std::atomic<int> connected{0};
int deviceCount = 0;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<uint8_t> Frame(uint32_t size) {
    std::vector<uint8_t> f(size < lim::kHeaderSize ? lim::kHeaderSize : size);
    for (size_t i = lim::kHeaderSize; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i);
    }
    uint8_t* h = f.data();
    lim::SetWord(h, lim::kWordMagic, lim::kMagic);
    lim::SetWord(h, lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(h, lim::kWordType, kBenchType);
    lim::SetWord(h, lim::kWordTotalLength, static_cast<uint32_t>(f.size()));
    uint32_t check = 0;
    for (int w = 0; w <= lim::kWordTotalLength; ++w) {
        check ^= w == lim::kWordRoute ? 0 : lim::GetWord(h, w);
    }
    lim::SetWord(h, lim::kWordCheck, check);
    return f;
}

void LIM_CALL OnData(int32_t, uint32_t, const uint8_t*, uint32_t, void*) {}

void LIM_CALL OnStatus(int32_t id, int32_t code, const char*, int32_t, void*) {
    if (code == GEARLINK_CONNECTED && id >= 0 && id < deviceCount && !seen[id].exchange(true)) {
        connected.fetch_add(1);
    }
}

struct Args {
    std::vector<int> ports;
    int slow = 0;
    int seconds = 20;
    int keep = 4;
    uint32_t size = 64 * 1024;
    bool floor = false;
};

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

struct Send {
    OVERLAPPED overlapped; // first: a completion's OVERLAPPED is the Send
    Socket socket;
};

bool Post(Send* s, std::vector<uint8_t>& frame) {
    std::memset(&s->overlapped, 0, sizeof s->overlapped);
    WSABUF b;
    b.buf = reinterpret_cast<char*>(frame.data());
    b.len = static_cast<ULONG>(frame.size());
    DWORD sent = 0;
    return WSASend(s->socket, &b, 1, &sent, 0, &s->overlapped, nullptr) == 0 ||
           WSAGetLastError() == WSA_IO_PENDING;
}

// KEEP overlapped sends per slow socket, each posted again as it completes.
uint64_t Pump(const std::vector<Socket>& slow, const Args& a, std::vector<uint8_t>& frame) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    std::vector<std::unique_ptr<Send>> sends;
    for (Socket s : slow) {
        CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 0, 0);
        for (int k = 0; k < a.keep; ++k) {
            sends.emplace_back(new Send{{}, s});
            Post(sends.back().get(), frame);
        }
    }
    uint64_t written = 0;
    const auto start = Clock::now();
    OVERLAPPED_ENTRY entries[256];
    while (Since(start) < a.seconds) {
        ULONG n = 0;
        if (!GetQueuedCompletionStatusEx(port, entries, 256, &n, 100, FALSE)) {
            continue;
        }
        for (ULONG i = 0; i < n; ++i) {
            Send* s = reinterpret_cast<Send*>(entries[i].lpOverlapped);
            if (entries[i].dwNumberOfBytesTransferred == frame.size()) {
                ++written;
            }
            Post(s, frame);
        }
    }
    for (Socket s : slow) {
        CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    }
    // The sends' memory stays until the sockets are closed: leaked on
    // purpose, the process ends right after.
    for (auto& s : sends) {
        s.release();
    }
    return written;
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

// A non-blocking write of the endless stream of frames whenever epoll says
// there is room.
uint64_t Pump(const std::vector<Socket>& slow, const Args& a, std::vector<uint8_t>& frame) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<size_t> at(slow.size(), 0);
    for (size_t i = 0; i < slow.size(); ++i) {
        epoll_event e{EPOLLOUT | EPOLLET, {}};
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, slow[i], &e);
    }
    uint64_t written = 0;
    const auto start = Clock::now();
    epoll_event events[256];
    while (Since(start) < a.seconds) {
        const int n = epoll_wait(ep, events, 256, 100);
        for (int k = 0; k < n; ++k) {
            const size_t i = events[k].data.u64;
            for (;;) {
                const ssize_t got = send(slow[i], frame.data() + at[i], frame.size() - at[i],
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (got <= 0) {
                    break;
                }
                at[i] += static_cast<size_t>(got);
                if (at[i] == frame.size()) {
                    at[i] = 0;
                    ++written;
                }
            }
        }
    }
    close(ep);
    return written;
}

#endif

int Floor(const Args& a) {
    if (!StartSockets()) {
        return 2;
    }
    std::vector<Socket> all;
    const auto start = Clock::now();
    for (int p : a.ports) {
        Socket s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(p));
        if (s == kNone) {
            break;
        }
        if (static_cast<int>(all.size()) < a.slow) {
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSendBuffer),
                       sizeof kSendBuffer);
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            CloseIt(s);
            break;
        }
        all.push_back(s);
    }
    const double connectedS = Since(start);
    std::vector<Socket> slow(all.begin(), all.begin() + std::min<size_t>(all.size(), a.slow));
    std::vector<uint8_t> frame = Frame(a.size);
    const uint64_t written = Pump(slow, a, frame);
    const auto closing = Clock::now();
    for (Socket s : all) {
        CloseIt(s);
    }
    std::printf("%zu %.3f %.3f %llu 0 0 0\n", all.size(), connectedS, Since(closing),
                static_cast<unsigned long long>(written));
    std::fflush(stdout);
    return 0;
}

int Library(const Args& a) {
    StartSockets();
    if (!GearlinkInit(nullptr, OnData, OnStatus)) {
        std::fprintf(stderr, "slowread_host: GearlinkInit failed\n");
        return 2;
    }
    const auto start = Clock::now();
    int opened = 0;
    for (int i = 0; i < deviceCount && OpenGearlink(i, "127.0.0.1", a.ports[i]); ++i) {
        ++opened;
    }
    while (connected.load() < opened && Since(start) < 120) {
        SleepMs(10);
    }
    const double connectedS = connected.load() >= opened ? Since(start) : -1;
    // Past the first silence check of the last link to connect, which a
    // link that connected late may meet before its first keep-alive was
    // answered: what follows is the steady state.
    while (Since(start) < connectedS + kSettleS) {
        SleepMs(100);
    }
    std::vector<uint8_t> frame = Frame(a.size);
    const int slow = std::min(a.slow, opened);
    std::vector<GearlinkStats> before(static_cast<size_t>(opened));
    for (int i = 0; i < opened; ++i) {
        before[i] = GearlinkStats{};
        GearlinkGetStats(i, &before[i], sizeof before[i]);
    }
    const auto feeding = Clock::now();
    while (Since(feeding) < a.seconds) {
        for (int i = 0; i < slow; ++i) {
            GearlinkStats s;
            if (!GearlinkGetStats(i, &s, sizeof s) || !s.linkUp) {
                continue;
            }
            for (uint64_t w = s.waitingToDeviceFrames; w < static_cast<uint64_t>(a.keep); ++w) {
                SendLIM(i, frame.data(), 0);
            }
        }
        SleepMs(5);
    }
    uint64_t written = 0, silence = 0, failed = 0, reconnections = 0;
    for (int i = 0; i < opened; ++i) {
        GearlinkStats s;
        if (GearlinkGetStats(i, &s, sizeof s)) {
            const GearlinkStats& b = before[i];
            written += i < slow ? s.framesWritten - b.framesWritten : 0;
            silence += s.resetsSilence - b.resetsSilence;
            failed += s.resetsWriteFailed - b.resetsWriteFailed;
            reconnections += s.connections - b.connections;
        }
    }
    const auto destroying = Clock::now();
    GearlinkDestory();
    const double destroyS = Since(destroying);
    std::printf("%d %.3f %.3f %llu %llu %llu %llu\n", opened, connectedS, destroyS,
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(silence),
                static_cast<unsigned long long>(reconnections),
                static_cast<unsigned long long>(failed));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    const char* portFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--ports") == 0 && more) {
            portFile = argv[++i];
        } else if (std::strcmp(argv[i], "--slow") == 0 && more) {
            a.slow = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && more) {
            a.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--keep") == 0 && more) {
            a.keep = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--size") == 0 && more) {
            a.size = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--floor") == 0) {
            a.floor = true;
        }
    }
    FILE* f = portFile != nullptr ? std::fopen(portFile, "r") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "slowread_host: no port file\n");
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
    return a.floor ? Floor(a) : Library(a);
}
