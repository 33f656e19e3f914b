// The fixture of every discovery test that touches a network: it runs the
// test in a private network namespace of its own, or skips it with the reason.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "PrivateNetwork.h"
#include "platform/platform.h"

namespace scouttest {

class NetworkTest : public ::testing::Test {
protected:
    // Links 0 to links-1 are made at set-up, and the multicast range routed
    // through link 0 when `route` is set.
    explicit NetworkTest(int links = 0, bool route = false) : links_(links), route_(route) {}

    void SetUp() override {
        std::string why;
        if (!PrivateNetwork::Enter(&why)) {
            GTEST_SKIP() << why;
        }
        for (int i = 0; i < links_; ++i) {
            ASSERT_TRUE(PrivateNetwork::AddLink(i)) << "link " << i;
        }
        if (route_) {
            ASSERT_TRUE(PrivateNetwork::RouteMulticastVia(0));
        }
    }

    static uint32_t Group() { return Ipv4("237.1.1.200"); }

    // Polls `done` every 2 ms, calling `poll` before each look, for at most
    // timeoutMs. The looped-back datagrams of the tests arrive within
    // microseconds; the bound only keeps a broken run from hanging.
    static bool WaitFor(const std::function<bool()>& done, int timeoutMs,
                        const std::function<void()>& poll = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (poll) {
                poll();
            }
            if (done()) {
                return true;
            }
            plat::SleepMs(2);
        }
        return false;
    }

private:
    int links_;
    bool route_;
};

} // namespace scouttest
