// The ID ADDRESS PORT of the commands that open one device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devicetarget {

struct Target {
    int32_t id = 0;
    uint32_t addressNet = 0;
    int port = 0;
    // The address as the library reads it: 16 bytes of text.
    char address[16] = {};
};

// Reads the three arguments; on a fault says what is wrong, as `command`,
// and returns false.
bool Parse(const char* command, const char* usage, const std::vector<std::string>& positional,
           Target* target);

} // namespace devicetarget
