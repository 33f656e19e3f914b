// The host's memory budget through the exported interface: set and read
// back, held by a flood that a slow host cannot keep up with, shared so that
// a quiet device loses nothing, and refused to SendLIM once spent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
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
using limtest::StreamDevice;
using limtest::WaitUntil;

constexpr char kLoopback[16] = "127.0.0.1";
constexpr uint64_t kMiB = 1 << 20;
constexpr int32_t kQuiet = 9;

struct Host {
    static void LIM_CALL OnData(int32_t id, uint32_t, const uint8_t*, uint32_t, void* user) {
        Host* h = static_cast<Host*>(user);
        if (id == kQuiet) {
            ++h->quiet;
            return;
        }
        // A host that falls behind the flood: each frame costs it a while.
        std::this_thread::sleep_for(std::chrono::microseconds(h->costUs));
    }
    static void LIM_CALL OnStatus(int32_t, int32_t, const char*, int32_t, void*) {}
    bool Init() { return GearlinkInit(this, &OnData, &OnStatus); }
    std::atomic<uint64_t> quiet{0};
    int costUs = 2000;
};

GearlinkBudget Budget(uint64_t set, bool doSet = true) {
    GearlinkBudget b{};
    b.size = sizeof b;
    b.set = doSet ? 1 : 0;
    b.hostBytes = set;
    EXPECT_TRUE(GearlinkSetBudget(&b));
    return b;
}

GearlinkStats Stats(int32_t id) {
    GearlinkStats s{};
    EXPECT_TRUE(GearlinkGetStats(id, &s, sizeof s));
    return s;
}

class GearlinkBudgetTest : public ::testing::Test {
protected:
    void TearDown() override {
        GearlinkDestory();
        Budget(0);
    }
    // Outlives the library's callbacks: destroyed after TearDown.
    Host host;
};

TEST_F(GearlinkBudgetTest, IsSetReadBackAndFilledOnlyAsFarAsTheHostKnows) {
    EXPECT_FALSE(GearlinkSetBudget(nullptr));
    GearlinkBudget b{};
    b.size = 15;
    b.set = 1;
    b.hostBytes = 64 * kMiB;
    EXPECT_FALSE(GearlinkSetBudget(&b));
    // Before GearlinkInit too.
    EXPECT_EQ(64 * kMiB, Budget(64 * kMiB).hostBytes);
    EXPECT_EQ(64 * kMiB, Budget(0, false).hostBytes) << "a read changes nothing";
    const GearlinkBudget dflt = Budget(0);
    EXPECT_EQ(dflt.defaultBytes, dflt.hostBytes);
    EXPECT_EQ(sizeof(GearlinkBudget), dflt.size);
    if (sizeof(void*) < 8) {
        EXPECT_LE(dflt.defaultBytes, 512 * kMiB);
    }
    EXPECT_EQ(kMiB, Budget(1).hostBytes) << "at least 1 MiB";
    // A host that knows only the first three fields.
    uint8_t bytes[sizeof(GearlinkBudget)];
    std::memset(bytes, 0xEE, sizeof bytes);
    GearlinkBudget older{};
    older.size = offsetof(GearlinkBudget, heldBytes) + 8 + 3;
    older.set = 0;
    std::memcpy(bytes, &older, sizeof older - 16);
    ASSERT_TRUE(GearlinkSetBudget(reinterpret_cast<GearlinkBudget*>(bytes)));
    GearlinkBudget head;
    std::memcpy(&head, bytes, sizeof head);
    EXPECT_EQ(offsetof(GearlinkBudget, heldBytes) + 8, head.size);
    for (size_t i = head.size; i < sizeof bytes; ++i) {
        ASSERT_EQ(0xEE, bytes[i]) << "byte " << i;
    }
}

