// What waits for the host and who loses first, on a clock the test sets:
// the windows, the behind rule and its catch-up, the hold of reads, and the
// host budget's share of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/BackPressure.h"
#include "core/LimFrame.h"
#include "tests/core/BudgetHolder.h"

namespace {

using Side = MemoryBudget::Side;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kLook = 20; // the worker's period
// Far beyond any steady clock: a room event the queue stamps on the real
// clock never falls inside a hold of this one.
constexpr int64_t kStart = 10'000'000'000'000;
constexpr uint32_t kDataFrames = 4;

uint8_t* DataFrame(uint32_t length) {
    uint8_t* f = lim::AllocFrame(length);
    std::memset(f, 0, lim::kHeaderSize);
    lim::SetWord(f, 3, 1);
    lim::SetWord(f, 8, length);
    return f;
}

// One device's queue towards the host, its account, and the policy over
// them; the account counts what the queue holds.
struct Device {
    explicit Device(MemoryBudget* budget = nullptr)
        : waiting(64, 0, kDataFrames), account(budget), pressure(&waiting, &account, &dropped) {
        dropped.meter = FrameTally::Meter{&account, Side::ToHost, LIM_FIFO::kFrameOverhead, true};
        waiting.SetDropTally(&dropped);
    }
    void Hold(uint32_t length = lim::kHeaderSize) {
        uint8_t* f = DataFrame(length);
        account.Move(Side::ToHost, length + LIM_FIFO::kFrameOverhead);
        waiting.Push(f);
    }
    void Fill() {
        while (waiting.Count() < kDataFrames) {
            Hold();
        }
    }
    // The host takes frames until half the bound is left.
    void Drain() {
        uint8_t* f = nullptr;
        while (waiting.Count() > kDataFrames / 2 && waiting.Pop(&f)) {
            account.Move(Side::ToHost, -int64_t(lim::TotalLength(f)) - LIM_FIFO::kFrameOverhead);
            lim::DeleteFrame(f);
        }
    }
    uint32_t Look(int64_t now) {
        uint64_t bytes = 0;
        return pressure.TakeRoom(now, &bytes);
    }

