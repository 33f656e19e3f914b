// limctl's frame readers: hex text from the command line and the contents of
// a frame file (raw frames or hex). The first input byte picks the reader.
// Whatever they accept must be whole LIM frames that add up to the input.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/FrameText.h"
#include "tools/limctl/FrameSource.h"

namespace {

void CheckFrames(const std::vector<limtool::Bytes>& frames, size_t expectedTotal) {
    size_t total = 0;
    for (const limtool::Bytes& f : frames) {
        if (f.size() < limtool::kHeaderBytes ||
            limtool::FrameWord(f.data(), 0) != limtool::kMagicWord ||
            limtool::FrameWord(f.data(), 8) != f.size()) {
            __builtin_trap();
        }
        total += f.size();
    }
    if (frames.empty() || total != expectedTotal) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const limtool::Bytes body(data + 1, data + size);
    const std::string text(body.begin(), body.end());
    std::string error;
    if ((mode & 1) == 0) {
        limtool::Bytes frame;
        limtool::Bytes parsed;
        const bool hexOk = limtool::ParseHex(text, &parsed, &error);
        error.clear();
        if (framesource::FromHex(text, &frame, &error)) {
            if (!hexOk) {
                __builtin_trap();
            }
            CheckFrames({frame}, parsed.size());
            // What the dump shows reads back as the same bytes.
            limtool::Bytes again;
            std::string ignored;
            if (!limtool::ParseHex(limtool::HexDump(frame.data(), frame.size(), 0), &again,
                                   &ignored) ||
                again != frame) {
                __builtin_trap();
            }
        } else if (error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    std::vector<limtool::Bytes> frames;
    if (framesource::FromFileBytes(body, "input", &frames, &error)) {
        size_t expected = body.size();
        if (!(body.size() >= 4 && limtool::FrameWord(body.data(), 0) == limtool::kMagicWord)) {
            limtool::Bytes parsed;
            std::string ignored;
            if (!limtool::ParseHex(text, &parsed, &ignored)) {
                __builtin_trap();
            }
            expected = parsed.size();
        }
        CheckFrames(frames, expected);
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
