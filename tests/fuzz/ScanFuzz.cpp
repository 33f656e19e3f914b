// The stream scanner alone, against a reference scanner written as plainly as
// the rules read: both must give the same frame and the same consumed count
// on every call of a receiver's loop over the same bytes.
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "core/LimAnalyze.h"
#include "core/LimFrame.h"

namespace {

struct Found {
    uint32_t consumed;
    const uint8_t* frame;
    int32_t length;
};

bool MagicAt(const uint8_t* bytes, uint32_t i) {
    return bytes[i] == 0xA5 && bytes[i + 1] == 0x96 && bytes[i + 2] == 0xEC && bytes[i + 3] == 0xF5;
}

// One position at a time, no shortcuts.
Found ReferenceScan(const uint8_t* bytes, uint32_t n, uint32_t maxLength) {
    if (n < lim::kHeaderSize) {
        return {0, nullptr, 0};
    }
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        if (!MagicAt(bytes, i)) {
            continue;
        }
        if (n - i < lim::kHeaderSize) {
            return {i, nullptr, 0};
        }
        uint32_t check = 0;
        for (int w = 0; w <= 8; ++w) {
            if (w != lim::kWordRoute) {
                check ^= lim::GetWord(bytes + i, w);
            }
        }
        const uint32_t total = lim::GetWord(bytes + i, lim::kWordTotalLength);
        if (check != lim::GetWord(bytes + i, lim::kWordCheck) || total < lim::kHeaderSize ||
            total > maxLength) {
            return {i + 4, nullptr, 0};
        }
        if (total > n - i) {
            return {i, nullptr, 0};
        }
        return {i + total, bytes + i, static_cast<int32_t>(total)};
    }
    // No magic early enough: all but the last byte go, unless the last three
    // or two bytes begin a magic.
    if (bytes[n - 3] == 0xA5 && bytes[n - 2] == 0x96 && bytes[n - 1] == 0xEC) {
        return {n - 3, nullptr, 0};
    }
    if (bytes[n - 2] == 0xA5 && bytes[n - 1] == 0x96) {
        return {n - 2, nullptr, 0};
    }
    return {n - 1, nullptr, 0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the bound: none, or a small one that headers
    // built by the fuzzer can exceed.
    static const LimAnalyze unbounded;
    static const LimAnalyze bounded(256);
    const bool useBound = size > 0 && (data[0] & 1) != 0;
    const LimAnalyze& scanner = useBound ? bounded : unbounded;
    const uint32_t maxLength = useBound ? 256u : LimAnalyze::kNoLimit;
    if (size > 0) {
        ++data;
        --size;
    }
    limfuzz::FuzzInput input(data, size);
    std::vector<uint8_t> stream;
    while (!input.Done()) {
        std::vector<uint8_t> piece = input.NextPiece();
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    // An exact-size heap copy, so that ASan sees any read past the end.
    const uint32_t n = static_cast<uint32_t>(stream.size());
    uint8_t* bytes = new uint8_t[n == 0 ? 1 : n];
    if (n > 0) {
        std::memcpy(bytes, stream.data(), n);
    }
    uint32_t at = 0;
    // Every call consumes something or ends the loop, so it runs at most n
    // times.
    while (at < n) {
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(1);
        int32_t length = -1;
        const uint32_t r = scanner.FindFrame(bytes + at, n - at, &frame, &length);
        const Found want = ReferenceScan(bytes + at, n - at, maxLength);
        if (r != want.consumed || frame != want.frame || length != want.length) {
            __builtin_trap();
        }
        if (r > n - at) {
            __builtin_trap();
        }
        if (frame != nullptr) {
            limfuzz::CheckFrame(frame, n - at);
            if (frame + length != bytes + at + r) {
                __builtin_trap();
            }
        } else if (length != 0) {
            __builtin_trap();
        }
        if (r == 0) {
            break;
        }
        at += r;
    }
    delete[] bytes;
    return 0;
}
