#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"

namespace {

struct AddressCase {
    const char* text;
    bool ok;
    uint8_t bytes[4]; // network order, as the address lies in memory
};

// Leading zeros are decimal on every platform: what a device label shows is
// what gets dialled.
constexpr AddressCase kCases[] = {
    {"127.0.0.1", true, {127, 0, 0, 1}},
    {"192.168.001.010", true, {192, 168, 1, 10}},
    {"010.008.009.000", true, {10, 8, 9, 0}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"00255.0.0.1", true, {255, 0, 0, 1}},
    {"256.1.1.1", false, {}},
    {"1.2.3.256", false, {}},
    {"1.2.3.1000", false, {}},
    {"99999999999.1.1.1", false, {}},
    {"1.2.3", false, {}},
    {"1.2.3.4.5", false, {}},
    {"1.2.3.", false, {}},
    {".1.2.3", false, {}},
    {"1..2.3", false, {}},
    {"1.2.3.4 ", false, {}},
    {" 1.2.3.4", false, {}},
    {"+1.2.3.4", false, {}},
    {"-1.2.3.4", false, {}},
    {"0x7f.0.0.1", false, {}},
    {"127.1", false, {}},
    {"2130706433", false, {}},
    {"", false, {}},
    {"not-an-ip", false, {}},
    {"1.2.3.4\n", false, {}},
};

TEST(ParseIPv4, TakesFourDecimalPartsOnly) {
    for (const AddressCase& c : kCases) {
        uint32_t a = 0xDEADBEEF;
        EXPECT_EQ(c.ok, plat::ParseIPv4(c.text, &a)) << '"' << c.text << '"';
        if (c.ok) {
            const uint8_t* got = reinterpret_cast<const uint8_t*>(&a);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(c.bytes[i], got[i]) << c.text << " part " << i;
            }
        } else {
            EXPECT_EQ(0xDEADBEEFu, a) << "changed by a refused text: " << c.text;
        }
    }
    uint32_t a = 0;
    EXPECT_FALSE(plat::ParseIPv4(nullptr, &a));
}

TEST(ParseIPv4, FormatWritesWhatParseReadsWithoutTheZeros) {
    uint32_t a = 0;
    char out[16];
    ASSERT_TRUE(plat::ParseIPv4("192.168.001.010", &a));
    plat::FormatIPv4(a, out);
    EXPECT_STREQ("192.168.1.10", out);
    ASSERT_TRUE(plat::ParseIPv4("255.255.255.255", &a));
    plat::FormatIPv4(a, out);
    EXPECT_STREQ("255.255.255.255", out);
}

} // namespace
