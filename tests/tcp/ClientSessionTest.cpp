// One CDP_TCP_CLIENT with its worker thread against a fake peer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/LimFrame.h"
#include "tcp/CDP_TCP_CLIENT.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::FakePeer;
using limtest::MakeFrame;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTrigger = 9000; // makes the worker queue a burst itself

// Records what the worker hands to HandleMessage and queues host frames
// (route 0) for sending, as a device connection does.
class Session : public CDP_TCP_CLIENT {
public:
    explicit Session(uint16_t port, bool keepQueue = true) : CDP_TCP_CLIENT(3, nullptr) {
        Configure(port, keepQueue);
    }
    ~Session() override { Stop(); }

    void Configure(uint16_t port, bool keepQueue = true) {
        char address[16] = "127.0.0.1";
        ConfigureConnection(1, address, port, 2048000, 1024000, 20, 10, true, 5, 100, true, true, 1,
                            keepQueue);
    }

    bool HandleMessage(uint8_t* frame) override {
        if (lim::Type(frame) == kTrigger) {
            for (int i = 0; i < 100; ++i) {
                Bytes f = MakeFrame(800, 10000, 0, static_cast<uint8_t>(i));
                uint8_t* copy = lim::CopyFrame(f.data());
                QueueForSend(copy);
            }
            return true;
        }
        if (lim::Route(frame) == 0) {
            QueueForSend(frame);
            return false;
        }
        std::lock_guard<std::mutex> hold(lock);
        received.emplace_back(frame, frame + lim::TotalLength(frame));
        return true;
    }
    void OnSlotClosing(int, plat::SocketHandle, const char*) override { ++closings; }
    bool OnSlotConnectedNotify(int, const char*, int32_t) override {
        ++connects;
        return true;
    }
    int WriteParts(int32_t key, const plat::SendPart* parts, int count) override {
        if (failNextDataWrite.exchange(false) && parts[0].count > 40) {
            return -1;
        }
        int w = CDP_TCP_CLIENT::WriteParts(key, parts, count);
        for (int i = 0; i < count; ++i) {
            if (parts[i].count == 10000) {
                ++passWrites;
            }
        }
        return w;
    }
    int GetSendBufferSize(int32_t key) override {
        int real = CDP_TCP_CLIENT::GetSendBufferSize(key);
        return forcedSendBuffer != 0 && real > 0 ? forcedSendBuffer : real;
    }
    void OnSendPass() override {
        if (passWrites > 0) {
            std::lock_guard<std::mutex> hold(lock);
            perPass.push_back(passWrites);
            passWrites = 0;
        }
    }

    void Send(const Bytes& frame) {
        uint8_t* copy = lim::CopyFrame(frame.data());
        lim::SetRoute(copy, 0);
        Inbox().Push(copy);
    }
    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }
    bool WaitReceived(size_t n, int timeoutMs) {
        for (int i = 0; i < timeoutMs / 10 && Received().size() < n; ++i) {
            plat::SleepMs(10);
        }
        return Received().size() >= n;
    }

    std::mutex lock;
    std::vector<Bytes> received;
    std::vector<int> perPass;
    int passWrites = 0;
    int forcedSendBuffer = 0;
    std::atomic<int> closings{0};
    std::atomic<int> connects{0};
    std::atomic<bool> failNextDataWrite{false};
    std::atomic<int> steps{0};

    void Step() override {
        ++steps;
        CDP_TCP_CLIENT::Step();
    }
};

bool WaitUntil(int timeoutMs, const std::function<bool()>& done) {
    for (int i = 0; i < timeoutMs / 10 && !done(); ++i) {
        plat::SleepMs(10);
    }
    return done();
}