// Three devices flood a host that cannot keep up, each alone allowed more
// than the whole budget: together they stay within it, and a quiet device
// beside them gets every frame it sends.
TEST_F(GearlinkBudgetTest, AFloodStaysWithinTheBudgetAndAQuietDeviceLosesNothing) {
    constexpr uint64_t kBudget = 4 * kMiB;
    Budget(kBudget);
    ASSERT_TRUE(host.Init());
    StreamDevice::Plan plan;
    plan.frameSize = 64 * 1024;
    plan.frames = UINT32_MAX;
    // Together about twice what the host takes (500 frames a second): far
    // behind it, without a flood that holds a loaded machine's cores.
    plan.rate = 300;
    StreamDevice a(plan), b(plan), c(plan);
    FakePeer quiet;
    ASSERT_TRUE(OpenGearlink(1, kLoopback, a.Port()));
    ASSERT_TRUE(OpenGearlink(2, kLoopback, b.Port()));
    ASSERT_TRUE(OpenGearlink(3, kLoopback, c.Port()));
    ASSERT_TRUE(OpenGearlink(kQuiet, kLoopback, quiet.Port()));
    ASSERT_TRUE(quiet.WaitAccepted(1, 5000));
    uint64_t most = 0;
    constexpr int kQuietFrames = 8;
    for (int i = 0; i < kQuietFrames; ++i) {
        ASSERT_TRUE(quiet.Send(limtest::MakeFrame(3000, 200)));
        for (int look = 0; look < 25; ++look) {
            most = std::max(most, Budget(0, false).heldBytes);
            plat::SleepMs(20);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return host.quiet.load() == kQuietFrames; }, 5000))
        << host.quiet.load() << " received " << Stats(kQuiet).framesReceived << " waiting "
        << Stats(kQuiet).waitingToHostFrames << " held " << Budget(0, false).heldBytes;
    std::printf("held at most %llu KiB of a budget of %llu KiB\n",
                static_cast<unsigned long long>(most / 1024),
                static_cast<unsigned long long>(kBudget / 1024));
    // A frame's look ahead of the count and the receive buffers' growth by
    // one step each.
    EXPECT_LE(most, kBudget + 3 * kMiB);
    const GearlinkStats q = Stats(kQuiet);
    EXPECT_EQ(0u, q.droppedMemoryFrames + q.droppedBehindFrames);
    uint64_t flooded = 0;
    for (int32_t id : {1, 2, 3}) {
        const GearlinkStats s = Stats(id);
        flooded += s.framesReceived;
        EXPECT_EQ(s.framesReceived, s.framesDelivered + s.droppedBehindFrames +
                                        s.droppedNoCallbackFrames + s.droppedMemoryFrames +
                                        s.waitingToHostFrames);
    }
    EXPECT_GT(flooded, 0u);
}

// Once the budget is spent by what waits for a device that reads nothing,
// SendLIM to it says false; a device that holds little still gets its
// frames, the room taken from the one that holds the most.
TEST_F(GearlinkBudgetTest, SendLimSaysFalseOnceSpentAndADeviceThatHoldsLittleStillSends) {
    // Large beside what one write pass takes out of a device's inbox (which
    // can no longer be taken back), so that most of what the stuck device
    // holds stays in its inbox however the passes fall on a loaded machine.
    constexpr uint64_t kSpent = 8 * kMiB;
    Budget(kSpent);
    ASSERT_TRUE(host.Init());
    StreamDevice::Plan plan;
    plan.frames = 1000;
    plan.rate = 5; // keeps the link from its silence reset
    StreamDevice stuck(plan);
    stuck.SetReading(false);
    StreamDevice reader(plan);
    ASSERT_TRUE(OpenGearlink(1, kLoopback, stuck.Port()));
    ASSERT_TRUE(OpenGearlink(2, kLoopback, reader.Port()));
    ASSERT_TRUE(WaitUntil([] { return Stats(1).linkUp == 1 && Stats(2).linkUp == 1; }, 5000));
    Bytes frame = limtest::MakeFrame(901, 64 * 1024);
    int refused = 0;
    for (uint32_t i = 0; i < 400; ++i) {
        lim::SetWord(frame.data(), lim::kWordParam0, i);
        if (!SendLIM(1, frame.data(), 0)) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(Budget(0, false).heldBytes, kSpent + 64 * 1024);
    for (uint32_t i = 0; i < 5; ++i) {
        lim::SetWord(frame.data(), lim::kWordParam0, i);
        EXPECT_TRUE(SendLIM(2, frame.data(), 0)) << "frame " << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return reader.Checked() == 5; }, 5000)) << reader.Checked();
    const GearlinkStats s = Stats(1);
    EXPECT_EQ(s.framesAccepted, s.framesWritten + s.droppedSendBoundFrames +
                                    s.droppedLinkDownFrames + s.droppedCutFrames +
                                    s.droppedNotSentFrames + s.droppedMemorySendFrames +
                                    s.waitingToDeviceFrames);
}

} // namespace

