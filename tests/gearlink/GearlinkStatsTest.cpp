// The counters of GearlinkGetStats against devices that count for
// themselves: every frame each way is found at exactly one counter, across a
// reconnect, under a flood that leaves the host behind, while the link is
// down and beyond the send bound; read from the callbacks and from another
// thread while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "include/gearlink.h"
#include "platform/platform.h"
#include "tests/gearlink/GearlinkHost.h"
#include "tests/support/FakePeer.h"
#include "tests/support/StreamDevice.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::FakePeer;
using limtest::GearlinkHost;
using limtest::MakeFrame;
using limtest::StreamDevice;

constexpr char kLoopback[16] = "127.0.0.1";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The library runs many times slower under a sanitizer, the device not:
// paced, the flood still outruns the slow host, not the library.
constexpr double kFloodRate = 20000;
#else
constexpr double kFloodRate = 0;
#endif

template <class Done>
bool WaitUntil(int timeoutMs, Done done) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done()) {
            return true;
        }
        plat::SleepMs(10);
    }
    return done();
}

GearlinkStats Read(int32_t id) {
    GearlinkStats s;
    std::memset(&s, 0xAB, sizeof s);
    EXPECT_TRUE(GearlinkGetStats(id, &s, sizeof s));
    EXPECT_EQ(sizeof s, s.size);
    return s;
}

// Every frame toward the host, and every one toward the device, at exactly
// one place.
void ExpectBalanced(const GearlinkStats& s) {
    EXPECT_EQ(s.framesReceived, s.framesDelivered + s.droppedBehindFrames +
                                    s.droppedNoCallbackFrames + s.droppedMemoryFrames +
                                    s.waitingToHostFrames);
    EXPECT_EQ(s.bytesReceived, s.bytesDelivered + s.droppedBehindBytes + s.droppedNoCallbackBytes +
                                   s.droppedMemoryBytes + s.waitingToHostBytes);
    EXPECT_EQ(s.framesAccepted, s.framesWritten + s.droppedSendBoundFrames +
                                    s.droppedLinkDownFrames + s.droppedCutFrames +
                                    s.droppedNotSentFrames + s.droppedMemorySendFrames +
                                    s.waitingToDeviceFrames);
    EXPECT_EQ(s.bytesAccepted, s.bytesWritten + s.droppedSendBoundBytes + s.droppedLinkDownBytes +
                                   s.droppedCutBytes + s.droppedNotSentBytes +
                                   s.droppedMemorySendBytes + s.waitingToDeviceBytes);
}

void SendFrames(int32_t id, uint32_t type, uint32_t size, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        Bytes f = MakeFrame(type, size);
        lim::SetWord(f.data(), lim::kWordParam0, i);
        ASSERT_TRUE(SendLIM(id, f.data(), 0));
    }
}

// A host that cannot keep up with a flood, reading the counters on every
// frame it is given while another thread reads them without pause.
struct SlowHost {
    static void LIM_CALL OnData(int32_t id, uint32_t, const uint8_t*, uint32_t, void* user) {
        SlowHost* h = static_cast<SlowHost*>(user);
        GearlinkStats s;
        if (GearlinkGetStats(id, &s, sizeof s)) {
            // This frame is counted as delivered before the call.
            if (s.framesDelivered != h->frames.load() + 1) {
                ++h->miscounted;
            }
        }
        ++h->frames;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> miscounted{0};
};

class GearlinkStatsTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(GearlinkDestory()); }

    // Members: the dispatcher calls into them until TearDown.
    GearlinkHost host;
    SlowHost slowHost;
};

