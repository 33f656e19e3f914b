#include "tests/support/TestFrames.h"

#include <cstring>

#include "core/LimFrame.h"

namespace limtest {

const uint8_t kKeepAliveKey1[40] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x87, 0x96, 0xEC, 0xF4,
};

std::vector<uint8_t> MakeFrame(uint32_t type, uint32_t total, uint32_t route, uint8_t seed) {
    std::vector<uint8_t> f(total < lim::kHeaderSize ? lim::kHeaderSize : total);
    for (size_t i = lim::kHeaderSize; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(seed + i);
    }
    lim::SetWord(f.data(), lim::kWordMagic, lim::kMagic);
    lim::SetWord(f.data(), lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(f.data(), lim::kWordRoute, route);
    lim::SetWord(f.data(), lim::kWordType, type);
    lim::SetWord(f.data(), lim::kWordTotalLength, total);
    lim::FixCheckWord(f.data());
    return f;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace limtest
