#include "core/LimFrame.h"

#include <cstring>
#include <new>

namespace lim {

uint32_t CheckWord(const uint8_t* header) {
    uint32_t x = 0;
    for (int w = 0; w <= kWordTotalLength; ++w) {
        if (w != kWordRoute) {
            x ^= GetWord(header, w);
        }
    }
    return x;
}

void FixCheckWord(uint8_t* header) {
    SetWord(header, kWordCheck, CheckWord(header));
}

bool HasValidCheckWord(const uint8_t* header) {
    return GetWord(header, kWordCheck) == CheckWord(header);
}

uint8_t* AllocFrame(uint32_t length, plat::FaultSite site) {
    if (plat::FaultHit(site)) {
        return nullptr;
    }
    return new (std::nothrow) uint8_t[length == 0 ? 1 : length];
}

uint8_t* CopyFrame(const uint8_t* frame, plat::FaultSite site) {
    uint32_t n = TotalLength(frame);
    uint8_t* copy = AllocFrame(n, site);
    if (copy != nullptr) {
        std::memcpy(copy, frame, n);
    }
    return copy;
}

void DeleteFrame(uint8_t* frame) {
    delete[] frame;
}

bool NewHeaderFrame(uint8_t** out, uint32_t route, uint32_t type) {
    uint8_t* f = AllocFrame(kHeaderSize, plat::FaultSite::HeaderFrame);
    if (f == nullptr) {
        *out = nullptr;
        return false;
    }
    WriteHeaderFrame(f, route, type);
    *out = f;
    return true;
}

void WriteHeaderFrame(uint8_t* header, uint32_t route, uint32_t type) {
    std::memset(header, 0, kHeaderSize);
    SetWord(header, kWordMagic, kMagic);
    SetWord(header, kWordFixed, kFixedWord);
    SetWord(header, kWordRoute, route);
    SetWord(header, kWordType, type);
    SetWord(header, kWordTotalLength, kHeaderSize);
    FixCheckWord(header);
}

} // namespace lim