TEST_F(GearlinkStatsTest, RefusedWithoutADeviceOrRoomAndFilledOnlyAsFarAsTheHostKnows) {
    ASSERT_TRUE(host.Init());
    GearlinkStats s;
    EXPECT_FALSE(GearlinkGetStats(1, &s, sizeof s));
    FakePeer peer;
    ASSERT_TRUE(OpenGearlink(1, kLoopback, peer.Port()));
    EXPECT_FALSE(GearlinkGetStats(1, nullptr, sizeof s));
    EXPECT_FALSE(GearlinkGetStats(1, &s, 7));
    EXPECT_FALSE(GearlinkGetStats(2, &s, sizeof s));

    // A host built against an older, shorter struct: only what it knows is
    // written, whole fields.
    uint8_t bytes[sizeof(GearlinkStats) + 8];
    std::memset(bytes, 0xEE, sizeof bytes);
    const uint32_t older = offsetof(GearlinkStats, framesAccepted) + 3;
    ASSERT_TRUE(GearlinkGetStats(1, reinterpret_cast<GearlinkStats*>(bytes), older));
    GearlinkStats head;
    std::memcpy(&head, bytes, sizeof head);
    EXPECT_EQ(offsetof(GearlinkStats, framesAccepted), head.size);
    for (size_t i = head.size; i < sizeof bytes; ++i) {
        ASSERT_EQ(0xEE, bytes[i]) << "byte " << i;
    }
    // A newer, longer one: the library fills what it has and says so.
    std::memset(bytes, 0, sizeof bytes);
    ASSERT_TRUE(GearlinkGetStats(1, reinterpret_cast<GearlinkStats*>(bytes), sizeof bytes));
    std::memcpy(&head, bytes, sizeof head);
    EXPECT_EQ(sizeof(GearlinkStats), head.size);
}

// A port bound but not listening refuses every attempt: each one counts, and
// the cause and time of the last stay readable while the device is down.
TEST_F(GearlinkStatsTest, ARefusingPortCountsItsAttemptsAndSaysRefused) {
    ASSERT_TRUE(host.Init());
    limtest::RefusingPort refusing;
    const plat::WallTime before = plat::Now();
    ASSERT_TRUE(OpenGearlink(1, kLoopback, refusing.Port()));
    // On loopback the first attempt may be refused before this read.
    GearlinkStats s = Read(1);
    EXPECT_TRUE(s.lastFailureCause == GEARLINK_CAUSE_NONE ||
                s.lastFailureCause == GEARLINK_CAUSE_REFUSED)
        << s.lastFailureCause;
    ASSERT_TRUE(WaitUntil(10000, [] { return Read(1).connectFailures >= 2; }));
    s = Read(1);
    EXPECT_EQ(GEARLINK_CAUSE_REFUSED, s.lastFailureCause);
    EXPECT_EQ(0u, s.connections);
    EXPECT_GE(s.connectAttempts, s.connectFailures);
    EXPECT_LE(s.connectAttempts, s.connectFailures + 1);
    EXPECT_GE(s.lastFailureUnixMs, static_cast<uint64_t>(before.seconds) * 1000);
    EXPECT_LE(s.lastFailureUnixMs, static_cast<uint64_t>(plat::Now().seconds + 1) * 1000);
}

TEST_F(GearlinkStatsTest, BothWaysAddUpAcrossAReconnectAndAKeepAlive) {
    ASSERT_TRUE(host.Init());
    FakePeer peer;
    peer.SetReplyToKeepAlive(true);
    ASSERT_TRUE(OpenGearlink(3, kLoopback, peer.Port()));
    ASSERT_TRUE(host.WaitStatus(3, GEARLINK_CONNECTED, 1, 5000));
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));

    Bytes fromDevice;
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes f = MakeFrame(900, 100 + i);
        fromDevice.insert(fromDevice.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.Send(fromDevice, 333));
    SendFrames(3, 901, 64, 30);
    ASSERT_TRUE(host.WaitData(20, 5000));
    ASSERT_TRUE(peer.WaitTypeCount(901, 30, 5000));

    // Closed by the device; the library connects again by itself.
    peer.CloseConnection();
    ASSERT_TRUE(host.WaitStatus(3, GEARLINK_CONNECTED, 2, 8000));
    // The 2001 can come before the device has accepted the connection.
    ASSERT_TRUE(peer.WaitAccepted(2, 5000));
    ASSERT_TRUE(peer.Send(MakeFrame(900, 40)));
    SendFrames(3, 901, 64, 10);
    ASSERT_TRUE(host.WaitData(21, 5000));
    ASSERT_TRUE(peer.WaitTypeCount(901, 40, 5000));
    ASSERT_TRUE(host.WaitStatus(3, GEARLINK_KEEPALIVE_ANSWERED, 1, 8000));

    const GearlinkStats s = Read(3);
    ExpectBalanced(s);
    const uint64_t deviceBytes = fromDevice.size() + 40;
    EXPECT_EQ(21u, s.framesReceived);
    EXPECT_EQ(deviceBytes, s.bytesReceived);
    EXPECT_EQ(21u, s.framesDelivered);
    EXPECT_EQ(deviceBytes, s.bytesDelivered);
    EXPECT_EQ(40u, s.framesAccepted);
    EXPECT_EQ(40u * 64, s.bytesAccepted);
    EXPECT_EQ(peer.CountOfType(901), s.framesWritten);
    EXPECT_EQ(40u * 64, s.bytesWritten);
    EXPECT_EQ(0u, s.waitingToHostFrames + s.waitingToDeviceFrames);
    EXPECT_EQ(0u, s.droppedBehindFrames + s.droppedNoCallbackFrames + s.droppedSendBoundFrames +
                      s.droppedLinkDownFrames + s.droppedCutFrames + s.droppedNotSentFrames);
    EXPECT_EQ(1u, s.linkUp);
    EXPECT_EQ(2u, s.connections);
    EXPECT_EQ(1u, s.resetsClosedByDevice);
    EXPECT_EQ(0u, s.resetsSilence + s.resetsWriteFailed);
    // The device counts a keep-alive once it has read it.
    EXPECT_GE(s.keepAlivesSent, peer.CountOfType(lim::kTypeKeepAlive));
    EXPECT_LE(s.keepAlivesSent, peer.CountOfType(lim::kTypeKeepAlive) + 1);
    EXPECT_GE(s.keepAliveReplies, 1u);
    EXPECT_GT(s.keepAliveRoundTripUs, 0u);
    EXPECT_LT(s.keepAliveRoundTripUs, 5000000u);
}