TEST(ClientSession, ExchangesFramesBothWaysAndSendsGoldenKeepAlives) {
    FakePeer peer;
    Session s(peer.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));

    Bytes down = MakeFrame(600, 1000, 0x77);
    lim::SetWord(down.data(), lim::kWordCheck, 0); // the session fixes it
    s.Send(down);
    Bytes up = MakeFrame(601, 300, 0xFFFF);
    ASSERT_TRUE(peer.Send(up));

    ASSERT_TRUE(s.WaitReceived(1, 3000));
    Bytes got = s.Received()[0];
    EXPECT_EQ(1u, lim::Route(got.data()));
    EXPECT_EQ(0, std::memcmp(got.data() + 12, up.data() + 12, up.size() - 12));

    ASSERT_TRUE(peer.WaitTypeCount(600, 1, 3000));
    // The keep-alive comes once the seconds tick reaches 5.
    ASSERT_TRUE(peer.WaitTypeCount(lim::kTypeKeepAlive, 1, 9000));
    for (const Bytes& f : peer.Frames()) {
        if (lim::Type(f.data()) == 600) {
            Bytes expected = down;
            lim::SetRoute(expected.data(), 0);
            lim::FixCheckWord(expected.data());
            EXPECT_EQ(expected, f);
        }
        if (lim::Type(f.data()) == lim::kTypeKeepAlive) {
            EXPECT_EQ(Bytes(limtest::kKeepAliveKey1, limtest::kKeepAliveKey1 + 40), f);
        }
    }
}

TEST(ClientSession, ReconnectsByItselfAfterThePeerClosesOrResets) {
    FakePeer peer;
    Session s(peer.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    peer.CloseConnection();
    ASSERT_TRUE(peer.WaitAccepted(2, 5000));
    ASSERT_TRUE(WaitUntil(2000, [&] { return s.connects >= 2; }));
    peer.ResetConnection();
    ASSERT_TRUE(peer.WaitAccepted(3, 5000));
    EXPECT_TRUE(WaitUntil(2000, [&] { return s.connects >= 3; }));
    EXPECT_GE(s.closings, 2);
    // The new link carries frames again.
    ASSERT_TRUE(peer.Send(MakeFrame(601, 40)));
    EXPECT_TRUE(s.WaitReceived(1, 3000));
}

TEST(ClientSession, ARefusingPeerIsRetriedAboutEveryOneAndAHalfSeconds) {
    limtest::RefusingPort refusing;
    Session s(refusing.Port());
    ASSERT_TRUE(s.Start());
    auto start = Clock::now();
    ASSERT_TRUE(WaitUntil(10000, [&] { return s.closings >= 4; }));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Four attempts of about 1.5 s each, with 20 ms between them.
    EXPECT_GE(took, 4 * 1.4);
    EXPECT_LE(took, 4 * 1.5 + 3.0);
    EXPECT_EQ(0, s.connects);
}

TEST(ClientSession, StreamAbuseCostsBytesNeverAFrameTwiceOrEarly) {
    FakePeer peer;
    Session s(peer.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));

    Bytes badCheck = MakeFrame(610, 60);
    lim::SetWord(badCheck.data(), lim::kWordCheck, 1);
    Bytes shortLength = MakeFrame(611, 40);
    lim::SetWord(shortLength.data(), lim::kWordTotalLength, 20);
    lim::FixCheckWord(shortLength.data());
    Bytes first = MakeFrame(612, 200, 0, 1);
    Bytes split = MakeFrame(613, 120, 0, 2);
    Bytes stream = limtest::Concat({Bytes(17, 0xA5), badCheck, shortLength, first});
    ASSERT_TRUE(peer.Send(stream, 7, 1));
    ASSERT_TRUE(peer.Send(split, 1, 1));
    ASSERT_TRUE(s.WaitReceived(2, 5000));
    plat::SleepMs(200);
    std::vector<Bytes> got = s.Received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(612u, lim::Type(got[0].data()));
    EXPECT_EQ(0, std::memcmp(got[0].data() + 12, first.data() + 12, first.size() - 12));
    EXPECT_EQ(613u, lim::Type(got[1].data()));
    EXPECT_EQ(0, std::memcmp(got[1].data() + 12, split.data() + 12, split.size() - 12));
}

