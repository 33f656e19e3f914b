#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/LIM_FIFO.h"
#include "core/LimFrame.h"

namespace {

// Frames carry a serial number in `route`. Frames the queue leaks or deletes
// twice show up under the ASan build.
uint8_t* Make(uint32_t serial) {
    uint8_t* f = nullptr;
    EXPECT_TRUE(lim::NewHeaderFrame(&f, serial, 1000));
    return f;
}

void Release(uint8_t* f) {
    lim::DeleteFrame(f);
}

TEST(LimFifo, PushIntoFullQueueDropsOldestAndNullsCaller) {
    LIM_FIFO q(3);
    for (uint32_t i = 1; i <= 4; ++i) {
        uint8_t* f = Make(i);
        q.Push(f);
        EXPECT_EQ(nullptr, f);
    }
    EXPECT_EQ(3u, q.Count());
    uint8_t* out = nullptr;
    ASSERT_TRUE(q.Pop(&out));
    EXPECT_EQ(2u, lim::Route(out));
    Release(out);
    q.Clear();
}

TEST(LimFifo, CapacityTwoHundredKeepsNewestInOrder) {
    LIM_FIFO q(200);
    for (uint32_t i = 1; i <= 201; ++i) {
        uint8_t* f = Make(i);
        q.Push(f);
    }
    uint8_t* out = nullptr;
    for (uint32_t expect = 2; expect <= 201; ++expect) {
        ASSERT_TRUE(q.Pop(&out));
        EXPECT_EQ(expect, lim::Route(out));
        Release(out);
    }
    EXPECT_FALSE(q.Pop(&out));
}

TEST(LimFifo, PopOnEmptyLeavesOutPointer) {
    LIM_FIFO q(5);
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    EXPECT_FALSE(q.Pop(&out));
    EXPECT_EQ(&sentinel, out);
    q.Clear(); // on an empty queue: nothing
    uint8_t* f = Make(9);
    q.Push(f);
    EXPECT_EQ(1u, q.Count());
    ASSERT_TRUE(q.Pop(&out));
    Release(out);
}

TEST(LimFifo, CapacityZeroRefusesEveryFrame) {
    LIM_FIFO q(0);
    uint8_t* f = Make(1);
    q.Push(f);
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(0u, q.Count());
    uint8_t* out = nullptr;
    EXPECT_FALSE(q.Pop(&out));
}

// Under ASan a queue destroyed with frames in it must leave no leak.
TEST(LimFifo, DestructorDeletesHeldFrames) {
    auto* q = new LIM_FIFO(10);
    for (uint32_t i = 0; i < 5; ++i) {
        uint8_t* f = Make(i);
        q->Push(f);
    }
    delete q;
}

TEST(LimFifo, ProducersAndConsumerLoseNothingBelowCapacity) {
    LIM_FIFO q(100000);
    constexpr int kProducers = 4;
    constexpr uint32_t kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                uint8_t* f = nullptr;
                lim::NewHeaderFrame(&f, (static_cast<uint32_t>(p) << 24) | i, 1);
                q.Push(f);
            }
        });
    }
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t popped = 0;
    for (int spins = 0; popped < kProducers * kEach && spins < 10000000; ++spins) {
        uint8_t* out = nullptr;
        if (!q.Pop(&out)) {
            std::this_thread::yield();
            continue;
        }
        uint32_t r = lim::Route(out);
        uint32_t p = r >> 24;
        ASSERT_LT(p, static_cast<uint32_t>(kProducers));
        EXPECT_EQ(next[p], r & 0xFFFFFF); // each producer's frames keep their order
        next[p] = (r & 0xFFFFFF) + 1;
        lim::DeleteFrame(out);
        ++popped;
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_EQ(kProducers * kEach, popped);
}

// A frame of `type` and `total` bytes with a serial number in route.
uint8_t* MakeTyped(uint32_t serial, uint32_t type, uint32_t total) {
    uint8_t* f = lim::AllocFrame(total);
    std::memset(f, 0, total);
    lim::SetWord(f, 0, lim::kMagic);
    lim::SetWord(f, lim::kWordType, type);
    lim::SetWord(f, lim::kWordTotalLength, total);
    lim::SetRoute(f, serial);
    return f;
}

std::vector<uint32_t> Drain(LIM_FIFO& q) {
    std::vector<uint32_t> serials;
    uint8_t* f = nullptr;
    while (q.Pop(&f)) {
        serials.push_back(lim::Route(f));
        Release(f);
    }
    return serials;
}