TEST_F(GearlinkStatsTest, AFloodThatLeavesTheHostBehindIsDeliveredOrDroppedFrameByFrame) {
    ASSERT_TRUE(GearlinkInit(&slowHost, &SlowHost::OnData, nullptr));
    StreamDevice::Plan plan;
    plan.frames = 60000;
    plan.frameSize = 200;
    plan.rate = kFloodRate;
    StreamDevice device(plan);
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> backwards{0};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        GearlinkStats last;
        std::memset(&last, 0, sizeof last);
        while (!stop) {
            GearlinkStats s;
            if (!GearlinkGetStats(1, &s, sizeof s)) {
                continue;
            }
            ++reads;
            if (s.framesReceived < last.framesReceived ||
                s.framesDelivered < last.framesDelivered ||
                s.droppedBehindFrames < last.droppedBehindFrames) {
                ++backwards;
            }
            last = s;
        }
    });
    const bool done = WaitUntil(60000, [&] {
        GearlinkStats s;
        return device.DoneSending() && GearlinkGetStats(1, &s, sizeof s) &&
               s.framesReceived == device.Sent() && s.waitingToHostFrames == 0;
    });
    stop = true;
    reader.join();
    ASSERT_TRUE(done) << device.Sent();

    const GearlinkStats s = Read(1);
    ExpectBalanced(s);
    EXPECT_EQ(plan.frames, s.framesReceived);
    EXPECT_EQ(plan.frames * plan.frameSize, s.bytesReceived);
    EXPECT_EQ(s.framesReceived, s.framesDelivered + s.droppedBehindFrames);
    EXPECT_EQ(slowHost.frames.load(), s.framesDelivered);
    EXPECT_GT(s.droppedBehindFrames, 0u);
    EXPECT_EQ(0u, s.droppedNoCallbackFrames);
    EXPECT_EQ(0u, slowHost.miscounted.load());
    EXPECT_EQ(0u, backwards.load());
    EXPECT_GT(reads.load(), 0u);
}

// Devices of small and large frames flood the host side by side, over every
// I/O thread: each frame is counted once, at one place, and reaches the host
// whole and in the order its device sent it, or is counted dropped.
struct OrderHost {
    static constexpr int kDevices = 6;
    struct Seen {
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> broken{0};
        uint32_t last = 0;
    };
    static void LIM_CALL OnData(int32_t id, uint32_t, const uint8_t* frame, uint32_t length,
                                void* user) {
        OrderHost* h = static_cast<OrderHost*>(user);
        if (id < 0 || id >= kDevices) {
            return;
        }
        Seen& s = h->seen[id];
        const uint32_t serial = lim::GetWord(frame, lim::kWordParam0);
        if ((s.frames > 0 && serial <= s.last) || length != h->sizes[id] ||
            lim::TotalLength(frame) != length || !lim::HasValidCheckWord(frame)) {
            ++s.broken;
        }
        s.last = serial;
        ++s.frames;
    }
    uint32_t sizes[kDevices] = {40, 80, 300, 2048, 2049, 5000};
    Seen seen[kDevices];
};

