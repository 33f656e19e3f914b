// The C side of the Python host benchmark (bench/python_host.py): one host of
// limsim --flood measured the way the Python rows are, so that the two sit
// in one table.
//
//   hostrate_bench tcp|lib|send PORT WARM_S WINDOW_S
//
// tcp: a plain TCP connection read by one thread (the floor); lib: Gearlink
// with a data callback that only counts; send: SendLIM of 80-byte frames as
// fast as it returns. Prints one line, "frames_per_s=F lost=N cpu=C": frames
// a second in the window, the frames missing from limsim's numbering in the
// window, and the process's CPU seconds per second of the window.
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

// The last frame's number (high half) and the frames counted (low half),
// in one word, so that the window's edges read a pair that belongs together.
std::atomic<uint64_t> seen{0};
std::atomic<bool> up{false};

void Count(const uint8_t* frame) {
    uint64_t count = (seen.load(std::memory_order_relaxed) + 1) & 0xFFFFFFFFu;
    seen.store(static_cast<uint64_t>(lim::GetWord(frame, lim::kWordParam0)) << 32 | count,
               std::memory_order_relaxed);
}

uint32_t Frames(uint64_t s) {
    return static_cast<uint32_t>(s);
}

uint32_t Seq(uint64_t s) {
    return static_cast<uint32_t>(s >> 32);
}

void LIM_CALL OnData(int32_t, uint32_t, const uint8_t* frame, uint32_t, void*) {
    Count(frame);
}

void LIM_CALL OnStatus(int32_t, int32_t code, const char*, int32_t, void*) {
    if (code == GEARLINK_CONNECTED) {
        up = true;
    }
}

// Reads frames off a plain connection until the deadline, as one reader
// thread of a host would.
void ReadPlain(int fd, int64_t untilNs) {
    // Kept from the warm-up into the window: a frame may straddle the two.
    static std::vector<uint8_t> held;
    std::vector<uint8_t> buffer(1 << 16);
    while (NowNs() < untilNs) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            return;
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
            Count(held.data() + at);
            at += length;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: hostrate_bench tcp|lib|send PORT WARM_S WINDOW_S\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const int64_t warm = static_cast<int64_t>(std::atof(argv[3]) * kSec);
    const int64_t window = static_cast<int64_t>(std::atof(argv[4]) * kSec);
    int fd = -1;
    std::vector<uint8_t> frame = BenchFrame(80);
    if (mode == "tcp") {
        fd = ConnectLoopback(static_cast<uint16_t>(port));
        if (fd < 0) {
            return 1;
        }
    } else {
        if (!GearlinkInit(nullptr, OnData, OnStatus) || !OpenGearlink(0, "127.0.0.1", port)) {
            return 1;
        }
        for (int i = 0; i < 500 && !up; ++i) {
            SleepMs(10);
        }
    }
    const int64_t start = NowNs();
    uint64_t sent = 0;
    double firstCpu = 0;
    auto run = [&](int64_t until) {
        if (mode == "tcp") {
            ReadPlain(fd, until);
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
    run(start + warm);
    const uint64_t first = seen;
    const uint64_t firstSent = sent;
    firstCpu = CpuSeconds();
    const int64_t windowStart = NowNs();
    run(windowStart + window);
    const uint64_t last = seen;
    const uint64_t got = mode == "send" ? sent - firstSent : Frames(last) - Frames(first);
    const double seconds = static_cast<double>(NowNs() - windowStart) / kSec;
    const double cpu = (CpuSeconds() - firstCpu) / seconds;
    const uint64_t numbered = mode == "send" ? got : Seq(last) - Seq(first);
    std::printf("frames_per_s=%.0f lost=%lld cpu=%.2f\n", static_cast<double>(got) / seconds,
                static_cast<long long>(numbered - got), cpu);
    if (fd >= 0) {
        close(fd);
    } else {
        GearlinkDestory();
    }
    return 0;
}
