#include <gtest/gtest.h>

#include <atomic>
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

} // namespace