TEST(LimFifo, ByteBoundDropsTheOldestDataFrameButNeverAKeptOne) {
    constexpr uint32_t kCost = 1000 + LIM_FIFO::kFrameOverhead;
    struct Case {
        const char* name;
        uint32_t firstType; // the frame pushed first, before four data frames
        bool kept;
        std::vector<uint32_t> left;
    };
    const Case cases[] = {
        {"data first", 500, false, {3, 4, 5}},
        {"kept notification first", lim::kTypeConnected, true, {1, 4, 5}},
        // Frames from the wire are data whatever their type.
        {"notification type pushed as data", lim::kTypeConnected, false, {3, 4, 5}},
    };
    for (const Case& c : cases) {
        // Room for three frames of 1000 bytes.
        LIM_FIFO q(100, 3 * kCost);
        uint8_t* first = MakeTyped(1, c.firstType, 1000);
        if (c.kept) {
            q.PushKept(first);
        } else {
            q.Push(first);
        }
        for (uint32_t i = 2; i <= 5; ++i) {
            uint8_t* f = MakeTyped(i, 500, 1000);
            q.Push(f);
        }
        EXPECT_EQ(3u * kCost, q.Bytes()) << c.name;
        EXPECT_EQ(c.left, Drain(q)) << c.name;
        EXPECT_EQ(0u, q.Bytes()) << c.name;
    }
}

TEST(LimFifo, OnlyTheCountBoundPushesKeptFramesOutAndAFrameOverTheByteBoundIsRefused) {
    // Kept frames alone: the byte bound yields, the count does not.
    LIM_FIFO q(3, 100);
    for (uint32_t i = 1; i <= 4; ++i) {
        uint8_t* f = MakeTyped(i, lim::kTypeClosing, 40);
        q.PushKept(f);
        EXPECT_EQ(nullptr, f);
    }
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4}), Drain(q));
    // A data frame larger than the whole bound evicts nothing and stays out.
    uint8_t* small = MakeTyped(1, 500, 40);
    q.Push(small);
    uint8_t* big = MakeTyped(2, 500, 4000);
    q.Push(big);
    EXPECT_EQ(nullptr, big);
    EXPECT_EQ((std::vector<uint32_t>{1}), Drain(q));
}

TEST(LimFifo, DataBoundBatchesAndTheRoomEvent) {
    LIM_FIFO q(10, 0, 4);
    plat::WakeEvent* room = plat::CreateWakeEvent();
    ASSERT_NE(nullptr, room);
    q.SetRoomEvent(room);
    uint8_t* kept = MakeTyped(100, lim::kTypeConnected, 40);
    q.PushKept(kept);
    uint8_t* batch[6];
    for (uint32_t i = 0; i < 6; ++i) {
        batch[i] = MakeTyped(i + 1, 500, 40);
    }
    // Six data frames into a data bound of four: the two oldest go, the kept
    // frame stays where it was.
    q.PushBatch(batch, 6);
    uint32_t frames = 0;
    uint64_t bytes = 0;
    q.Room(&frames, &bytes);
    EXPECT_EQ(0u, frames);
    EXPECT_FALSE(q.WaitForRoom());
    uint8_t* out[2];
    ASSERT_EQ(2u, q.PopBatch(out, 2));
    EXPECT_EQ(100u, lim::Route(out[0]));
    EXPECT_EQ(3u, lim::Route(out[1]));
    Release(out[0]);
    Release(out[1]);
    q.Room(&frames, &bytes);
    EXPECT_EQ(1u, frames);
    // The event comes once the data is down to half the bound.
    plat::WaitSocket none{plat::kNoSocket, false, false, false, false};
    int64_t before = plat::SteadyMs();
    plat::WaitForEvents(room, &none, 1, 200);
    EXPECT_GE(plat::SteadyMs() - before, 150);
    uint8_t* one = nullptr;
    ASSERT_TRUE(q.Pop(&one));
    Release(one);
    before = plat::SteadyMs();
    plat::WaitForEvents(room, &none, 1, 5000);
    EXPECT_LT(plat::SteadyMs() - before, 1000);
    EXPECT_EQ((std::vector<uint32_t>{5, 6}), Drain(q));
    q.SetRoomEvent(nullptr);
    plat::DestroyWakeEvent(room);
}

} // namespace
