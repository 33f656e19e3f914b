// The session engine on a scripted transport, stepped by the test on a clock
// the test sets: timing rules are checked second by second without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/LimFrame.h"
#include "tcp/CDP_TCP.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::MakeFrame;

// Replaces the transport calls of CDP_TCP with records and settable answers, so no socket is
// opened and a test decides what each write returns.
class ScriptedSession : public CDP_TCP {
public:
    ScriptedSession() : CDP_TCP(7, nullptr) { SetClock(&limtest::FakeClock::Now); }
    // Stop has to run here, while the overrides still exist. Once the base destructor runs,
    // virtual calls no longer reach this class.
    ~ScriptedSession() override { Stop(); }

    int OpenConnection(int32_t key, const char*, int32_t, int32_t, int32_t, bool, bool,
                       int32_t) override {
        opened.push_back(key);
        return key;
    }
    bool CloseConnection(int32_t key) override {
        closed.push_back(key);
        return true;
    }
    // An ordered failure comes first and uses up no room. Otherwise the count is cut to the room
    // left, and only the bytes taken are recorded. With room 150, an offer of 100 is taken whole
    // and the next 100 gives 50; after that the result is 0 and nothing is recorded.
    int WriteBytes(int32_t, const uint8_t* bytes, int count) override {
        if (failWrites > 0) {
            --failWrites;
            return -1;
        }
        if (room >= 0 && count > room) {
            // The socket takes what it has room for.
            count = room;
        }
        if (room >= 0) {
            room -= count;
        }
        if (count > 0) {
            writes.emplace_back(bytes, bytes + count);
        }
        return count;
    }
    int GetSendBufferSize(int32_t) override { return sendBuffer; }
    void ResetConnection(int32_t) override { ++resets; }
    void OnReceiveTimeout(int32_t) override { ++timeouts; }
    void OnSendPass() override { passEnds.push_back(writes.size()); }
    bool HandleMessage(uint8_t* frame) override {
        handled.emplace_back(frame, frame + lim::TotalLength(frame));
        return true;
    }

    void Configure(bool keepQueue = true, uint16_t receiveTimeout = 10, bool keepAlive = false) {
        // The tests count with these figures: 20 is the pause in seconds after a failed write, 5
        // the keep-alive interval and 100 the queue's capacity while the link is down.
        ConfigureConnection(1, "127.0.0.1", 9, 2048000, 1024000, 20, receiveTimeout, keepAlive, 5,
                            100, true, true, 1, keepQueue);
    }
    // The engine takes ownership of what is queued, so it gets a copy from lim::AllocFrame and the
    // caller's bytes stay usable. QueueForSend sets the pointer to null to show that the frame is
    // no longer the caller's.
    void Queue(const Bytes& frame) {
        uint8_t* f = lim::AllocFrame(static_cast<uint32_t>(frame.size()));
        std::memcpy(f, frame.data(), frame.size());
        QueueForSend(f);
        EXPECT_EQ(nullptr, f);
    }
    // One step, one second later on the clock.
    void StepSecond() {
        // The clock moves before the step, so the first step already sees one second gone.
        ++limtest::FakeClock::seconds;
        Step();
    }
    size_t DataWrites() const {
        size_t n = 0;
        for (const Bytes& w : writes) {
            n += w.size() > 40 ? 1 : 0;
        }
        return n;
    }
    using CDP_TCP::FindContext;

    std::vector<int32_t> opened;
    std::vector<int32_t> closed;
    std::vector<Bytes> writes;
    std::vector<size_t> passEnds;
    std::vector<Bytes> handled;
    int failWrites = 0;
    // Bytes the socket takes until the test gives it more; -1: any.
    int room = -1;
    int sendBuffer = 1024000;
    int resets = 0;
    int timeouts = 0;
};

class SessionEngine : public ::testing::Test {
protected:
    // The clock is shared by all tests of the program. Without this reset a test would begin at
    // the second where the previous one stopped.
    void SetUp() override { limtest::FakeClock::seconds = 1000; }
    ScriptedSession session;
};

