// The LIM frame: a 40-byte header of ten little-endian 32-bit words and a body.
//
// A frame in memory is a buffer of exactly totalLength bytes, made by
// AllocFrame / AllocFrames / NewHeaderFrame / CopyFrame and released with
// DeleteFrame, and by nothing else. It has one owner at a time; nothing here
// keeps a reference to a frame it was given. Frames that AllocFrames makes
// together share one allocation, which goes when the last of them is
// deleted, whichever thread deletes it.
// Header words are read and written byte by byte, so a frame needs no
// alignment and the code gives the same result on any host byte order.
//
// Every function here is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/FaultPoint.h"

namespace lim {

constexpr uint32_t kMagic = 0xF5EC96A5u;
constexpr uint32_t kFixedWord = 0x01000000u;
constexpr uint32_t kHeaderSize = 40;

// Word indexes of the header.
enum HeaderWord : int {
    kWordMagic = 0,
    kWordFixed = 1,
    kWordRoute = 2,
    kWordType = 3,
    kWordParam0 = 4,
    kWordParam1 = 5,
    kWordParam2 = 6,
    kWordParam3 = 7,
    kWordTotalLength = 8,
    kWordCheck = 9,
};

// Message types the system itself builds or tests for.
enum MessageType : uint32_t {
    kTypeKeepAlive = 10,
    kTypeKeepAliveReply = 11,
    kTypeDiscoveryRequest = 100,
    kTypeConfiguration = 116,
    kTypeConnected = 2001,
    kTypeReceiveTimeout = 2002,
    kTypeClosing = 2003,
    kTypeKeepAliveAnswered = 2004,
    kTypeKeepAliveUnanswered = 2005,
};

inline uint32_t LoadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetWord(const uint8_t* header, int word) {
    return LoadLE32(header + 4 * word);
}
inline void SetWord(uint8_t* header, int word, uint32_t v) {
    StoreLE32(header + 4 * word, v);
}

inline uint32_t Route(const uint8_t* f) {
    return GetWord(f, kWordRoute);
}
inline uint32_t Type(const uint8_t* f) {
    return GetWord(f, kWordType);
}
inline uint32_t TotalLength(const uint8_t* f) {
    return GetWord(f, kWordTotalLength);
}
inline void SetRoute(uint8_t* f, uint32_t v) {
    SetWord(f, kWordRoute, v);
}
// 2001 to 2005: what the status callback receives.
inline bool IsNotificationType(uint32_t type) {
    return type - kTypeConnected <= kTypeKeepAliveUnanswered - kTypeConnected;
}

// XOR of header words 0, 1 and 3 to 8; reads only the first 36 bytes.
uint32_t CheckWord(const uint8_t* header);

// Sets checkWord to CheckWord of the header, in place.
void FixCheckWord(uint8_t* header);

// True when checkWord matches the header.
bool HasValidCheckWord(const uint8_t* header);

// A new uninitialised frame buffer of `length` bytes, or nullptr when no
// memory can be had: the caller says false to whoever asked, or drops the
// frame and counts it. `site` is the fault point a test may make fail.
uint8_t* AllocFrame(uint32_t length, plat::FaultSite site = plat::FaultSite::ReceivedFrameCopy);

// Makes frames[i] a new uninitialised frame buffer of lengths[i] bytes, for
// each of the `count` frames, with one allocation for each run of small
// frames instead of one per frame: for frames read in one batch, which
// leave in the order they came, so that a block is freed soon after its
// frames were handled. Each is deleted with DeleteFrame on its own. A frame
// gets nullptr when no memory can be had for it (the fault point is asked
// once per frame, in order). Returns how many were made.
uint32_t AllocFrames(const uint32_t* lengths, uint32_t count, uint8_t** frames,
                     plat::FaultSite site = plat::FaultSite::ReceivedFrameCopy);

// A copy of the first TotalLength(frame) bytes of `frame`, or nullptr as
// AllocFrame. The caller must have checked that the frame holds at least that
// many bytes and at least a header.
uint8_t* CopyFrame(const uint8_t* frame, plat::FaultSite site = plat::FaultSite::HostFrameCopy);

void DeleteFrame(uint8_t* frame);

// Builds a header-only frame (totalLength 40, parameters 0, check word set).
// Returns false and sets *out to null only when no memory can be had.
bool NewHeaderFrame(uint8_t** out, uint32_t route, uint32_t type);
// The same frame written into the caller's kHeaderSize bytes.
void WriteHeaderFrame(uint8_t* header, uint32_t route, uint32_t type);

} // namespace lim
