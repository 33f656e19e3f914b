// The hand-off from the libraries' callback threads to the broker thread:
// work made visible before a Wake must be seen by the polling thread, however
// the Wakes and its Clears interleave. A lost wake-up leaves the work waiting
// out the poll's time-out, here far longer than the test waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/limbridge/WakePipe.h"

namespace {

using limbridge::WakePipe;
using Clock = std::chrono::steady_clock;

TEST(WakePipe, NoWakeIsLostBetweenTheDrainAndTheLook) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    WakePipe wake;
    ASSERT_TRUE(wake.Ok());
    std::atomic<int> made{0}, seen{0};
    std::atomic<bool> stop{false};

    // As the broker thread does: look at the work, then poll until woken.
    std::thread consumer([&] {
        while (!stop) {
            seen = made.load();
            pollfd p{wake.ReadFd(), POLLIN, 0};
            if (poll(&p, 1, 60000) > 0) {
                wake.Clear();
            }
        }
    });
    // Every piece of work wakes, so that Wakes land in every part of a Clear.
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                made += 1;
                wake.Wake();
            }
        });
    }
    for (std::thread& p : producers) {
        p.join();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (seen < kProducers * kEach && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen.load(), kProducers * kEach) << "work left unseen with the poller asleep";

    // Past the wake-up under test, so that a lost one cannot keep the
    // consumer from ending.
    stop = true;
    char c = 's';
    ASSERT_EQ(write(wake.WriteFd(), &c, 1), 1);
    consumer.join();
}

} // namespace