TEST_F(SessionEngine, TwoWholeFramesAndAPartialThirdReachTheInboxStampedWithTheKey) {
    session.Configure();
    Bytes a = MakeFrame(500, 40, 0xAAAA);
    Bytes b = MakeFrame(501, 100, 0xBBBB);
    Bytes c = MakeFrame(502, 80);
    Bytes garbage(5, 0x11);
    Bytes batch = limtest::Concat({garbage, a, b, Bytes(c.begin(), c.begin() + 30)});

    int consumed = session.OnConnectionBytes(1, batch.data(), static_cast<int>(batch.size()));
    // The 5 bytes of garbage count as consumed along with the two frames. The 30 bytes of the
    // third frame do not, so the caller keeps them and offers them again with what follows.
    EXPECT_EQ(5 + 40 + 100, consumed);
    ASSERT_EQ(2u, session.Inbox().Count());
    for (const Bytes* expected : {&a, &b}) {
        uint8_t* f = nullptr;
        ASSERT_TRUE(session.Inbox().Pop(&f));
        EXPECT_EQ(1u, lim::Route(f));
        // The route lies in front of byte 12 and now holds the key instead of the sender's value.
        // Everything from byte 12 on must be as it was sent.
        EXPECT_EQ(0, std::memcmp(f + 12, expected->data() + 12, expected->size() - 12));
        // Pop hands the frame over, so the test has to delete it.
        lim::DeleteFrame(f);
    }
    // 39 bytes are one short of the smallest frame, so nothing is consumed, not even the garbage
    // at the front.
    EXPECT_EQ(0, session.OnConnectionBytes(1, batch.data(), 39));
    EXPECT_EQ(0u, session.Inbox().Count());
}

