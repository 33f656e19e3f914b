// Builders of LIM frames for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace limtest {

using Bytes = std::vector<uint8_t>;

// A whole frame of `total` bytes (at least 40), check word set, body bytes
// counting up from `seed` so that misplaced bytes show.
std::vector<uint8_t> MakeFrame(uint32_t type, uint32_t total, uint32_t route = 0, uint8_t seed = 0);

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

// The keep-alive for connection key 1, byte for byte as it goes on the wire.
extern const uint8_t kKeepAliveKey1[40];

} // namespace limtest
