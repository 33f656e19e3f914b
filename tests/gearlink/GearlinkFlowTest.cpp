// How frames flow through the exported interface: promptly, and without loss
// while the host keeps up; bounded, and never at the cost of a notification,
// when it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "include/gearlink.h"
#include "platform/platform.h"
#include "tests/gearlink/GearlinkHost.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::Clock;
using limtest::FakePeer;
using limtest::GearlinkHost;
using limtest::MakeFrame;
using limtest::Seconds;

constexpr char kLoopback[16] = "127.0.0.1";

Bytes Numbered(uint32_t type, uint32_t total, uint32_t serial) {
    Bytes f = MakeFrame(type, total);
    lim::SetWord(f.data(), lim::kWordParam0, serial);
    lim::FixCheckWord(f.data());
    return f;
}

class GearlinkFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Init());
        device.SetReplyToKeepAlive(true);
        ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
        ASSERT_TRUE(host.WaitStatus(1, GEARLINK_CONNECTED, 1, 5000));
        ASSERT_TRUE(device.WaitAccepted(1, 5000));
    }
    void TearDown() override { EXPECT_TRUE(GearlinkDestory()); }

    GearlinkHost host;
    FakePeer device;
};

TEST_F(GearlinkFlow, AFrameReachesTheCallbackWellWithinOneOldPeriod) {
    // The steps of old were 20 ms on the device side and 100 ms at the
    // dispatcher; a frame now goes as soon as it is read.
    std::vector<double> took;
    for (uint32_t i = 0; i < 20; ++i) {
        Clock::time_point start = Clock::now();
        ASSERT_TRUE(device.Send(Numbered(700, 80, i)));
        ASSERT_TRUE(host.WaitData(i + 1, 5000));
        took.push_back(Seconds(start, Clock::now()));
        plat::SleepMs(5);
    }
    std::sort(took.begin(), took.end());
    // Less than half the dispatcher's old period even where every wake-up
    // of the three threads on the way waits for a loaded processor.
    EXPECT_LT(took[took.size() / 2], 0.050);
    EXPECT_LT(took.back(), 0.5);
}

// Many small frames in a loop. (Large ones that fill the socket's buffers
// while the device does not read are GearlinkPressure's.)
TEST_F(GearlinkFlow, AHostThatSendsInALoopLosesNoFrameAndKeepsTheLink) {
    constexpr uint32_t kFrames = 5000;
    for (uint32_t i = 0; i < kFrames; ++i) {
        Bytes f = Numbered(701, 80, i);
        ASSERT_TRUE(SendLIM(1, f.data(), 0));
    }
    ASSERT_TRUE(device.WaitTypeCount(701, kFrames, 20000));
    uint32_t next = 0;
    for (const Bytes& f : device.Frames()) {
        if (lim::Type(f.data()) == 701) {
            EXPECT_EQ(next++, lim::GetWord(f.data(), lim::kWordParam0));
        }
    }
    EXPECT_EQ(0u, host.Count(1, GEARLINK_CLOSING));
    EXPECT_EQ(1, device.Accepted());
}

// A burst is data the host asked for: however slow the host is at taking
// 1.6 MB of it, the device waits on TCP flow control and nothing is lost.
TEST_F(GearlinkFlow, ABurstFromTheDeviceArrivesWholeAndInOrder) {
    constexpr uint32_t kFrames = 20000;
    Bytes burst;
    burst.reserve(kFrames * 80);
    for (uint32_t i = 0; i < kFrames; ++i) {
        Bytes f = Numbered(702, 80, i);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(device.Send(burst));
    ASSERT_TRUE(host.WaitData(kFrames, 20000));
    std::vector<limtest::DataEvent> got = host.Data();
    ASSERT_EQ(kFrames, got.size());
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(i, lim::GetWord(got[i].frame.data(), lim::kWordParam0));
    }
}

