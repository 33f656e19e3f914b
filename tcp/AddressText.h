// Copying of fixed-size address texts (16 bytes of dotted IPv4, 64 of host
// name) from buffers that callers hand in.
#pragma once

#include <cstddef>
#include <cstring>

namespace limtcp {

// Copies the text at `src` into dst[size]: at most size - 1 characters, up to
// the first NUL, and zero-fills the rest. Reads no byte of `src` past its
// first NUL or past size - 1 bytes, so a short string or a full buffer without
// a NUL is equally safe.
inline void CopyText(char* dst, size_t size, const char* src) {
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

} // namespace limtcp
