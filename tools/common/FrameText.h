// LIM frames as text and text as LIM frames, for the tools' logs and inputs.
//
// The tools read frames only through these helpers, which need nothing but the
// 40-byte header layout: ten little-endian 32-bit words, the magic first and
// totalLength in word 8. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace limtool {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHeaderBytes = 40;
constexpr uint32_t kMagicWord = 0xF5EC96A5u;

inline uint32_t FrameWord(const uint8_t* frame, int word) {
    const uint8_t* p = frame + 4 * word;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void SetFrameWord(uint8_t* frame, int word, uint32_t v) {
    uint8_t* p = frame + 4 * word;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Lower-case hex in groups of four bytes ("a596ecf5 00000001 ..."). At most
// `limit` bytes are shown (0: all); a cut is marked with "..(+N)".
std::string HexDump(const uint8_t* bytes, size_t count, size_t limit);

// Hex digits in pairs; spaces, tabs, newlines, ':' and '-' may stand between
// bytes, and an optional "0x" prefix before any group. False, with a reason,
// for anything else or an odd number of digits.
bool ParseHex(const std::string& text, Bytes* out, std::string* error);

// Cuts a buffer that must hold nothing but whole LIM frames back to back
// (magic first, totalLength at least 40 and no more than what is left). The
// check word is not required to hold: the library sets it when it sends.
bool SplitFrames(const Bytes& bytes, std::vector<Bytes>* frames, std::string* error);

// A frame of `type` and `size` bytes (at least 40): header with the magic,
// fixed word and totalLength, `seq` in param0, check word set, and a body of
// the byte pattern seq, seq+1, ...
Bytes MakeFrame(uint32_t type, uint32_t size, uint32_t seq);

// The XOR check word of a header (words 0, 1 and 3 to 8).
uint32_t HeaderCheckWord(const uint8_t* header);

// A short name for the types a host meets, or "" for data types.
const char* TypeName(uint32_t type);

} // namespace limtool