TEST_F(SessionEngine, BytesForAKeyNeverConfiguredGetAContextWithTheLastDefaults) {
    session.Configure(false, 7);
    Bytes a = MakeFrame(500, 40);
    // Key 1 was configured, key 0 was not. Its context takes over the settings of the last
    // configuration, here time-out 7 and a queue that is not kept.
    EXPECT_EQ(40, session.OnConnectionBytes(0, a.data(), 40));
    CONN_CONTEXT* c = session.FindContext(0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(7, c->receiveTimeout);
    EXPECT_FALSE(c->keepQueueWhileDown);
    EXPECT_EQ(100u, c->downCapacity);
}

TEST_F(SessionEngine, AQueuedFrameLeavesWithAFreshCheckWord) {
    session.Configure();
    Bytes f = MakeFrame(700, 60);
    // Whoever queues a frame need not care about its check word: the engine computes it as the
    // frame leaves.
    lim::SetWord(f.data(), lim::kWordCheck, 0x12345678);
    session.Queue(f);
    session.StepSecond();
    ASSERT_EQ(1u, session.writes.size());
    EXPECT_TRUE(lim::HasValidCheckWord(session.writes[0].data()));
}

TEST_F(SessionEngine, SendBudgetIsTwoThirdsOfTheSendBuffer) {
    struct Case {
        int sendBuffer;
        std::vector<size_t> perPass;
    };
    // Two thirds of 1024000 is 682666. After 68 frames of 10000 bytes the pass has sent 680000,
    // still below it, so a 69th goes out and the pass ends at 690000; 31 are left for the next.
    // With 0 or -1 a pass still sends one frame, so the queue never stands still.
    for (const Case& c : {Case{1024000, {69, 31}}, Case{0, {1, 1, 1}}, Case{-1, {1, 1}}}) {
        ScriptedSession s;
        s.sendBuffer = c.sendBuffer;
        s.Configure();
        for (int i = 0; i < 100; ++i) {
            s.Queue(MakeFrame(800, 10000, 0, static_cast<uint8_t>(i)));
        }
        for (size_t expected : c.perPass) {
            size_t before = s.writes.size();
            s.StepSecond();
            EXPECT_EQ(expected, s.writes.size() - before) << "send buffer " << c.sendBuffer;
        }
    }
}

TEST_F(SessionEngine, FailedSendLosesOnlyItsFrameAndPausesWhenTheQueueIsKept) {
    session.Configure(true);
    for (int i = 0; i < 3; ++i) {
        session.Queue(MakeFrame(800, 100, 0, static_cast<uint8_t>(i)));
    }
    session.failWrites = 1;
    session.StepSecond();
    EXPECT_EQ(1, session.resets);
    EXPECT_EQ(0u, session.writes.size());
    // The frame whose write failed is gone and is not tried again; the two behind it stay.
    EXPECT_EQ(2u, session.FindContext(1)->sendQueue->Count());
    // 20 s of pause: nothing leaves before, both frames right after.
    for (int s = 1; s < 20; ++s) {
        session.StepSecond();
    }
    EXPECT_EQ(0u, session.writes.size());
    session.StepSecond();
    ASSERT_EQ(2u, session.writes.size());
    EXPECT_EQ(MakeFrame(800, 100, 0, 1), session.writes[0]);
}

TEST_F(SessionEngine, FailedSendEmptiesTheQueueAndDropsFramesDuringThePause) {
    session.Configure(false);
    for (int i = 0; i < 3; ++i) {
        session.Queue(MakeFrame(800, 100));
    }
    session.failWrites = 1;
    session.StepSecond();
    EXPECT_EQ(0u, session.FindContext(1)->sendQueue->Count());
    // This frame arrives during the pause. The next step takes it off the queue and drops it,
    // since this connection does not keep its queue.
    session.Queue(MakeFrame(801, 100));
    session.StepSecond();
    EXPECT_EQ(0u, session.FindContext(1)->sendQueue->Count());
    // Twenty more steps carry the clock past the end of the pause at tick 21. Frame 802 then is
    // the only one ever written.
    for (int s = 0; s < 20; ++s) {
        session.StepSecond();
    }
    session.Queue(MakeFrame(802, 100));
    session.StepSecond();
    ASSERT_EQ(1u, session.writes.size());
    EXPECT_EQ(802u, lim::Type(session.writes[0].data()));
}

TEST_F(SessionEngine, KeepAliveEveryIntervalMatchesTheWireBytes) {
    // A receive time-out of 0 turns the silence checks off, so no reset gets in between the
    // keep-alives.
    session.Configure(true, 0, true);
    std::vector<int> sentAt;
    for (int s = 1; s <= 16; ++s) {
        size_t before = session.writes.size();
        session.StepSecond();
        if (session.writes.size() > before) {
            sentAt.push_back(s);
        }
    }
    // The tick is 1 after the first step; keep-alives at ticks 5, 10 and 15.
    EXPECT_EQ((std::vector<int>{5, 10, 15}), sentAt);
    ASSERT_FALSE(session.writes.empty());
    EXPECT_EQ(Bytes(limtest::kKeepAliveKey1, limtest::kKeepAliveKey1 + 40), session.writes[0]);
}

TEST_F(SessionEngine, FailedKeepAlivePausesSendingWithoutAReset) {
    session.Configure(true, 0, true);
    // Four steps end just before the first keep-alive, which is due at tick 5.
    for (int s = 1; s < 5; ++s) {
        session.StepSecond();
    }
    session.Queue(MakeFrame(800, 100));
    session.failWrites = 1;
    session.StepSecond();
    EXPECT_EQ(0, session.resets);
    EXPECT_EQ(0u, session.writes.size());
    // The keep-alive is written before the queue, so it takes the one failure. The queued frame is
    // neither sent nor lost, and the pause runs from tick 5 to tick 25.
    EXPECT_EQ(1u, session.FindContext(1)->sendQueue->Count());
    EXPECT_EQ(5u + 20u, session.FindContext(1)->sendAllowedAt);
}

TEST_F(SessionEngine, SilenceResetsAfterHalfTheTimeOutAndReportsAfterTheWhole) {
    struct Case {
        uint16_t timeout;
        std::vector<int> resetsAt;
        std::vector<int> timeoutsAt;
    };
    // The first reset comes when the silence is past 5 seconds, the report when it is past 10. The
    // report at 12 starts both counts again: 12 + 6 = 18 and 12 + 11 = 23, then 23 + 6 = 29. A
    // time-out of 0 gives neither.
    for (const Case& c : {Case{10, {7, 18, 29}, {12, 23}}, Case{0, {}, {}}}) {
        ScriptedSession s;
        s.Configure(true, c.timeout);
        std::vector<int> resetsAt;
        std::vector<int> timeoutsAt;
        for (int t = 1; t <= 30; ++t) {
            int r = s.resets;
            int o = s.timeouts;
            s.StepSecond();
            if (s.resets > r) {
                resetsAt.push_back(t);
            }
            if (s.timeouts > o) {
                timeoutsAt.push_back(t);
            }
        }
        EXPECT_EQ(c.resetsAt, resetsAt) << "time-out " << c.timeout;
        EXPECT_EQ(c.timeoutsAt, timeoutsAt) << "time-out " << c.timeout;
    }
}

TEST_F(SessionEngine, AReceivedFrameRestartsBothSilenceCounts) {
    session.Configure();
    Bytes a = MakeFrame(500, 40);
    for (int t = 1; t <= 30; ++t) {
        // A frame every 4 steps keeps the silence below the 5 seconds at which a reset comes near.
        // Without the frames, 30 steps would bring three resets and two reports.
        if (t % 4 == 0) {
            session.OnConnectionBytes(1, a.data(), 40);
        }
        session.StepSecond();
    }
    EXPECT_EQ(0, session.resets);
    EXPECT_EQ(0, session.timeouts);
}

TEST_F(SessionEngine, ConfiguringAConfiguredKeyClosesTheOldLinkAndDropsItsQueue) {
    session.Configure();
    session.Queue(MakeFrame(800, 100));
    session.Configure();
    EXPECT_EQ((std::vector<int32_t>{1}), session.closed);
    EXPECT_EQ((std::vector<int32_t>{1, 1}), session.opened);
    // The queue is dropped although `keepQueue` is true: that setting covers a link that fails,
    // not a new configuration of the key.
    EXPECT_EQ(0u, session.FindContext(1)->sendQueue->Count());
}

TEST_F(SessionEngine, QueueForSendWithoutAConnectionDeletesTheFrame) {
    // No key was configured, so there is no queue to hold the frame. It is still taken from the
    // caller, as the null check in Queue shows.
    session.Queue(MakeFrame(800, 100));
    session.StepSecond();
    EXPECT_TRUE(session.writes.empty());
}

// A socket that takes only part of what is offered: the rest waits, a frame
// cut in the middle is finished first, and a write that ends exactly between
// two frames loses neither.
TEST_F(SessionEngine, WhatTheSocketDoesNotTakeWaitsAndGoesOnWhole) {
    // 100 ends the write exactly after the first frame, 150 cuts the second one in its middle, and
    // 0 takes nothing at all.
    for (int room : {100, 150, 0}) {
        ScriptedSession s;
        s.Configure();
        for (int i = 0; i < 3; ++i) {
            s.Queue(MakeFrame(800 + i, 100));
        }
        s.room = room;
        s.StepSecond();
        s.room = -1;
        s.StepSecond();
        Bytes wire;
        // Only the joined stream counts, not how it was split into writes. The three types differ,
        // so a lost, repeated or swapped frame would show.
        for (const Bytes& w : s.writes) {
            wire.insert(wire.end(), w.begin(), w.end());
        }
        Bytes expected;
        for (int i = 0; i < 3; ++i) {
            Bytes f = MakeFrame(800 + i, 100);
            expected.insert(expected.end(), f.begin(), f.end());
        }
        EXPECT_EQ(expected, wire) << "room " << room;
        // A short write is not a failure: it must bring neither a reset nor a pause.
        EXPECT_EQ(0, s.resets) << "room " << room;
        EXPECT_EQ(0u, s.FindContext(1)->sendAllowedAt) << "room " << room;
    }
}

} // namespace