TEST_F(GearlinkStatsTest, DevicesFloodingSideBySideAreCountedFrameByFrameAndInOrder) {
    auto* orderHost = new OrderHost();
    ASSERT_TRUE(GearlinkInit(orderHost, &OrderHost::OnData, nullptr));
    std::vector<std::unique_ptr<StreamDevice>> devices;
    for (int i = 0; i < OrderHost::kDevices; ++i) {
        StreamDevice::Plan plan;
        plan.frameSize = orderHost->sizes[i];
        plan.frames = 4000;
        plan.rate = kFloodRate;
        devices.emplace_back(new StreamDevice(plan));
        ASSERT_TRUE(OpenGearlink(i, kLoopback, devices.back()->Port()));
    }
    const bool done = WaitUntil(60000, [&] {
        for (int i = 0; i < OrderHost::kDevices; ++i) {
            GearlinkStats s;
            // A frame counts as delivered just before its callback runs.
            if (!devices[i]->DoneSending() || !GearlinkGetStats(i, &s, sizeof s) ||
                s.framesReceived != devices[i]->Sent() || s.waitingToHostFrames != 0 ||
                s.framesDelivered != orderHost->seen[i].frames.load()) {
                return false;
            }
        }
        return true;
    });
    ASSERT_TRUE(done);
    for (int i = 0; i < OrderHost::kDevices; ++i) {
        const GearlinkStats s = Read(i);
        ExpectBalanced(s);
        EXPECT_EQ(4000u, s.framesReceived) << "device " << i;
        EXPECT_EQ(4000u * orderHost->sizes[i], s.bytesReceived) << "device " << i;
        EXPECT_EQ(s.framesReceived, s.framesDelivered + s.droppedBehindFrames) << "device " << i;
        EXPECT_GT(s.framesDelivered, 0u) << "device " << i;
        EXPECT_EQ(0u, orderHost->seen[i].broken.load()) << "device " << i;
    }
    // The callbacks end with the library.
    EXPECT_TRUE(GearlinkDestory());
    delete orderHost;
}

// Frames that the device types as notifications go to the status callback,
// but they are the device's data: counted as received, then as delivered or
// dropped, like any other, also when a slow host makes the oldest go. The
// library's own notifications count nowhere.
TEST_F(GearlinkStatsTest, FramesTypedAsNotificationsAreCountedAsData) {
    constexpr uint32_t kFrames = 3000;
    constexpr uint32_t kSize = 200;
    std::atomic<uint64_t> seen{0};
    host.statusHook = [&](const limtest::StatusEvent& e) {
        if (e.code == GEARLINK_RECEIVE_TIMEOUT) {
            ++seen;
            plat::SleepMs(5);
        }
    };
    ASSERT_TRUE(host.Init());
    StreamDevice::Plan plan;
    plan.frameType = GEARLINK_RECEIVE_TIMEOUT;
    plan.frameSize = kSize;
    plan.frames = kFrames;
    StreamDevice device(plan);
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    const bool done = WaitUntil(60000, [&] {
        const GearlinkStats s = Read(1);
        // A frame counts as delivered just before its callback runs.
        return device.DoneSending() && s.framesReceived == kFrames && s.waitingToHostFrames == 0 &&
               seen.load() == s.framesDelivered;
    });
    const GearlinkStats s = Read(1);
    ASSERT_TRUE(done) << s.framesReceived << " received, " << s.droppedBehindFrames << " dropped, "
                      << seen.load() << " seen";
    ExpectBalanced(s);
    EXPECT_EQ(uint64_t{kFrames} * kSize, s.bytesReceived);
    EXPECT_GT(s.droppedBehindFrames, 0u) << "the slow host must have fallen behind";
    EXPECT_EQ(kFrames, s.framesDelivered + s.droppedBehindFrames);
    // Every one the status callback got counted as delivered (the device
    // never falls silent for the 10 s of a 2002 of the link's own).
    EXPECT_EQ(seen.load(), s.framesDelivered);
    EXPECT_EQ(0u, s.droppedNoCallbackFrames);
    // The hook counts into this frame of the stack.
    EXPECT_TRUE(GearlinkDestory());
}

