// Turns a fuzzer's bytes into a stream of pieces as a network delivers them:
// raw bytes, and whole or cut LIM frames with a correct header, so that the
// fuzzer reaches the paths behind the check word without having to find it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/LimFrame.h"

namespace limfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool Done() const { return p_ >= end_; }

    // The next piece to deliver. Its first byte chooses what it is.
    std::vector<uint8_t> NextPiece() {
        std::vector<uint8_t> piece;
        const uint8_t kind = Byte();
        const size_t n = static_cast<size_t>(Byte()) * 8 + Byte();
        if ((kind & 1) == 0) {
            for (size_t i = 0; i < n && !Done(); ++i) {
                piece.push_back(Byte());
            }
            return piece;
        }
        // A frame with a correct check word. Its claimed length may be below
        // the header, above what follows, or far beyond any buffer; the body
        // sent may be cut short.
        uint32_t total = static_cast<uint32_t>(n);
        if ((kind & 2) != 0) {
            total = static_cast<uint32_t>(Byte()) << 24 | static_cast<uint32_t>(Byte()) << 16;
        }
        const size_t sent = (kind & 4) != 0 ? n / 2 : n;
        piece.assign(lim::kHeaderSize > sent ? lim::kHeaderSize : sent, 0);
        lim::SetWord(piece.data(), lim::kWordMagic, lim::kMagic);
        lim::SetWord(piece.data(), lim::kWordFixed, lim::kFixedWord);
        lim::SetWord(piece.data(), lim::kWordRoute, Byte());
        lim::SetWord(piece.data(), lim::kWordType, static_cast<uint32_t>(Byte()) * 16);
        lim::SetWord(piece.data(), lim::kWordTotalLength, total);
        lim::FixCheckWord(piece.data());
        if ((kind & 8) != 0) {
            piece.resize(Byte() % lim::kHeaderSize); // only the start of a header
        }
        return piece;
    }

private:
    uint8_t Byte() { return Done() ? 0 : *p_++; }

    const uint8_t* p_;
    const uint8_t* end_;
};

// What every receiver must hold for a frame it hands on: the magic first, a
// check word that holds, and a totalLength from the header size up to what
// the receiver had in hand (`maxLength`).
inline void CheckFrame(const uint8_t* frame, uint32_t maxLength) {
    const uint32_t total = lim::TotalLength(frame);
    if (lim::GetWord(frame, lim::kWordMagic) != lim::kMagic || !lim::HasValidCheckWord(frame) ||
        total < lim::kHeaderSize || total > maxLength) {
        __builtin_trap();
    }
}

// A heap copy of exactly `count` bytes: a receiver handed it cannot read one
// byte past what it was given without ASan seeing it.
class ExactCopy {
public:
    ExactCopy(const uint8_t* bytes, size_t count) : p_(new uint8_t[count == 0 ? 1 : count]) {
        if (count > 0) {
            std::memcpy(p_, bytes, count);
        }
    }
    ~ExactCopy() { delete[] p_; }
    ExactCopy(const ExactCopy&) = delete;
    ExactCopy& operator=(const ExactCopy&) = delete;

    uint8_t* get() const { return p_; }

private:
    uint8_t* p_;
};

} // namespace limfuzz
