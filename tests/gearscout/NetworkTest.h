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
    void SetUp() override {
        std::string why;
        if (!PrivateNetwork::Enter(&why)) {
            GTEST_SKIP() << why;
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
};

} // namespace scouttest