TEST_F(GearlinkStatsTest, WhileTheLinkIsDownAllButTheNewestHundredAreCountedDropped) {
    ASSERT_TRUE(host.Init());
    StreamDevice::Plan plan;
    StreamDevice device(plan, /*listen=*/false);
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(host.WaitStatus(1, GEARLINK_CLOSING, 1, 5000));
    SendFrames(1, 901, 80, 150);
    // Never sent: taken for a keep-alive reply.
    SendFrames(1, lim::kTypeKeepAliveReply, 40, 1);
    ASSERT_TRUE(WaitUntil(5000, [] {
        const GearlinkStats s = Read(1);
        return s.droppedLinkDownFrames == 50 && s.droppedNotSentFrames == 1;
    }));
    GearlinkStats s = Read(1);
    ExpectBalanced(s);
    EXPECT_EQ(0u, s.linkUp);
    EXPECT_EQ(151u, s.framesAccepted);
    EXPECT_EQ(100u, s.waitingToDeviceFrames);
    EXPECT_EQ(100u * 80, s.waitingToDeviceBytes);
    EXPECT_EQ(1u, s.droppedNotSentFrames);

    device.Listen();
    ASSERT_TRUE(WaitUntil(8000, [&] { return device.Checked() >= 100; })) << device.Checked();
    ASSERT_TRUE(WaitUntil(2000, [] { return Read(1).waitingToDeviceFrames == 0; }));
    s = Read(1);
    ExpectBalanced(s);
    EXPECT_EQ(100u, s.framesWritten);
    EXPECT_EQ(device.Checked(), s.framesWritten);
    EXPECT_EQ(50u, s.droppedLinkDownFrames);
    EXPECT_EQ(1u, s.connections);
}

TEST_F(GearlinkStatsTest, BeyondTheSendBoundTheOldestAreCountedDropped) {
    ASSERT_TRUE(host.Init());
    // A device that reads nothing but keeps talking, so that its link is
    // not reset for silence however long the sending takes.
    StreamDevice::Plan plan;
    plan.frames = 10000;
    plan.rate = 20;
    StreamDevice device(plan);
    device.SetReading(false);
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(host.WaitStatus(1, GEARLINK_CONNECTED, 1, 5000));
    // What the socket does not take waits: up to 1024 frames on their way
    // to it, behind them 64 MiB; the oldest of the rest go.
    constexpr uint32_t kFrame = 64u << 10;
    constexpr uint32_t kFrames = 3000;
    SendFrames(1, 901, kFrame, kFrames);
    ASSERT_TRUE(WaitUntil(5000, [] { return Read(1).droppedSendBoundFrames > 0; }));
    const GearlinkStats s = Read(1);
    ExpectBalanced(s);
    EXPECT_EQ(kFrames, s.framesAccepted);
    EXPECT_EQ(uint64_t{kFrames} * kFrame, s.bytesAccepted);
    EXPECT_EQ(0u, s.droppedLinkDownFrames + s.droppedCutFrames);
    EXPECT_EQ(s.droppedSendBoundFrames * kFrame, s.droppedSendBoundBytes);
}

TEST_F(GearlinkStatsTest, ASilentDeviceIsCountedAsResetForSilence) {
    ASSERT_TRUE(host.Init());
    FakePeer peer;
    peer.SetReplyToKeepAlive(false);
    ASSERT_TRUE(OpenGearlink(5, kLoopback, peer.Port()));
    ASSERT_TRUE(host.WaitStatus(5, GEARLINK_CONNECTED, 1, 5000));
    // More than 5 s with nothing received resets the link.
    ASSERT_TRUE(host.WaitStatus(5, GEARLINK_CLOSING, 1, 12000));
    ASSERT_TRUE(WaitUntil(2000, [] { return Read(5).resetsSilence == 1; }));
    const GearlinkStats s = Read(5);
    EXPECT_EQ(0u, s.resetsClosedByDevice + s.resetsWriteFailed);
    EXPECT_EQ(0u, s.keepAliveReplies);
    EXPECT_EQ(0u, s.keepAliveRoundTripUs);
    EXPECT_GE(s.keepAlivesSent, 1u);
}

TEST_F(GearlinkStatsTest, ANullDataCallbackCountsWhatItCouldNotDeliver) {
    ASSERT_TRUE(GearlinkInit(nullptr, nullptr, nullptr));
    FakePeer peer;
    ASSERT_TRUE(OpenGearlink(2, kLoopback, peer.Port()));
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    ASSERT_TRUE(peer.Send(MakeFrame(900, 48)));
    ASSERT_TRUE(WaitUntil(5000, [] { return Read(2).droppedNoCallbackFrames == 1; }));
    const GearlinkStats s = Read(2);
    ExpectBalanced(s);
    EXPECT_EQ(1u, s.framesReceived);
    EXPECT_EQ(48u, s.droppedNoCallbackBytes);
    EXPECT_EQ(0u, s.framesDelivered);
}

} // namespace
