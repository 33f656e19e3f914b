/* The LIM frame header for host code: the word layout, the fixed values, the
 * type codes a host meets, and small helpers to build and check a header.
 *
 * Everything here is static inline: including this header adds no symbol to
 * a host and asks nothing of either library. The helpers read and write the
 * words byte by byte, little-endian, so they give the wire's bytes on any
 * host, whatever its byte order or alignment; a frame may start at any byte.
 *
 * A header is LIM_HEADER_SIZE (40) bytes of ten words; the whole frame is
 * its totalLength bytes, header first. The libraries set the check word of a
 * frame passed to SendLIM themselves, so a host needs LimFillHeader only for
 * frames it sends with BroadcastLim (sent unchanged) or to its own peers,
 * and LimHeaderIsValid for bytes it cuts from a stream of its own. */
#ifndef LIM_FRAME_H
#define LIM_FRAME_H

#include <stddef.h> /* size_t */
#include <stdint.h>

#include "lim_api.h"

LIM_EXTERN_C_BEGIN

/* Word indices of the header; the byte offset of word w is 4 * w. */
#define LIM_WORD_MAGIC 0
#define LIM_WORD_FIXED 1
#define LIM_WORD_ROUTE 2 /* rewritten hop by hop; outside the check word */
#define LIM_WORD_TYPE 3
#define LIM_WORD_PARAM0 4
#define LIM_WORD_PARAM1 5
#define LIM_WORD_PARAM2 6
#define LIM_WORD_PARAM3 7
#define LIM_WORD_TOTAL_LENGTH 8 /* the whole frame in bytes, header included */
#define LIM_WORD_CHECK 9
#define LIM_HEADER_WORDS 10
#define LIM_WORD_OFFSET(word) (4 * (word))

/* C++ hosts that build with -Wold-style-cast include this header too. */
#ifdef __cplusplus
#define LIM_FRAME_CAST(type, value) static_cast<type>(value)
#else
#define LIM_FRAME_CAST(type, value) ((type)(value))
#endif

/* Word 1 of every frame the libraries build: bytes 00 00 00 01. */
#define LIM_FIXED_WORD 0x01000000u

/* The type codes the libraries build, send or look at; every other type is
 * the host's and the device's business. */
#define LIM_TYPE_KEEPALIVE 10u       /* library to device, every 5 s */
#define LIM_TYPE_KEEPALIVE_REPLY 11u /* device to library */
#define LIM_TYPE_DISCOVERY_REQUEST 100u
#define LIM_TYPE_CONFIGURATION 116u
/* Notifications: they reach the status callback, never a wire. */
#define LIM_TYPE_CONNECTED 2001u
#define LIM_TYPE_RECEIVE_TIMEOUT 2002u
#define LIM_TYPE_CLOSING 2003u
#define LIM_TYPE_KEEPALIVE_ANSWERED 2004u
#define LIM_TYPE_KEEPALIVE_UNANSWERED 2005u

/* Word `word` (0 to 9) of the header at `frame`. */
static inline uint32_t LimReadWord(const void* frame, unsigned word) {
    const uint8_t* p = LIM_FRAME_CAST(const uint8_t*, frame) + LIM_WORD_OFFSET(word);
    return LIM_FRAME_CAST(uint32_t, p[0]) | LIM_FRAME_CAST(uint32_t, p[1]) << 8 |
           LIM_FRAME_CAST(uint32_t, p[2]) << 16 | LIM_FRAME_CAST(uint32_t, p[3]) << 24;
}

static inline void LimWriteWord(void* frame, unsigned word, uint32_t value) {
    uint8_t* p = LIM_FRAME_CAST(uint8_t*, frame) + LIM_WORD_OFFSET(word);
    p[0] = LIM_FRAME_CAST(uint8_t, value);
    p[1] = LIM_FRAME_CAST(uint8_t, value >> 8);
    p[2] = LIM_FRAME_CAST(uint8_t, value >> 16);
    p[3] = LIM_FRAME_CAST(uint8_t, value >> 24);
}

/* The check word a header must carry: the XOR of words 0, 1 and 3 to 8.
 * Reads the first 36 bytes only. */
static inline uint32_t LimCheckWord(const void* frame) {
    uint32_t check = LimReadWord(frame, LIM_WORD_MAGIC) ^ LimReadWord(frame, LIM_WORD_FIXED);
    unsigned word;
    for (word = LIM_WORD_TYPE; word <= LIM_WORD_TOTAL_LENGTH; ++word) {
        check ^= LimReadWord(frame, word);
    }
    return check;
}

/* Sets the check word of the header at `frame` from its other words. */
static inline void LimSealHeader(void* frame) {
    LimWriteWord(frame, LIM_WORD_CHECK, LimCheckWord(frame));
}

/* Whether `size` bytes at `frame` begin with a header a receiver takes: the
 * magic, a matching check word and a totalLength of at least 40. Says
 * nothing of whether the whole frame is there: compare totalLength with
 * what you hold. */
static inline bool LimHeaderIsValid(const void* frame, size_t size) {
    return frame && size >= LIM_HEADER_SIZE && LimReadWord(frame, LIM_WORD_MAGIC) == LIM_MAGIC &&
           LimReadWord(frame, LIM_WORD_CHECK) == LimCheckWord(frame) &&
           LimReadWord(frame, LIM_WORD_TOTAL_LENGTH) >= LIM_HEADER_SIZE;
}

/* Fills the 40 header bytes at `frame` for a frame of `type` with the four
 * parameter words and `bodyLength` bytes of body behind the header (which
 * this leaves alone): the magic, the fixed word, route 0, totalLength =
 * 40 + bodyLength and the check word. Returns that totalLength, or 0,
 * writing nothing, when it would not fit in 32 bits. */
static inline uint32_t LimFillHeader(void* frame, uint32_t type, uint32_t param0, uint32_t param1,
                                     uint32_t param2, uint32_t param3, uint32_t bodyLength) {
    uint32_t total;
    if (bodyLength > UINT32_MAX - LIM_HEADER_SIZE) {
        return 0;
    }
    total = LIM_HEADER_SIZE + bodyLength;
    LimWriteWord(frame, LIM_WORD_MAGIC, LIM_MAGIC);
    LimWriteWord(frame, LIM_WORD_FIXED, LIM_FIXED_WORD);
    LimWriteWord(frame, LIM_WORD_ROUTE, 0);
    LimWriteWord(frame, LIM_WORD_TYPE, type);
    LimWriteWord(frame, LIM_WORD_PARAM0, param0);
    LimWriteWord(frame, LIM_WORD_PARAM1, param1);
    LimWriteWord(frame, LIM_WORD_PARAM2, param2);
    LimWriteWord(frame, LIM_WORD_PARAM3, param3);
    LimWriteWord(frame, LIM_WORD_TOTAL_LENGTH, total);
    LimSealHeader(frame);
    return total;
}

LIM_EXTERN_C_END

#endif /* LIM_FRAME_H */
