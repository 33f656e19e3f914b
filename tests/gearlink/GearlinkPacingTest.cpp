// Connection attempts that fail at once keep the pace of refused ones: one
// attempt and at most one 2003 about every 1.5 s. Each case runs inside a
// fresh network namespace of its own, where even loopback is down, so that
// nothing can leave the test whatever the address.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "PrivateNetwork.h"
#include "include/gearlink.h"
#include "platform/platform.h"
#include "tests/gearlink/GearlinkHost.h"

namespace {

using limtest::Clock;
using limtest::GearlinkHost;
using limtest::StatusEvent;

struct PacingCase {
    const char* name;
    const char* address;
};

void PrintTo(const PacingCase& c, std::ostream* os) {
    *os << c.name;
}

class GearlinkPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(GearlinkPacing, AFailingAttemptTakesItsPlaceInThePace) {
    std::string reason;
    if (!scouttest::PrivateNetwork::Enter(&reason)) {
        GTEST_SKIP() << reason;
    }
    GearlinkHost host;
    ASSERT_TRUE(host.Init());
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(OpenGearlink(1, GetParam().address, 2111));
    plat::SleepMs(4600);
    std::vector<StatusEvent> events = host.Status();
    EXPECT_TRUE(GearlinkDestory());
    size_t closings = 0;
    Clock::time_point last = start;
    for (const StatusEvent& e : events) {
        EXPECT_EQ(GEARLINK_CLOSING, e.code) << GetParam().name;
        if (closings > 0) {
            EXPECT_GT(std::chrono::duration<double>(e.at - last).count(), 1.2) << GetParam().name;
        }
        last = e.at;
        ++closings;
    }
    // About three in 4.6 s: one per attempt, never one per step.
    EXPECT_GE(closings, 2u) << GetParam().name;
    EXPECT_LE(closings, 4u) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Unreachable, GearlinkPacing,
                         ::testing::Values(PacingCase{"LoopbackDown", "127.0.0.1"},
                                           PacingCase{"LimitedBroadcast", "255.255.255.255"},
                                           PacingCase{"Multicast", "224.0.0.1"}),
                         [](const ::testing::TestParamInfo<PacingCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
