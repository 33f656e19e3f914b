#include "tools/limctl/FrameSource.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/ToolArgs.h"

namespace framesource {

namespace {

// More than any frame a device link carries (its receive buffer is 2048000).
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr uint32_t kMaxFrameBytes = 2048000;

} // namespace

bool FromHex(const std::string& hex, limtool::Bytes* frame, std::string* error) {
    limtool::Bytes bytes;
    if (!limtool::ParseHex(hex, &bytes, error)) {
        return false;
    }
    std::vector<limtool::Bytes> frames;
    if (!limtool::SplitFrames(bytes, &frames, error)) {
        return false;
    }
    if (frames.size() != 1) {
        *error = "holds " + std::to_string(frames.size()) + " frames; give one per --send";
        return false;
    }
    *frame = std::move(frames[0]);
    return true;
}

bool ReadFile(const std::string& path, size_t maxBytes, limtool::Bytes* bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    limtool::Bytes data;
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        data.insert(data.end(), chunk, chunk + n);
        if (data.size() > maxBytes) {
            std::fclose(f);
            *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    *bytes = std::move(data);
    return true;
}

bool FromFile(const std::string& path, std::vector<limtool::Bytes>* frames, std::string* error) {
    limtool::Bytes data;
    if (!ReadFile(path, kMaxFileBytes, &data, error)) {
        return false;
    }
    return FromFileBytes(std::move(data), path, frames, error);
}

bool FromFileBytes(limtool::Bytes data, const std::string& name,
                   std::vector<limtool::Bytes>* frames, std::string* error) {
    // Raw frames start with the magic; anything else is read as hex text.
    bool raw = data.size() >= 4 && limtool::FrameWord(data.data(), 0) == limtool::kMagicWord;
    if (!raw) {
        limtool::Bytes parsed;
        if (!limtool::ParseHex(std::string(data.begin(), data.end()), &parsed, error)) {
            *error = name + " is neither LIM frames nor hex text: " + *error;
            return false;
        }
        data = std::move(parsed);
    }
    if (!limtool::SplitFrames(data, frames, error)) {
        *error = name + ": " + *error;
        return false;
    }
    return true;
}

bool FromTypeAndSize(const std::string& text, limtool::Bytes* frame, std::string* error) {
    size_t colon = text.find(':');
    uint64_t type = 0;
    uint64_t size = 0;
    if (colon == std::string::npos ||
        !limtool::ParseUnsigned(text.substr(0, colon), 0xFFFFFFFFu, &type) ||
        !limtool::ParseUnsigned(text.substr(colon + 1), kMaxFrameBytes, &size) || size < 40) {
        *error = "'" + text + "' is not TYPE:SIZE with a size from 40 to " +
                 std::to_string(kMaxFrameBytes);
        return false;
    }
    *frame = limtool::MakeFrame(static_cast<uint32_t>(type), static_cast<uint32_t>(size), 0);
    return true;
}

} // namespace framesource
