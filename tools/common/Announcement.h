// The simulator's answer to a discovery request: one header-only LIM frame
// per device, of type 101. param0 holds the device's IPv4 address with its
// four octets in dotted order on the wire, param1 its TCP port, param2 its
// index among the simulator's devices and param3 how many there are. route
// is 0 and the check word is set.
//
// limsim builds these and limctl reads them, so both go through this one
// definition. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/common/FrameText.h"

namespace limtool {

constexpr uint32_t kTypeAnnouncement = 101;

struct Announcement {
    uint32_t addressNet = 0; // network byte order
    uint16_t port = 0;
    uint32_t index = 0;
    uint32_t count = 0;
};

Bytes BuildAnnouncement(const Announcement& a);

// False for anything but a 40-byte frame of type 101 with a port from 1 to
// 65535 and an index below a non-zero count.
bool ParseAnnouncement(const uint8_t* frame, size_t length, Announcement* a);

} // namespace limtool
