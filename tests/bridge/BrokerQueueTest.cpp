// The bounds of what waits for the broker: the oldest go first, by count and
// by bytes, each counted for its device (or the bridge), and what is put back
// stays in front.
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <string>
#include <vector>

#include "tools/limbridge/BrokerQueue.h"

namespace {

using limbridge::BrokerQueue;
using limbridge::OutMessage;

const std::string kTopic = "t";

OutMessage Message(uint8_t tag, size_t size, int device = 0) {
    OutMessage m;
    m.topic = &kTopic;
    m.payload.assign(size, tag);
    m.device = device;
    return m;
}

std::vector<uint8_t> TakeTags(BrokerQueue& q) {
    std::deque<OutMessage> out;
    q.Take(1000, &out);
    std::vector<uint8_t> tags;
    for (const OutMessage& m : out) {
        tags.push_back(m.payload.empty() ? 0 : m.payload[0]);
    }
    return tags;
}

struct BoundCase {
    const char* what;
    size_t maxMessages, maxBytes;
    std::vector<size_t> sizes; // pushed with tags 1, 2, ...
    std::vector<uint8_t> kept;
    uint64_t dropped;
};

class BrokerQueueBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(BrokerQueueBounds, OldestGoFirstAndAreCounted) {
    const BoundCase& c = GetParam();
    BrokerQueue q(c.maxMessages, c.maxBytes, 2);
    uint8_t tag = 0;
    for (size_t size : c.sizes) {
        ++tag;
        q.Push(Message(tag, size, tag % 3 - 1)); // the bridge's own (-1) and two devices
    }
    limbridge::QueueCounts counts = q.Counts();
    EXPECT_EQ(counts.dropped, c.dropped);
    EXPECT_EQ(q.DroppedOf(-1) + q.DroppedOf(0) + q.DroppedOf(1), c.dropped);
    EXPECT_LE(counts.messages, c.maxMessages);
    EXPECT_LE(counts.bytes, c.maxBytes);
    EXPECT_EQ(TakeTags(q), c.kept);
    EXPECT_EQ(q.Counts().bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerQueueBounds,
    testing::Values(BoundCase{"under both bounds", 4, 1000, {10, 10, 10}, {1, 2, 3}, 0},
                    BoundCase{"count bound", 3, 1000, {10, 10, 10, 10, 10}, {3, 4, 5}, 2},
                    BoundCase{"byte bound", 100, 100, {40, 40, 40}, {2, 3}, 1},
                    BoundCase{"a big one pushes several out", 100, 100, {30, 30, 30, 90}, {4}, 3},
                    BoundCase{"larger than the bound itself", 100, 100, {30, 101, 30}, {1, 3}, 1}),
    [](const testing::TestParamInfo<BoundCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(BrokerQueue, PutBackStaysInFrontAndTheBoundStillHolds) {
    struct Case {
        size_t maxMessages;
        std::vector<uint8_t> kept;
        uint64_t dropped;
    };
    // 1 and 2 are taken, 4 and 5 come, then the broker goes away before 1 and
    // 2 left: they go back in front, and when that is too many, the oldest
    // of all go.
    for (const Case& c : {Case{5, {1, 2, 3, 4, 5}, 0}, Case{3, {3, 4, 5}, 2}}) {
        BrokerQueue q(c.maxMessages, 1000, 1);
        for (uint8_t tag = 1; tag <= 3; ++tag) {
            q.Push(Message(tag, 10));
        }
        std::deque<OutMessage> taken;
        q.Take(2, &taken);
        q.Push(Message(4, 10));
        q.Push(Message(5, 10));
        q.PutBack(&taken);
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(q.Counts().dropped, c.dropped);
        EXPECT_EQ(TakeTags(q), c.kept);
    }
}

TEST(BrokerQueue, PushTellsWhenTheQueueWasEmpty) {
    BrokerQueue q(10, 1000, 1);
    EXPECT_TRUE(q.Push(Message(1, 1)));
    EXPECT_FALSE(q.Push(Message(2, 1)));
    TakeTags(q);
    EXPECT_TRUE(q.Push(Message(3, 1)));
}

TEST(BrokerQueue, DropAllCountsEveryMessageForItsDevice) {
    BrokerQueue q(10, 1000, 2);
    q.Push(Message(1, 10, 0));
    q.Push(Message(2, 20, 1));
    q.Push(Message(3, 30, -1));
    EXPECT_EQ(q.DropAll(), 3u);
    limbridge::QueueCounts counts = q.Counts();
    EXPECT_EQ(counts.messages, 0u);
    EXPECT_EQ(counts.bytes, 0u);
    EXPECT_EQ(counts.dropped, 3u);
    EXPECT_EQ(counts.droppedBytes, 60u);
    EXPECT_EQ(q.DroppedOf(0) + q.DroppedOf(1) + q.DroppedOf(-1), 3u);
    EXPECT_EQ(q.DropAll(), 0u);
    EXPECT_TRUE(q.Push(Message(4, 1))); // and it takes messages again
}

} // namespace
