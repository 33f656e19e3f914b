// The parts of the platform seam that need nothing from the operating system,
// shared by every platform: the steady clock, and the address texts, so that
// one means the same everywhere.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace plat {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ParseIPv4(const char* dotted, uint32_t* addressNetOrder) {
    if (dotted == nullptr || addressNetOrder == nullptr) {
        return false;
    }
    uint8_t parts[4];
    const char* p = dotted;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
        // Leading zeros are read as decimal: "010" is ten, as device labels
        // and manuals mean it, never eight.
        if (*p < '0' || *p > '9') {
            return false;
        }
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) {
                return false;
            }
            ++p;
        }
        parts[part] = static_cast<uint8_t>(value);
    }
    if (*p != '\0') {
        return false;
    }
    // Network byte order is the order of the parts in memory.
    std::memcpy(addressNetOrder, parts, sizeof parts);
    return true;
}

void FormatIPv4(uint32_t addressNetOrder, char out[16]) {
    uint8_t parts[4];
    std::memcpy(parts, &addressNetOrder, sizeof parts);
    std::snprintf(out, 16, "%u.%u.%u.%u", unsigned{parts[0]}, unsigned{parts[1]},
                  unsigned{parts[2]}, unsigned{parts[3]});
}

} // namespace plat
