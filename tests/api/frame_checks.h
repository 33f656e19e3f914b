/* The frame helpers of lim_frame.h against the wire's golden bytes. Written
 * in the common subset of C99 and C++ and included by a C and a C++ test, so
 * that the header is compiled and run in both languages. */
#ifndef FRAME_CHECKS_H
#define FRAME_CHECKS_H

#include <stdio.h>
#include <string.h>

#include "lim_frame.h"

static const uint8_t kKeepAlive[LIM_HEADER_SIZE] = {
    0xa5, 0x96, 0xec, 0xf5, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x87, 0x96, 0xec, 0xf4};
static const uint8_t kDiscoveryRequest[LIM_HEADER_SIZE] = {
    0xa5, 0x96, 0xec, 0xf5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
    0x00, 0x00, 0x3f, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0xd6, 0x9e, 0xec, 0xf4};

static int frameFailures = 0;

#define FRAME_CHECK(cond)                                                      \
    do {                                                                       \
        if (!(cond)) {                                                         \
            ++frameFailures;                                                   \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                      \
    } while (0)

/* Returns the number of failed checks. */
static int CheckFrameHelpers(void) {
    /* One byte of slack in front: the helpers must not need alignment. */
    uint8_t buffer[1 + LIM_HEADER_SIZE + 8];
    uint8_t* f = buffer + 1;
    uint8_t before[sizeof buffer];
    unsigned word;

    frameFailures = 0;
    FRAME_CHECK(LimFillHeader(f, LIM_TYPE_KEEPALIVE, 0, 0, 0, 0, 0) == LIM_HEADER_SIZE);
    LimWriteWord(f, LIM_WORD_ROUTE, 1);
    FRAME_CHECK(memcmp(f, kKeepAlive, LIM_HEADER_SIZE) == 0);
    FRAME_CHECK(LimCheckWord(f) == 0xF4EC9687u);
    FRAME_CHECK(LimHeaderIsValid(f, LIM_HEADER_SIZE));

    FRAME_CHECK(LimFillHeader(f, LIM_TYPE_DISCOVERY_REQUEST, 2111, 0, 0, 0, 0) == 40);
    FRAME_CHECK(memcmp(f, kDiscoveryRequest, LIM_HEADER_SIZE) == 0);

    FRAME_CHECK(LimFillHeader(f, LIM_TYPE_CONFIGURATION, 0, 0, 0, 0, 328) == 368);
    FRAME_CHECK(LimReadWord(f, LIM_WORD_CHECK) == 0xF4EC97A1u);
    FRAME_CHECK(LimReadWord(f, LIM_WORD_TOTAL_LENGTH) == 368);

    /* The route word lies outside the check word; every other word inside. */
    LimFillHeader(f, 3000, 1, 2, 3, 4, 8);
    for (word = 0; word < LIM_HEADER_WORDS; ++word) {
        uint32_t kept = LimReadWord(f, word);
        LimWriteWord(f, word, kept ^ 0x00010000u);
        FRAME_CHECK(LimHeaderIsValid(f, LIM_HEADER_SIZE) == (word == LIM_WORD_ROUTE));
        LimWriteWord(f, word, kept);
    }
    FRAME_CHECK(LimHeaderIsValid(f, LIM_HEADER_SIZE));
    FRAME_CHECK(!LimHeaderIsValid(f, LIM_HEADER_SIZE - 1));
    FRAME_CHECK(!LimHeaderIsValid(NULL, LIM_HEADER_SIZE));
    /* A sealed header that claims less than itself is no frame. */
    LimWriteWord(f, LIM_WORD_TOTAL_LENGTH, 24);
    LimSealHeader(f);
    FRAME_CHECK(!LimHeaderIsValid(f, LIM_HEADER_SIZE));

    /* A body too long for a 32-bit totalLength: refused, nothing written. */
    memcpy(before, buffer, sizeof buffer);
    FRAME_CHECK(LimFillHeader(f, 3000, 0, 0, 0, 0, UINT32_MAX - 39) == 0);
    FRAME_CHECK(memcmp(before, buffer, sizeof buffer) == 0);
    FRAME_CHECK(LimFillHeader(f, 3000, 0, 0, 0, 0, UINT32_MAX - 40) == UINT32_MAX);
    return frameFailures;
}

#endif /* FRAME_CHECKS_H */