// A host whose data callback stalls on the first frame while the device
// keeps sending large frames.
struct StallingHost {
    static void LIM_CALL OnData(int32_t, uint32_t, const uint8_t* frame, uint32_t, void* user) {
        StallingHost* h = static_cast<StallingHost*>(user);
        if (h->delivered.fetch_add(1) == 0) {
            h->sawConnectedFirst = h->connected.load();
            // Stuck until everything was sent, and a while longer for the
            // library to read it: however slow the build, the backlog forms.
            for (int i = 0; i < 2000 && !h->allSent.load(); ++i) {
                plat::SleepMs(10);
            }
            plat::SleepMs(1500);
        }
        h->lastSerial = lim::GetWord(frame, lim::kWordParam0);
    }
    static void LIM_CALL OnStatus(int32_t, int32_t code, const char*, int32_t, void* user) {
        StallingHost* h = static_cast<StallingHost*>(user);
        if (code == GEARLINK_CONNECTED) {
            h->connected = true;
            h->connectedBeforeData = h->delivered.load() == 0;
        }
    }
    std::atomic<bool> allSent{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> connectedBeforeData{false};
    std::atomic<bool> sawConnectedFirst{false};
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> lastSerial{0};
};

TEST(GearlinkBackPressure, ASlowHostLosesTheOldestDataWithinTheByteBoundButNoNotification) {
    StallingHost host;
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    ASSERT_TRUE(GearlinkInit(&host, &StallingHost::OnData, &StallingHost::OnStatus));
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(device.WaitAccepted(1, 5000));
    // 50 frames of 1.9 MB right after the connect: about 95 MB, far more
    // than the 8 MiB that wait for the host in the device's queue.
    constexpr uint32_t kFrames = 50;
    constexpr uint32_t kSize = 1900000;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(device.Send(Numbered(703, kSize, i)));
    }
    host.allSent = true;
    for (int i = 0; i < 3000 && host.lastSerial.load() != kFrames - 1; ++i) {
        plat::SleepMs(10);
    }
    EXPECT_EQ(kFrames - 1, host.lastSerial.load());
    EXPECT_TRUE(host.connected.load());
    EXPECT_TRUE(host.connectedBeforeData.load());
    EXPECT_TRUE(host.sawConnectedFirst.load());
    // What was held never exceeded the bound: the frames that made it are
    // at most the bound's worth, plus the one in the callback and what the
    // device's own connection held on its way.
    EXPECT_LT(host.delivered.load(), 45u);
    EXPECT_GT(host.delivered.load(), 1u);
    EXPECT_TRUE(GearlinkDestory());
}

TEST(GearlinkReopen, AfterAnyInterleavingTheLinkGoesWhereTheLast2001Says) {
    constexpr int kPeers = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    GearlinkHost host;
    FakePeer peers[kPeers];
    ASSERT_TRUE(host.Init());
    ASSERT_TRUE(OpenGearlink(1, kLoopback, peers[0].Port()));
    ASSERT_TRUE(host.WaitStatus(1, GEARLINK_CONNECTED, 1, 5000));
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k) {
            threads.emplace_back([&, k] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                OpenGearlink(1, kLoopback, peers[(k + round) % kPeers].Port());
            });
        }
        go = true;
        for (std::thread& t : threads) {
            t.join();
        }
        // Settled: no event for a while after the last reopen.
        size_t seen = 0;
        for (int i = 0; i < 100; ++i) {
            plat::SleepMs(50);
            size_t now = host.Status().size();
            if (now == seen && i > 4) {
                break;
            }
            seen = now;
        }
        int32_t named = -1;
        for (const limtest::StatusEvent& e : host.Status()) {
            if (e.code == GEARLINK_CONNECTED) {
                named = e.port;
            }
        }
        Bytes probe = Numbered(900 + static_cast<uint32_t>(round), 40, 0);
        ASSERT_TRUE(SendLIM(1, probe.data(), 0));
        int holder = -1;
        for (int i = 0; i < 300 && holder < 0; ++i) {
            for (int k = 0; k < kPeers; ++k) {
                if (peers[k].CountOfType(900 + static_cast<uint32_t>(round)) > 0) {
                    holder = k;
                }
            }
            plat::SleepMs(10);
        }
        ASSERT_GE(holder, 0) << "round " << round;
        EXPECT_EQ(named, peers[holder].Port()) << "round " << round;
    }
    EXPECT_TRUE(GearlinkDestory());
}

TEST(GearlinkReopen, AReopenDuringAConnectionAttemptReturnsAtOnceAndConnects) {
    GearlinkHost host;
    limtest::RefusingPort refusing;
    FakePeer device;
    ASSERT_TRUE(host.Init());
    ASSERT_TRUE(OpenGearlink(2, kLoopback, refusing.Port()));
    // Inside the 1.5 s that a refused attempt lasts.
    plat::SleepMs(300);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(OpenGearlink(2, kLoopback, device.Port()));
    EXPECT_LT(Seconds(start, Clock::now()), 0.3);
    ASSERT_TRUE(host.WaitStatus(2, GEARLINK_CONNECTED, 1, 5000));
    EXPECT_LT(Seconds(start, Clock::now()), 1.0);
    EXPECT_TRUE(GearlinkDestory());
}

} // namespace