    LIM_FIFO waiting;
    FrameTally dropped;
    MemoryBudget::Account account;
    BackPressure pressure;
};

// The first look, from `from` on every kLook ms, that takes everything;
// -1 within `span`. `waitsOf200` ms of every 200 ms window the queue is
// full, the rest of it the host has made room.
int64_t FirstCatchUp(Device& d, int64_t from, int64_t span, int waitsOf200 = 200) {
    for (int64_t t = from; t < from + span; t += kLook) {
        const int64_t inWindow = (t - kStart) % BackPressure::kHoldMs;
        if (inWindow < waitsOf200) {
            d.Fill();
        } else {
            d.Drain();
        }
        if (d.Look(t) == UINT32_MAX) {
            return t - from;
        }
        if (inWindow < waitsOf200) {
            EXPECT_TRUE(d.pressure.StopForRoom(t));
        }
    }
    return -1;
}

TEST(BackPressure, AHostBehindInEveryWindowForThreeSecondsIsCaughtUpWith) {
    Device d;
    d.Fill();
    EXPECT_EQ(0u, d.Look(kStart)) << "a full queue: the bytes stay with the socket";
    EXPECT_EQ(3000, FirstCatchUp(d, kStart + kLook, 6000) + kLook);
}

struct WindowCase {
    int waitedMs; // of each 200 ms window
    bool fallsBehind;
};

class BackPressureWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(BackPressureWindows, HalfOfAWindowOrMoreIsAWindowBehind) {
    Device d;
    const int64_t at = FirstCatchUp(d, kStart, 5000, GetParam().waitedMs);
    if (GetParam().fallsBehind) {
        EXPECT_GE(at, BackPressure::kBehindMs);
        EXPECT_LE(at, BackPressure::kBehindMs + BackPressure::kHoldMs);
    } else {
        EXPECT_EQ(-1, at) << "a host that keeps up half of the time loses nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(BackPressure, BackPressureWindows,
                         ::testing::Values(WindowCase{60, false}, WindowCase{80, false},
                                           WindowCase{120, true}, WindowCase{200, true}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                             return "Waited" + std::to_string(info.param.waitedMs) + "Of200";
                         });

TEST(BackPressure, AWholeWindowWithoutAWaitBeginsTheGraceAgain) {
    Device d;
    EXPECT_EQ(-1, FirstCatchUp(d, kStart, 2800));
    // Room for a whole window: the host caught up.
    int64_t t = kStart + 2800;
    d.Drain();
    EXPECT_NE(0u, d.Look(t));
    t += BackPressure::kHoldMs + kLook;
    const int64_t again = FirstCatchUp(d, t, 2 * BackPressure::kBehindMs);
    EXPECT_GE(again, BackPressure::kBehindMs - BackPressure::kHoldMs);
}

TEST(BackPressure, ACatchUpTakesEverythingForAFewLooksThenReadsWaitAgain) {
    Device d;
    const int64_t at = kStart + FirstCatchUp(d, kStart, 2 * BackPressure::kBehindMs);
    ASSERT_GT(at, kStart);
    EXPECT_TRUE(d.pressure.IsCatchingUp(at));
    EXPECT_FALSE(d.pressure.StopForRoom(at)) << "reads go on while catching up";
    EXPECT_EQ(-1, d.pressure.HoldMsLeft(at));
    for (int look = 0; look < BackPressure::kCatchUpLooks; ++look) {
        EXPECT_EQ(UINT32_MAX, d.Look(at + 1));
    }
    EXPECT_FALSE(d.pressure.IsCatchingUp(at + 1)) << "its looks are spent";
    EXPECT_EQ(0u, d.Look(at + 2));
    // Still behind: the next window ends in another catch-up.
    int64_t t = at + kLook;
    while (t < at + 2 * BackPressure::kHoldMs && d.Look(t) != UINT32_MAX) {
        t += kLook;
    }
    EXPECT_LE(t - at, BackPressure::kHoldMs + kLook);

    // A catch-up also ends with its time, or once the socket is read empty.
    EXPECT_TRUE(d.pressure.IsCatchingUp(t + BackPressure::kCatchUpMs - 1));
    EXPECT_FALSE(d.pressure.IsCatchingUp(t + BackPressure::kCatchUpMs));
    d.pressure.CaughtUp(t + 1);
    EXPECT_FALSE(d.pressure.IsCatchingUp(t + 1));
}

TEST(BackPressure, ReadsWaitUntilTheWindowEndsOrTheHostHasEmptiedHalf) {
    Device d;
    d.Fill();
    EXPECT_EQ(-1, d.pressure.HoldMsLeft(kStart));
    EXPECT_EQ(0u, d.Look(kStart));
    EXPECT_TRUE(d.pressure.StopForRoom(kStart));
    EXPECT_EQ(BackPressure::kHoldMs + 1, d.pressure.HoldMsLeft(kStart));
    EXPECT_EQ(51, d.pressure.HoldMsLeft(kStart + 150));
    EXPECT_EQ(0, d.pressure.HoldMsLeft(kStart + 250));
    d.Drain();
    EXPECT_FALSE(d.pressure.StopForRoom(kStart + 30)) << "down to half: reads go on";
    EXPECT_EQ(-1, d.pressure.HoldMsLeft(kStart + 30));
    EXPECT_EQ(kDataFrames / 2, d.Look(kStart + 40));
}

TEST(BackPressure, WithoutABudgetOnlyTheQueueBoundsTheReads) {
    Device d;
    uint64_t bytes = 0;
    EXPECT_EQ(kDataFrames, d.pressure.TakeRoom(kStart, &bytes));
    EXPECT_EQ(UINT64_MAX, bytes);
    d.Hold();
    d.pressure.ShedOverBudget();
    EXPECT_EQ(1u, d.waiting.Count());
}

// A device that holds much beside the one under test: its oldest go when the
// budget takes room.
using Hog = limtest::BudgetHolder;

TEST(BackPressure, BelowItsShareADeviceReadsOnWhatTheLargestHolderGivesUp) {
    MemoryBudget budget(2 * kMiB);
    Hog hog(&budget);
    hog.Hold(Side::ToHost, kMiB);
    hog.Hold(Side::ToHost, kMiB);
    Device d(&budget);
    uint64_t bytes = 0;
    EXPECT_EQ(kDataFrames, d.pressure.TakeRoom(kStart, &bytes));
    EXPECT_EQ(1, hog.dropped) << "the oldest of the one that holds the most";
    EXPECT_EQ(uint64_t(kMiB), bytes) << "no more than the budget leaves";
    EXPECT_EQ(-1, d.pressure.HoldMsLeft(kStart));
}

TEST(BackPressure, AtItsShareADeviceWaitsForTheBudgetAndShedsItsOwnOldest) {
    MemoryBudget budget(2 * kMiB);
    Hog hog(&budget);
    hog.Hold(Side::ToHost, kMiB);
    Device d(&budget);
    d.Hold(kMiB - LIM_FIFO::kFrameOverhead);
    uint64_t bytes = 0;
    EXPECT_EQ(0u, d.pressure.TakeRoom(kStart, &bytes)) << "the budget is spent";
    EXPECT_EQ(0, hog.dropped) << "one at its share takes nothing from others";
    // Held from this look on, though the queue has room: no pop of it
    // announces the budget's room, so the reads are looked at again soon.
    const int left = d.pressure.HoldMsLeft(kStart);
    EXPECT_GE(left, 0);
    EXPECT_LE(left, BackPressure::kBudgetLookMs);
    EXPECT_TRUE(d.pressure.StopForRoom(kStart));

    // What a catch-up took beyond the budget goes again, from its own.
    d.Hold(64);
    d.Hold(64);
    d.pressure.ShedOverBudget();
    EXPECT_EQ(0, hog.dropped);
    EXPECT_EQ(1u, d.dropped.Frames());
    EXPECT_TRUE(budget.HasRoom(0));
    EXPECT_EQ(2u, d.waiting.Count());
}

TEST(BackPressure, AHostFrameTakesTheRoomOfTheOldestInTheInboxThenOfTheLargestSender) {
    MemoryBudget budget(2 * kMiB);
    Hog hog(&budget);
    LIM_FIFO inbox(64);
    MemoryBudget::Account account(&budget);
    // What waits for the device: its inbox, and what is on its way into the
    // socket beyond it.
    uint64_t beyond = 0;
    auto held = [&] { return inbox.Bytes() + beyond; };
    for (int i = 0; i < 3; ++i) {
        uint8_t* f = DataFrame(1000);
        inbox.Push(f);
    }
    const uint64_t frame = 1000 + LIM_FIFO::kFrameOverhead;
    EXPECT_TRUE(BackPressure::MakeSendRoom(inbox, held, 3 * frame, account, frame));
    EXPECT_EQ(2u, inbox.Count()) << "the oldest made room";
    beyond = 3 * frame;
    EXPECT_FALSE(BackPressure::MakeSendRoom(inbox, held, 3 * frame, account, frame))
        << "what is being written cannot be taken back";
    EXPECT_EQ(2u, inbox.Count()) << "a frame refused takes no accepted frame away";

    beyond = 0;
    hog.Hold(Side::ToDevice, kMiB);
    hog.Hold(Side::ToDevice, kMiB);
    ASSERT_FALSE(budget.HasRoom(int64_t(frame)));
    EXPECT_TRUE(BackPressure::MakeSendRoom(inbox, held, 3 * frame, account, frame));
    EXPECT_EQ(1, hog.dropped) << "below its share: the largest sender's oldest";
    account.Move(Side::ToDevice, kMiB);
    EXPECT_FALSE(BackPressure::MakeSendRoom(inbox, held, 3 * frame, account, frame))
        << "at its share: refused";
    EXPECT_EQ(1, hog.dropped);
}

} // namespace
