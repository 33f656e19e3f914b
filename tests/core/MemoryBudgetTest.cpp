// The host budget's rule, on accounts alone: who gets room, who gives it,
// and what leaving gives back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/FrameTally.h"
#include "core/MemoryBudget.h"
#include "tests/core/BudgetHolder.h"

namespace {

using Side = MemoryBudget::Side;

constexpr int64_t kMiB = 1 << 20;

using FakeDevice = limtest::BudgetHolder;

TEST(MemoryBudget, SetBytesKeepsTheLeastAndZeroMeansTheDefault) {
    MemoryBudget budget(64 * kMiB);
    EXPECT_EQ(uint64_t(64 * kMiB), budget.Bytes());
    budget.SetBytes(1);
    EXPECT_EQ(MemoryBudget::kLeast, budget.Bytes());
    budget.SetBytes(0);
    EXPECT_EQ(MemoryBudget::DefaultBytes(), budget.Bytes());
    EXPECT_GE(MemoryBudget::DefaultBytes(), MemoryBudget::kLeast);
    if (sizeof(void*) < 8) {
        EXPECT_LE(MemoryBudget::DefaultBytes(), MemoryBudget::kMost32Bit);
    }
}

TEST(MemoryBudget, ADeviceBelowItsShareTakesRoomFromTheLargestHolder) {
    MemoryBudget budget(10 * kMiB);
    FakeDevice big(&budget), small(&budget), middle(&budget);
    for (int i = 0; i < 7; ++i) {
        big.Hold(Side::ToHost, kMiB);
    }
    for (int i = 0; i < 3; ++i) {
        middle.Hold(Side::ToHost, kMiB);
    }
    ASSERT_FALSE(budget.HasRoom(kMiB));
    EXPECT_TRUE(budget.IsBelowShare(small.account, Side::ToHost, kMiB));
    EXPECT_TRUE(budget.MakeRoom(small.account, Side::ToHost, kMiB));
    EXPECT_EQ(1, big.dropped) << "the oldest of the one that holds the most";
    EXPECT_EQ(0, middle.dropped);
    EXPECT_EQ(9 * kMiB, budget.Held());
}

TEST(MemoryBudget, ADeviceAtItsShareGetsNothingAndTheOthersKeepTheirs) {
    MemoryBudget budget(4 * kMiB);
    FakeDevice a(&budget), b(&budget);
    a.Hold(Side::ToHost, 2 * kMiB);
    b.Hold(Side::ToHost, 2 * kMiB);
    EXPECT_FALSE(budget.IsBelowShare(a.account, Side::ToHost, kMiB));
    EXPECT_FALSE(budget.MakeRoom(a.account, Side::ToHost, kMiB));
    EXPECT_EQ(0, a.dropped + b.dropped);
}

TEST(MemoryBudget, RoomIsTakenOnlyOnTheSideAsked) {
    MemoryBudget budget(4 * kMiB);
    FakeDevice sender(&budget), reader(&budget);
    sender.Hold(Side::ToDevice, 4 * kMiB);
    // What waits for devices cannot make room for frames to the host.
    EXPECT_FALSE(budget.MakeRoom(reader.account, Side::ToHost, kMiB));
    EXPECT_EQ(0, sender.dropped);
    EXPECT_TRUE(budget.MakeRoom(reader.account, Side::ToDevice, kMiB));
    EXPECT_EQ(1, sender.dropped);
}

TEST(MemoryBudget, LeavingGivesEverythingBackAndCountsNoMore) {
    MemoryBudget budget(8 * kMiB);
    {
        FakeDevice gone(&budget);
        gone.Hold(Side::ToHost, 3 * kMiB);
        gone.account.SetBufferBytes(kMiB);
        EXPECT_EQ(4 * kMiB, budget.Held());
        gone.account.Leave();
        EXPECT_EQ(0, budget.Held());
        gone.account.Move(Side::ToHost, -3 * kMiB);
        EXPECT_EQ(0, budget.Held());
    }
    FakeDevice asking(&budget);
    EXPECT_TRUE(budget.HasRoom(8 * kMiB));
}

TEST(MemoryBudget, ABufferGrowsWithinHalfTheBudgetOrWhileItsDeviceIsBelowItsShare) {
    MemoryBudget budget(4 * kMiB);
    FakeDevice a(&budget), b(&budget);
    EXPECT_TRUE(a.account.MayGrowBuffer(kMiB));
    b.Hold(Side::ToHost, 2 * kMiB);
    EXPECT_TRUE(a.account.MayGrowBuffer(kMiB)) << "a holds nothing: below its share";
    a.account.SetBufferBytes(kMiB);
    EXPECT_FALSE(a.account.MayGrowBuffer(kMiB)) << "beyond half, at its share";
    b.Hold(Side::ToHost, kMiB);
    a.account.SetBufferBytes(0);
    EXPECT_FALSE(a.account.MayGrowBuffer(2 * kMiB)) << "no room";
}

// Batches counted on one thread and single frames taken on another meter
// exactly what they count: once every frame that came in has gone, the
// device and the host hold nothing.
TEST(MemoryBudget, BatchesInAndSingleFramesOutMeterTheSameBytes) {
    MemoryBudget budget(64 * kMiB);
    MemoryBudget::Account account(&budget);
    FrameTally in;
    FrameTally out;
    in.meter = FrameTally::Meter{&account, Side::ToHost, 32, false};
    out.meter = FrameTally::Meter{&account, Side::ToHost, 32, true};
    constexpr uint64_t kBatches = 20000;
    std::atomic<uint64_t> ready{0};
    std::thread producer([&] {
        for (uint64_t b = 0; b < kBatches; ++b) {
            // 1 to 5 frames of 80 bytes.
            const uint64_t n = 1 + b % 5;
            in.AddBatch(n, n * 80);
            ready.fetch_add(n);
        }
    });
    // 1 + 2 + 3 + 4 + 5 for every five batches.
    const uint64_t total = kBatches / 5 * 15;
    uint64_t taken = 0;
    while (taken < total) {
        if (taken < ready.load()) {
            out.Add(80);
            ++taken;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(total, in.Frames());
    EXPECT_EQ(total * 80, in.Bytes());
    EXPECT_EQ(0, account.Held());
    EXPECT_EQ(0, account.Held(Side::ToHost));
    EXPECT_EQ(0, budget.Held());
    in.AddBatch(3, 240);
    in.AddBatch(0, 0);
    EXPECT_EQ(3 * (80 + 32), budget.Held());
    EXPECT_EQ(3 * (80 + 32), account.Held(Side::ToHost));
}

} // namespace
