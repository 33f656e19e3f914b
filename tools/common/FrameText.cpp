#include "tools/common/FrameText.h"

#include <cstdio>

namespace limtool {

std::string HexDump(const uint8_t* bytes, size_t count, size_t limit) {
    static const char kDigits[] = "0123456789abcdef";
    size_t shown = (limit == 0 || count <= limit) ? count : limit;
    std::string out;
    out.reserve(shown * 2 + shown / 4 + 16);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0 && i % 4 == 0) {
            out += ' ';
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    if (shown < count) {
        out += " ..(+" + std::to_string(count - shown) + ")";
    }
    return out;
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

static bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-';
}

bool ParseHex(const std::string& text, Bytes* out, std::string* error) {
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (IsSeparator(c)) {
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            continue;
        }
        int hi = HexValue(c);
        if (hi < 0) {
            *error =
                "not a hex digit: '" + std::string(1, c) + "' at position " + std::to_string(i + 1);
            return false;
        }
        if (i + 1 >= text.size() || HexValue(text[i + 1]) < 0) {
            *error =
                "odd number of hex digits (a byte needs two) at position " + std::to_string(i + 1);
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + HexValue(text[i + 1])));
        i += 2;
    }
    *out = std::move(bytes);
    return true;
}

bool SplitFrames(const Bytes& bytes, std::vector<Bytes>* frames, std::string* error) {
    std::vector<Bytes> found;
    size_t at = 0;
    if (bytes.empty()) {
        *error = "no bytes: a LIM frame has at least 40";
        return false;
    }
    while (at < bytes.size()) {
        size_t left = bytes.size() - at;
        std::string where = found.empty() ? ""
                                          : " (frame " + std::to_string(found.size() + 1) +
                                                " at byte " + std::to_string(at) + ")";
        if (left < kHeaderBytes) {
            *error = std::to_string(left) + " bytes" + where +
                     ": a LIM frame has at least 40 (the header)";
            return false;
        }
        const uint8_t* f = bytes.data() + at;
        if (FrameWord(f, 0) != kMagicWord) {
            *error = "no LIM magic (a5 96 ec f5) at the start" + where;
            return false;
        }
        uint32_t total = FrameWord(f, 8);
        if (total < kHeaderBytes) {
            *error =
                "totalLength " + std::to_string(total) + " is below the 40-byte header" + where;
            return false;
        }
        if (total > left) {
            *error = "totalLength " + std::to_string(total) + " but only " + std::to_string(left) +
                     " bytes given" + where;
            return false;
        }
        found.emplace_back(f, f + total);
        at += total;
    }
    *frames = std::move(found);
    return true;
}

uint32_t HeaderCheckWord(const uint8_t* header) {
    uint32_t x = 0;
    for (int w = 0; w <= 8; ++w) {
        if (w != 2) {
            x ^= FrameWord(header, w);
        }
    }
    return x;
}

Bytes MakeFrame(uint32_t type, uint32_t size, uint32_t seq) {
    if (size < kHeaderBytes) {
        size = kHeaderBytes;
    }
    Bytes f(size, 0);
    SetFrameWord(f.data(), 0, kMagicWord);
    SetFrameWord(f.data(), 1, 0x01000000u);
    SetFrameWord(f.data(), 3, type);
    SetFrameWord(f.data(), 4, seq);
    SetFrameWord(f.data(), 8, size);
    SetFrameWord(f.data(), 9, HeaderCheckWord(f.data()));
    for (uint32_t i = kHeaderBytes; i < size; ++i) {
        f[i] = static_cast<uint8_t>(seq + i - kHeaderBytes);
    }
    return f;
}

const char* TypeName(uint32_t type) {
    switch (type) {
        case 10:
            return "keep-alive";
        case 11:
            return "keep-alive reply";
        case 100:
            return "discovery request";
        case 101:
            return "discovery answer";
        case 116:
            return "configuration";
        default:
            return "";
    }
}

} // namespace limtool
