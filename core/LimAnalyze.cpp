#include "core/LimAnalyze.h"

#include <cstring>

#include "core/LimFrame.h"

uint32_t LimAnalyze::FindFrame(const uint8_t* bytes, uint32_t count, const uint8_t** frame,
                               int32_t* frameLength) const {
    *frame = nullptr;
    *frameLength = 0;
    if (count < lim::kHeaderSize) {
        return 0;
    }
    // The magic may start at any position up to count - 4.
    const uint8_t* const end = bytes + count;
    const uint8_t* p = bytes;
    while (static_cast<uint32_t>(end - p) >= 4) {
        const void* hit = std::memchr(p, 0xA5, static_cast<size_t>(end - p) - 3);
        if (hit == nullptr) {
            break;
        }
        p = static_cast<const uint8_t*>(hit);
        if (p[1] != 0x96 || p[2] != 0xEC || p[3] != 0xF5) {
            ++p;
            continue;
        }
        const uint32_t i = static_cast<uint32_t>(p - bytes);
        const uint32_t left = count - i;
        if (left < lim::kHeaderSize) {
            return i;
        }
        // A frame shorter than its own header would let every receiver write
        // header words past its end, and one longer than the owner's buffer
        // can never be whole: either is treated like a broken header.
        const uint32_t total = lim::TotalLength(p);
        if (!lim::HasValidCheckWord(p) || total < lim::kHeaderSize || total > MaxFrameLength()) {
            return i + 4;
        }
        if (total > left) {
            return i;
        }
        *frame = p;
        *frameLength = static_cast<int32_t>(total);
        return i + total;
    }
    // No magic starts early enough to be checked. The last byte stays for the
    // next call as always; when the last two or three bytes are the start of a
    // magic they stay too, or a frame whose magic straddles two reads would be
    // lost behind garbage.
    const uint8_t* tail = end - 3;
    if (tail[0] == 0xA5 && tail[1] == 0x96 && tail[2] == 0xEC) {
        return count - 3;
    }
    if (tail[1] == 0xA5 && tail[2] == 0x96) {
        return count - 2;
    }
    return count - 1;
}
