// The C side of the Python host benchmark (bench/python_host.py): one host of
// limsim --flood measured the way the Python rows are, so that the two sit
// in one table.
//
//   hostrate_bench tcp|lib|send PORT[,PORT...] WARM_S WINDOW_S
//
// tcp: a plain TCP connection to each port, all read by one thread in turn
// (the floor); lib: Gearlink with a device at each port and a data callback
// that only counts; send: SendLIM of 80-byte frames to the first port's
// device as fast as it returns. Prints one line, "frames_per_s=F lost=N
// cpu=C": frames a second in the window (all devices together), the frames
// missing from limsim's numbering in the window, and the process's CPU
// seconds per second of the window.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bench/kit/Kit.h"
#include "core/LimFrame.h"
#include "gearlink.h"

using namespace bench;

namespace {

constexpr int kMaxDevices = 64;

// Of each device, the last frame's number (high half) and the frames counted
// (low half), in one word, so that the window's edges read a pair that
// belongs together. Each has its own cache line: one thread writes each.
struct alignas(64) Seen {
    std::atomic<uint64_t> word{0};
};
Seen seen[kMaxDevices];
std::atomic<int> up{0};

void Count(int device, const uint8_t* frame) {
    std::atomic<uint64_t>& word = seen[device].word;
    uint64_t count = (word.load(std::memory_order_relaxed) + 1) & 0xFFFFFFFFu;
    word.store(static_cast<uint64_t>(lim::GetWord(frame, lim::kWordParam0)) << 32 | count,
               std::memory_order_relaxed);
}

uint32_t Frames(uint64_t s) {
    return static_cast<uint32_t>(s);
}

uint32_t Seq(uint64_t s) {
    return static_cast<uint32_t>(s >> 32);
}

void LIM_CALL OnData(int32_t device, uint32_t, const uint8_t* frame, uint32_t, void*) {
    Count(device, frame);
}

void LIM_CALL OnStatus(int32_t, int32_t code, const char*, int32_t, void*) {
    if (code == GEARLINK_CONNECTED) {
        ++up;
    }
}

// Reads what one plain connection holds now and counts its whole frames;
// false once the connection is gone.
bool ReadOnce(int device, int fd, std::vector<uint8_t>& buffer) {
    // Kept from the warm-up into the window: a frame may straddle the two.
    static std::vector<uint8_t> heldOf[kMaxDevices];
    std::vector<uint8_t>& held = heldOf[device];
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    held.insert(held.end(), buffer.begin(), buffer.begin() + n);
    size_t at = 0;
    while (held.size() - at >= lim::kHeaderSize) {
        uint32_t length = lim::TotalLength(held.data() + at);
        if (length < lim::kHeaderSize) {
            std::fprintf(stderr, "hostrate_bench: the stream lost its frames\n");
            std::exit(1);
        }
        if (held.size() - at < length) {
            break;
        }
        Count(device, held.data() + at);
        at += length;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// Reads frames off the plain connections until the deadline, as one reader
// thread of a host would, taking each in turn.
void ReadPlain(const std::vector<int>& fds, int64_t untilNs) {
    std::vector<uint8_t> buffer(1 << 16);
    while (NowNs() < untilNs) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ReadOnce(static_cast<int>(i), fds[i], buffer)) {
                return;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: hostrate_bench tcp|lib|send PORT[,PORT...] WARM_S WINDOW_S\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<int> ports;
    for (const char* p = argv[2]; *p != '\0' && ports.size() < kMaxDevices;) {
        char* end = nullptr;
        ports.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
    }
    if (ports.empty() || (mode == "send" && ports.size() != 1)) {
        std::fprintf(stderr, "hostrate_bench: one port for send, 1 to %d for the others\n",
                     kMaxDevices);
        return 2;
    }
    const int devices = static_cast<int>(ports.size());
    const int64_t warm = static_cast<int64_t>(std::atof(argv[3]) * kSec);
    const int64_t window = static_cast<int64_t>(std::atof(argv[4]) * kSec);
    std::vector<int> fds;
    std::vector<uint8_t> frame = BenchFrame(80);
    if (mode == "tcp") {
        for (int port : ports) {
            fds.push_back(ConnectLoopback(static_cast<uint16_t>(port)));
            if (fds.back() < 0) {
                return 1;
            }
        }
    } else {
        if (!GearlinkInit(nullptr, OnData, OnStatus)) {
            return 1;
        }
        for (int i = 0; i < devices; ++i) {
            if (!OpenGearlink(i, "127.0.0.1", ports[i])) {
                return 1;
            }
        }
        for (int i = 0; i < 500 && up < devices; ++i) {
            SleepMs(10);
        }
    }
    const int64_t start = NowNs();
    uint64_t sent = 0;
    double firstCpu = 0;
    auto run = [&](int64_t until) {
        if (mode == "tcp") {
            ReadPlain(fds, until);
        } else if (mode == "send") {
            while (NowNs() < until) {
                for (int k = 0; k < 64; ++k) {
                    sent += SendLIM(0, frame.data(), 0) ? 1 : 0;
                }
            }
        } else {
            SleepUntilNs(until);
        }
    };
    auto snapshot = [&] {
        std::vector<uint64_t> words;
        for (int i = 0; i < devices; ++i) {
            words.push_back(seen[i].word.load(std::memory_order_relaxed));
        }
        return words;
    };
    run(start + warm);
    const std::vector<uint64_t> first = snapshot();
    const uint64_t firstSent = sent;
    firstCpu = CpuSeconds();
    const int64_t windowStart = NowNs();
    run(windowStart + window);
    const std::vector<uint64_t> last = snapshot();
    const double seconds = static_cast<double>(NowNs() - windowStart) / kSec;
    const double cpu = (CpuSeconds() - firstCpu) / seconds;
    uint64_t got = sent - firstSent;
    uint64_t numbered = got;
    if (mode != "send") {
        got = numbered = 0;
        for (int i = 0; i < devices; ++i) {
            got += static_cast<uint32_t>(Frames(last[i]) - Frames(first[i]));
            numbered += static_cast<uint32_t>(Seq(last[i]) - Seq(first[i]));
        }
    }
    std::printf("frames_per_s=%.0f lost=%lld cpu=%.2f\n", static_cast<double>(got) / seconds,
                static_cast<long long>(numbered - got), cpu);
    for (int fd : fds) {
        close(fd);
    }
    if (fds.empty()) {
        GearlinkDestory();
    }
    return 0;
}
