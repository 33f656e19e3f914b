// A soak of the discovery library through the shared library: open and close
// cycles while datagrams (frames, garbage, broken headers) flood the group, in
// a private network namespace. At the end the process holds the descriptors
// and threads it held before, and (under ASan) nothing has leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "NetworkTest.h"
#include "gearscout.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::ProcessResources;
using limtest::ResourceCount;
using scouttest::GroupSender;
using scouttest::PrivateNetwork;

class GearscoutSoak : public scouttest::NetworkTest {
protected:
    GearscoutSoak() : NetworkTest(1, true) {}
};

std::atomic<int> received{0};

void LIM_CALL Count(uint32_t, const uint8_t*, uint32_t, void*) {
    received.fetch_add(1);
}

TEST_F(GearscoutSoak, OpenCloseCyclesUnderAFloodGiveBackEverything) {
    constexpr int kCycles = 30;
    constexpr auto kRunLimit = std::chrono::seconds(40);

    GroupSender device(PrivateNetwork::ScoutAddress(0));
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    // Started before the baseline is read: its thread and socket stay.
    std::thread flood([&] {
        limtest::Bytes good = limtest::MakeFrame(101, 120);
        limtest::Bytes broken = limtest::MakeFrame(3000, 64);
        broken[36] ^= 1; // wrong check word
        limtest::Bytes garbage(300, 0xA5);
        limtest::Bytes two = limtest::Concat({good, limtest::MakeFrame(3001, 40)});
        const limtest::Bytes* kinds[] = {&good, &broken, &garbage, &two};
        for (long i = 0; !stop && i < 5000000; ++i) {
            if (device.Send(*kinds[i % 4])) {
                sent.fetch_add(1);
            }
            if (i % 64 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ResourceCount baseline = ProcessResources::Now();

    const auto end = std::chrono::steady_clock::now() + kRunLimit;
    int cycles = 0;
    int cyclesWithFrames = 0;
    for (; cycles < kCycles && std::chrono::steady_clock::now() < end; ++cycles) {
        const int before = received.load();
        ASSERT_TRUE(OpenGearscout(nullptr, &Count));
        WaitFor([&] { return received.load() > before; }, 3000);
        cyclesWithFrames += received.load() > before ? 1 : 0;
        ASSERT_TRUE(CloseGearscout());
    }
    const ResourceCount after = ProcessResources::WaitBackTo(baseline, 5000);
    stop = true;
    flood.join();

    EXPECT_EQ(kCycles, cycles);
    EXPECT_GT(sent.load(), 1000);
    EXPECT_EQ(cycles, cyclesWithFrames) << received.load() << " frames";
    EXPECT_EQ(baseline.descriptors, after.descriptors) << "descriptors";
    EXPECT_EQ(baseline.threads, after.threads) << "threads";
}

} // namespace
