// How close the frame scanner comes to the speed of memory: FindFrame run the
// way a receiver runs it, over 64 MiB buffers, beside a plain memchr over the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/LimAnalyze.h"
#include "core/LimFrame.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;

std::vector<uint8_t> Garbage() {
    std::vector<uint8_t> b(kBufferSize);
    std::mt19937 rng(12345);
    for (auto& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

std::vector<uint8_t> Frames(uint32_t frameSize) {
    std::vector<uint8_t> b(kBufferSize, 0x5A);
    for (size_t at = 0; at + frameSize <= b.size(); at += frameSize) {
        uint8_t* f = b.data() + at;
        std::memset(f, 0, lim::kHeaderSize);
        lim::SetWord(f, lim::kWordMagic, lim::kMagic);
        lim::SetWord(f, lim::kWordFixed, lim::kFixedWord);
        lim::SetWord(f, lim::kWordType, 1000);
        lim::SetWord(f, lim::kWordTotalLength, frameSize);
        lim::FixCheckWord(f);
    }
    return b;
}

const std::vector<uint8_t>& Buffer(int kind) {
    static const std::vector<uint8_t> garbage = Garbage();
    static const std::vector<uint8_t> small = Frames(100);
    static const std::vector<uint8_t> large = Frames(64 * 1024);
    return kind == 0 ? garbage : kind == 1 ? small : large;
}

const char* Label(int kind) {
    return kind == 0 ? "garbage" : kind == 1 ? "frames of 100 bytes" : "frames of 64 KiB";
}

void BM_FindFrame(benchmark::State& state) {
    const std::vector<uint8_t>& b = Buffer(static_cast<int>(state.range(0)));
    LimAnalyze analyze;
    size_t found = 0;
    for (auto _ : state) {
        uint32_t consumed = 0;
        const uint32_t n = static_cast<uint32_t>(b.size());
        while (consumed < n) {
            const uint8_t* f = nullptr;
            int32_t len = 0;
            uint32_t r = analyze.FindFrame(b.data() + consumed, n - consumed, &f, &len);
            if (r == 0) {
                break;
            }
            found += f != nullptr;
            consumed += r;
        }
        benchmark::DoNotOptimize(consumed);
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(b.size()));
    state.SetLabel(Label(static_cast<int>(state.range(0))));
}

void BM_Memchr(benchmark::State& state) {
    const std::vector<uint8_t>& b = Buffer(static_cast<int>(state.range(0)));
    size_t hits = 0;
    for (auto _ : state) {
        // Hop from one 0xA5 to the next over the whole buffer: the least work
        // any scanner for the magic can do.
        const uint8_t* p = b.data();
        const uint8_t* const end = p + b.size();
        while (p < end) {
            const void* hit = std::memchr(p, 0xA5, static_cast<size_t>(end - p));
            if (hit == nullptr) {
                break;
            }
            ++hits;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(b.size()));
    state.SetLabel(Label(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_FindFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memchr)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