TEST(ClientSession, AFrameLongerThanTheReceiveBufferCostsOnlyItsBytes) {
    FakePeer peer;
    Session s(peer.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    Bytes huge = MakeFrame(620, 40);
    lim::SetWord(huge.data(), lim::kWordTotalLength, 0x7FFFFFF0u);
    lim::FixCheckWord(huge.data());
    Bytes filler(2100000, 0x00);
    ASSERT_TRUE(peer.Send(limtest::Concat({huge, filler})));
    ASSERT_TRUE(peer.Send(MakeFrame(621, 64)));
    ASSERT_TRUE(s.WaitReceived(1, 5000));
    EXPECT_EQ(621u, lim::Type(s.Received()[0].data()));
}

TEST(ClientSession, SendBudgetLetsSixtyNineOfAHundredFramesOutInOnePass) {
    FakePeer peer;
    Session s(peer.Port());
    s.forcedSendBuffer = 1024000;
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    ASSERT_TRUE(WaitUntil(2000, [&] { return s.connects == 1; }));
    Bytes trigger = MakeFrame(kTrigger, 40);
    s.Send(trigger);
    ASSERT_TRUE(peer.WaitTypeCount(800, 100, 20000));
    std::lock_guard<std::mutex> hold(s.lock);
    // 69 in the first pass, the rest in the next: {69, 31}. A peer that
    // reads late (a loaded machine) leaves part of a pass unwritten, to be
    // offered again in the next; no pass offers more than the budget.
    ASSERT_FALSE(s.perPass.empty());
    EXPECT_EQ(69, s.perPass[0]);
    for (size_t i = 0; i < s.perPass.size(); ++i) {
        EXPECT_LE(s.perPass[i], 69) << "pass " << i;
    }
}

TEST(ClientSession, AFailedSendResetsTheLinkAndTheReconnectEndsThePause) {
    FakePeer peer;
    Session s(peer.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    s.failNextDataWrite = true;
    for (int i = 0; i < 3; ++i) {
        s.Send(MakeFrame(630 + i, 100));
    }
    ASSERT_TRUE(peer.WaitAccepted(2, 5000));
    // The frame in hand is lost; the two behind it leave after the reconnect,
    // long before the 20 s pause would have run out.
    ASSERT_TRUE(peer.WaitTypeCount(632, 1, 5000));
    EXPECT_EQ(0u, peer.CountOfType(630));
    EXPECT_EQ(1u, peer.CountOfType(631));
}

TEST(ClientSession, ReconfiguringAConnectedKeyMovesTheLinkToTheNewPeer) {
    FakePeer first;
    FakePeer second;
    Session s(first.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(first.WaitAccepted(1, 5000));
    ASSERT_TRUE(WaitUntil(2000, [&] { return s.connects == 1; }));
    int closingsBefore = s.closings;
    s.Configure(second.Port());
    EXPECT_EQ(closingsBefore + 1, s.closings.load());
    EXPECT_TRUE(first.WaitClientClosed(3000));
    ASSERT_TRUE(second.WaitAccepted(1, 5000));
    s.Send(MakeFrame(640, 50));
    EXPECT_TRUE(second.WaitTypeCount(640, 1, 3000));
    EXPECT_EQ(0u, first.CountOfType(640));
}

} // namespace

namespace {

TEST(ClientSession, APeerThatStopsReadingCannotHoldTheWorkerForever) {
    FakePeer peer;
    peer.SetReading(false);
    auto s = std::make_unique<Session>(peer.Port());
    // Queued before the start, so that the first step takes them all and the
    // stop waits for one blocked send at most.
    for (int i = 0; i < 4; ++i) {
        s->Send(MakeFrame(650, 3000000));
    }
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    plat::SleepMs(1000);
    auto start = Clock::now();
    s.reset();
    // The send gives up after 10 s; the stop adds its 2 s.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 16.0);
}

} // namespace

namespace {

long ResidentKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kb = std::atol(line + 6);
        }
    }
    std::fclose(f);
    return kb;
}

TEST(ClientSession, AnIdleLinkStepsOnlyWhenADutyFallsDue) {
    FakePeer peer;
    peer.SetReplyToKeepAlive(true);
    Session s(peer.Port());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    plat::SleepMs(500);
    const int before = s.steps.load();
    plat::SleepMs(6000);
    const int idle = s.steps.load() - before;
    // A keep-alive and its reply, and the checks around them: a handful of
    // steps, where stepping every 20 ms would have made three hundred.
    EXPECT_LE(idle, 20);
    EXPECT_GE(peer.CountOfType(lim::kTypeKeepAlive), 1u);
    EXPECT_EQ(1, peer.Accepted());
}

TEST(ClientSession, IdleReceiveBuffersStayOutOfMemory) {
    limtest::RefusingPort refusing;
    long before = ResidentKb();
    if (before < 0) {
        GTEST_SKIP() << "no /proc/self/status to read the resident size from";
    }
    // Twenty configured sessions hold 40 MB of receive buffers between them.
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 20; ++i) {
        sessions.emplace_back(new Session(refusing.Port()));
    }
    EXPECT_LT(ResidentKb() - before, 8 * 1024);
}

} // namespace