// A SendLIM that is refused leaves the frames already accepted where they
// are: the room its frame would have needed is made only once the send bound
// and the budget both allow it. Before the refused frame, one frame is on
// its way into the socket and one in the send queue (neither can be taken
// back), and one waits in the inbox. One case meets the send bound; in the
// other the budget, spent by another device, refuses a frame for which the
// send bound would have taken the one that waits.
TEST_F(GearlinkBudgetTest, ARefusedSendLimTakesNoAcceptedFrameAway) {
    struct Case {
        const char* name;
        uint64_t budget;     // 0: the default, far beyond these frames
        uint32_t otherBytes; // held first for another device; 0: none
        uint32_t refused;    // the frame that finds no room
    };
    constexpr uint32_t kOnItsWay = 16 * kMiB, kQueued = 2 * kMiB, kWaiting = 64 * 1024;
    // 16 MiB + 2 MiB + 64 KiB + it: just past the 64 MiB bound.
    const Case cases[] = {
        {"send bound", 0, 0, 64 * kMiB},
        {"budget", 70 * kMiB, 40 * kMiB, 46 * kMiB - 1024},
    };
    ASSERT_TRUE(host.Init());
    host.costUs = 0;
    StreamDevice::Plan plan;
    plan.frames = 1000;
    plan.rate = 5; // keeps the link from its silence reset
    // Slow: a frame of megabytes stays on its way for a minute.
    plan.readRate = 256 * 1024;
    int32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Budget(c.budget);
        StreamDevice other(plan), device(plan);
        const int32_t otherId = id++, deviceId = id++;
        ASSERT_TRUE(OpenGearlink(otherId, kLoopback, other.Port()));
        ASSERT_TRUE(OpenGearlink(deviceId, kLoopback, device.Port()));
        ASSERT_TRUE(WaitUntil(
            [&] { return Stats(otherId).linkUp == 1 && Stats(deviceId).linkUp == 1; }, 5000));
        if (c.otherBytes != 0) {
            Bytes held = limtest::MakeFrame(901, c.otherBytes);
            ASSERT_TRUE(SendLIM(otherId, held.data(), 0));
        }
        Bytes first = limtest::MakeFrame(901, kOnItsWay);
        ASSERT_TRUE(SendLIM(deviceId, first.data(), 0));
        // The device reads from it: it is being written.
        const uint64_t readBefore = device.BytesRead();
        ASSERT_TRUE(WaitUntil([&] { return device.BytesRead() > readBefore + 64 * 1024; }, 5000));
        Bytes queued = limtest::MakeFrame(901, kQueued);
        ASSERT_TRUE(SendLIM(deviceId, queued.data(), 0));
        Bytes waiting = limtest::MakeFrame(901, kWaiting);
        ASSERT_TRUE(SendLIM(deviceId, waiting.data(), 0));
        Bytes big = limtest::MakeFrame(901, c.refused);
        EXPECT_FALSE(SendLIM(deviceId, big.data(), 0));
        const GearlinkStats s = Stats(deviceId);
        EXPECT_EQ(0u, s.droppedSendBoundFrames);
        EXPECT_EQ(0u, s.droppedMemorySendFrames);
        EXPECT_EQ(3u, s.waitingToDeviceFrames + s.framesWritten);
        EXPECT_TRUE(CloseGearlink(otherId));
        EXPECT_TRUE(CloseGearlink(deviceId));
    }
}

// A budget spent by a flood from more devices than it has chunks of room:
// a device that holds nothing still reads its keep-alive replies, and keeps
// its link, however far the host stays behind the others.
TEST_F(GearlinkBudgetTest, ADeviceThatHoldsNothingKeepsItsLinkWhileOthersSpendTheBudget) {
    // The least budget, shared by more flooding devices than it holds
    // chunks of a read.
    Budget(kMiB);
    host.costUs = 5000;
    ASSERT_TRUE(host.Init());
    StreamDevice::Plan plan;
    plan.frameSize = 64 * 1024;
    plan.frames = UINT32_MAX;
    plan.rate = 10; // together above what the host takes (200 a second)
    constexpr int kFlooding = 40;
    std::vector<std::unique_ptr<StreamDevice>> flood;
    constexpr int32_t kFirst = kQuiet + 1;
    for (int32_t id = kFirst; id < kFirst + kFlooding; ++id) {
        flood.emplace_back(new StreamDevice(plan));
        ASSERT_TRUE(OpenGearlink(id, kLoopback, flood.back()->Port()));
    }
    StreamDevice::Plan silent;
    StreamDevice quiet(silent); // answers keep-alives, sends nothing else
    ASSERT_TRUE(OpenGearlink(kQuiet, kLoopback, quiet.Port()));
    ASSERT_TRUE(WaitUntil([] { return Stats(kQuiet).linkUp == 1; }, 5000));
    // Two keep-alives and past the silence that resets a link.
    plat::SleepMs(13000);
    const GearlinkStats q = Stats(kQuiet);
    EXPECT_EQ(0u, q.resetsSilence);
    EXPECT_EQ(1u, q.connections);
    EXPECT_GE(q.keepAliveReplies, 2u);
    uint64_t dropped = 0;
    for (int32_t id = kFirst; id < kFirst + kFlooding; ++id) {
        dropped += Stats(id).droppedMemoryFrames + Stats(id).droppedBehindFrames;
    }
    // The flood did spend the budget.
    EXPECT_GT(dropped, 0u);
}
