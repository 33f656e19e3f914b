// Failures of the operating system, injected at the platform seam, driven
// through the exported interfaces of both libraries against fake devices on
// loopback: each failure must end in the behaviour the libraries promise.
#include <gtest/gtest.h>

#include <string>

#include "core/LimFrame.h"
#include "include/gearlink.h"
#include "include/gearscout.h"
#include "platform/platform.h"
#include "tests/fault/FaultInjector.h"
#include "tests/gearlink/GearlinkHost.h"
#include "tests/gearscout/PrivateNetwork.h"
#include "tests/support/FakePeer.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::FakePeer;
using limtest::GearlinkHost;
using limtest::ProcessResources;
using limtest::ResourceCount;
using plat::FaultSite;

constexpr char kLoopback[16] = "127.0.0.1";
constexpr int32_t kId = 7;

class GearlinkFault : public ::testing::Test {
protected:
    void SetUp() override { FaultInjector::DisarmAll(); }
    void TearDown() override {
        FaultInjector::DisarmAll();
        GearlinkDestory();
    }

    void OpenConnected(FakePeer& device) {
        ASSERT_TRUE(host.Init());
        ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
        ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 1, 8000));
        ASSERT_TRUE(device.WaitAccepted(1, 2000));
    }

    // The codes the host was told of, in order.
    std::string Codes() const {
        std::string s;
        for (const limtest::StatusEvent& e : host.Status()) {
            s += std::to_string(e.code) + " ";
        }
        return s;
    }

    GearlinkHost host;
};

void ExpectBackTo(const ResourceCount& baseline) {
    ResourceCount now = ProcessResources::WaitBackTo(baseline, 5000);
    EXPECT_EQ(baseline.descriptors, now.descriptors) << "descriptors";
    EXPECT_EQ(baseline.threads, now.threads) << "threads";
}

// A worker whose thread cannot be made is not there at all: the export says
// false, holds no socket and no thread, and the same call works once threads
// can be made again.
struct ThreadCase {
    const char* name;
    bool privateNetwork; // the library would join the group on the machine's interfaces
    bool (*prepare)(GearlinkHost& host, uint16_t port); // before the failing call
    bool (*call)(GearlinkHost& host, uint16_t port);
    void (*undo)();
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << c.name;
}

void LIM_CALL IgnoreDiscovery(uint32_t, const uint8_t*, uint32_t, void*) {}

const ThreadCase kThreadCases[] = {
    {"GearlinkInit", false, [](GearlinkHost&, uint16_t) { return true; },
     [](GearlinkHost& host, uint16_t) { return host.Init(); }, [] { GearlinkDestory(); }},
    {"OpenGearlink", false, [](GearlinkHost& host, uint16_t) { return host.Init(); },
     [](GearlinkHost&, uint16_t port) { return OpenGearlink(kId, kLoopback, port); },
     [] { CloseGearlink(kId); }},
    {"OpenGearscout", true, [](GearlinkHost&, uint16_t) { return true; },
     [](GearlinkHost&, uint16_t) { return OpenGearscout(nullptr, &IgnoreDiscovery); },
     [] { CloseGearscout(); }},
};

class ThreadCreationFails : public GearlinkFault,
                            public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ThreadCreationFails, ExportSaysFalseAndLeavesNothing) {
    const ThreadCase& c = GetParam();
    std::string why;
    if (c.privateNetwork && !scouttest::PrivateNetwork::Enter(&why)) {
        GTEST_SKIP() << why;
    }
    FakePeer device;
    ASSERT_TRUE(c.prepare(host, device.Port()));
    const ResourceCount baseline = ProcessResources::Now();
    FaultInjector::Arm(FaultSite::ThreadCreate, 1);
    EXPECT_FALSE(c.call(host, device.Port()));
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::ThreadCreate));
    ExpectBackTo(baseline);
    // Nothing half-made stands in the way of the next try.
    FaultInjector::DisarmAll();
    EXPECT_TRUE(c.call(host, device.Port()));
    c.undo();
}

INSTANTIATE_TEST_SUITE_P(Exports, ThreadCreationFails, ::testing::ValuesIn(kThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Attempts that fail before a connection exists are retried until one
// connects; only an attempt that had a socket reports closing it.
struct AttemptCase {
    const char* name;
    FaultSite site;
    int failures;
    const char* codesBeforeConnected;
};

void PrintTo(const AttemptCase& c, std::ostream* os) {
    *os << c.name;
}

const AttemptCase kAttemptCases[] = {
    {"SocketCreation", FaultSite::TcpSocket, 3, ""},
    {"ConnectStart", FaultSite::StartConnect, 2, "2003 2003 "},
};

class FailedAttempts : public GearlinkFault, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(FailedAttempts, AreRetriedUntilTheDeviceAccepts) {
    const AttemptCase& c = GetParam();
    FakePeer device;
    FaultInjector::Arm(c.site, 1, c.failures);
    ASSERT_TRUE(host.Init());
    ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 1, 10000)) << Codes();
    EXPECT_EQ(c.failures, FaultInjector::Failed(c.site));
    const std::string want = std::string(c.codesBeforeConnected) + "2001 ";
    EXPECT_EQ(want, Codes().substr(0, want.size())) << Codes();
    EXPECT_TRUE(device.WaitAccepted(1, 2000));
    EXPECT_EQ(1, device.Accepted());
}

INSTANTIATE_TEST_SUITE_P(Gearlink, FailedAttempts, ::testing::ValuesIn(kAttemptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GearlinkFault, RefusedBufferSizesStillConnectAndCarryFrames) {
    FakePeer device;
    FaultInjector::Arm(FaultSite::SetIntOption, 1, -1);
    OpenConnected(device);
    EXPECT_GE(FaultInjector::Failed(FaultSite::SetIntOption), 1);
    Bytes up = limtest::MakeFrame(3000, 300, 9, 1);
    ASSERT_TRUE(device.Send(up));
    ASSERT_TRUE(host.WaitData(1, 3000));
    EXPECT_EQ(up.size(), host.Data().at(0).length);
    Bytes down = limtest::MakeFrame(3001, 500);
    ASSERT_TRUE(SendLIM(kId, down.data(), 0));
    EXPECT_TRUE(device.WaitTypeCount(3001, 1, 3000));
}

// Workers that get no wake event fall back to stepping at their period:
// slower to react, but everything still arrives and everything is given back.
TEST_F(GearlinkFault, WithoutWakeEventsFramesStillFlowAndCloseGivesAllBack) {
    const ResourceCount baseline = ProcessResources::Now();
    FaultInjector::Arm(FaultSite::WakeEvent, 1, -1);
    {
        FakePeer device;
        OpenConnected(device);
        EXPECT_GE(FaultInjector::Failed(FaultSite::WakeEvent), 2); // dispatcher and device
        Bytes up = limtest::MakeFrame(3000, 300, 9, 1);
        ASSERT_TRUE(device.Send(up));
        ASSERT_TRUE(host.WaitData(1, 3000));
        Bytes down = limtest::MakeFrame(3001, 500);
        ASSERT_TRUE(SendLIM(kId, down.data(), 0));
        EXPECT_TRUE(device.WaitTypeCount(3001, 1, 3000));
        EXPECT_TRUE(CloseGearlink(kId));
        EXPECT_TRUE(GearlinkDestory());
    }
    ExpectBackTo(baseline);
}

// A raise of the wake event that cannot be written wakes nothing, but the
// next raise must: the frames behind it go out at once, not at the worker's
// next time-out, seconds later. The device answers keep-alives, so that
// the link's next duty after the first reply is the keep-alive 5 s on, and
// no silence reset wakes the worker inside the window checked here.
TEST_F(GearlinkFault, AWakeThatCannotBeSentLeavesTheNextOneWorking) {
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    OpenConnected(device);
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_KEEPALIVE_ANSWERED, 1, 8000))
        << "the first keep-alive answered, then an idle wait: " << Codes();
    plat::SleepMs(200);
    FaultInjector::Arm(FaultSite::WakeSend, 1, 1);
    Bytes lost = limtest::MakeFrame(3002, 100);
    ASSERT_TRUE(SendLIM(kId, lost.data(), 0));
    ASSERT_EQ(1, FaultInjector::Failed(FaultSite::WakeSend));
    Bytes next = limtest::MakeFrame(3003, 100);
    ASSERT_TRUE(SendLIM(kId, next.data(), 0));
    EXPECT_TRUE(device.WaitTypeCount(3003, 1, 2000));
    EXPECT_TRUE(device.WaitTypeCount(3002, 1, 100));
}

TEST_F(GearlinkFault, ReceiveErrorLosesTheLinkAndReconnects) {
    FakePeer device;
    OpenConnected(device);
    FaultInjector::Arm(FaultSite::StreamRecv, 1);
    // The next pass with bytes waiting reads them and meets the error.
    ASSERT_TRUE(device.Send(limtest::MakeFrame(3000, 40)));
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CLOSING, 1, 3000)) << Codes();
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 2, 8000)) << Codes();
    EXPECT_TRUE(device.WaitAccepted(2, 2000));
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::StreamRecv));
    // Counted as the device's side breaking the link; the frame that met
    // the error was never received.
    GearlinkStats s;
    ASSERT_TRUE(GearlinkGetStats(kId, &s, sizeof s));
    EXPECT_EQ(2u, s.connections);
    EXPECT_EQ(1u, s.resetsClosedByDevice);
    EXPECT_EQ(0u, s.resetsSilence + s.resetsWriteFailed);
}

// A write that the socket takes only in part is finished by the next one,
// for a host frame and for a keep-alive alike: the device never meets a torn
// frame, and nothing is lost or reset.
class GearlinkShortWrite : public GearlinkFault, public ::testing::WithParamInterface<bool> {};

TEST_P(GearlinkShortWrite, IsFinishedInTheNextWrite) {
    const bool keepAlive = GetParam();
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    OpenConnected(device);
    // Past the first keep-alive, the next is seconds away.
    ASSERT_TRUE(device.WaitTypeCount(lim::kTypeKeepAlive, 1, 8000));
    FaultInjector::Arm(FaultSite::StreamSend, 1);
    if (keepAlive) {
        ASSERT_TRUE(device.WaitTypeCount(lim::kTypeKeepAlive, 2, 8000));
    } else {
        Bytes frame = limtest::MakeFrame(3001, 400);
        ASSERT_TRUE(SendLIM(kId, frame.data(), 0));
        ASSERT_TRUE(device.WaitTypeCount(3001, 1, 3000));
    }
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::StreamSend));
    size_t whole = 0;
    for (const Bytes& f : device.Frames()) {
        whole += f.size();
    }
    EXPECT_EQ(whole, device.BytesReceived());
    EXPECT_EQ(0u, host.Count(kId, GEARLINK_CLOSING)) << Codes();
    EXPECT_EQ(1, device.Accepted());
    // A frame finished in two writes counts once, as written.
    GearlinkStats s;
    ASSERT_TRUE(GearlinkGetStats(kId, &s, sizeof s));
    EXPECT_EQ(keepAlive ? 0u : 1u, s.framesWritten);
    EXPECT_EQ(keepAlive ? 0u : 400u, s.bytesWritten);
    EXPECT_GE(s.keepAlivesSent, device.CountOfType(lim::kTypeKeepAlive));
    EXPECT_EQ(0u, s.droppedCutFrames + s.waitingToDeviceFrames);
}

INSTANTIATE_TEST_SUITE_P(Gearlink, GearlinkShortWrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "KeepAlive" : "HostFrame");
                         });

// Memory that runs out for one device's connection makes that open say
// false; no exception reaches the host, the host lives on, and the next open
// of the same id works.
TEST_F(GearlinkFault, UnallocatableReceiveBufferMakesTheOpenSayFalse) {
    FakePeer device;
    ASSERT_TRUE(host.Init());
    FaultInjector::Arm(FaultSite::ReceiveBuffer, 1);
    bool opened = true;
    try {
        opened = OpenGearlink(kId, kLoopback, device.Port());
    } catch (...) {
        ADD_FAILURE() << "an exception escaped OpenGearlink";
    }
    EXPECT_FALSE(opened);
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::ReceiveBuffer));
    EXPECT_FALSE(CloseGearlink(kId)) << "nothing half-open is left";
    FaultInjector::DisarmAll();
    ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
    EXPECT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 1, 8000)) << Codes();
}

// Every allocation of a frame's road fails as the system would fail it; the
// library turns each into a false or a counted drop and goes on.

TEST_F(GearlinkFault, AHostFrameWithoutMemoryMakesSendLimSayFalse) {
    FakePeer device;
    OpenConnected(device);
    Bytes refused = limtest::MakeFrame(3001, 4000);
    Bytes taken = limtest::MakeFrame(3002, 4000);
    FaultInjector::Arm(FaultSite::HostFrameCopy, 1);
    EXPECT_FALSE(SendLIM(kId, refused.data(), 0));
    EXPECT_TRUE(SendLIM(kId, taken.data(), 0));
    ASSERT_TRUE(device.WaitTypeCount(3002, 1, 3000));
    EXPECT_EQ(0u, device.CountOfType(3001));
    GearlinkStats stats{};
    ASSERT_TRUE(GearlinkGetStats(kId, &stats, sizeof stats));
    EXPECT_EQ(1u, stats.framesAccepted) << "a refused frame is not accepted";
}

TEST_F(GearlinkFault, AReceivedFrameWithoutMemoryIsDroppedAndCounted) {
    FakePeer device;
    OpenConnected(device);
    FaultInjector::Arm(FaultSite::ReceivedFrameCopy, 2);
    ASSERT_TRUE(
        device.Send(limtest::Concat({limtest::MakeFrame(3000, 100), limtest::MakeFrame(3001, 200),
                                     limtest::MakeFrame(3002, 300)})));
    ASSERT_TRUE(host.WaitData(2, 3000));
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::ReceivedFrameCopy));
    std::string types;
    for (const limtest::DataEvent& e : host.Data()) {
        types += std::to_string(e.type) + " ";
    }
    EXPECT_EQ("3000 3002 ", types);
    GearlinkStats stats{};
    ASSERT_TRUE(GearlinkGetStats(kId, &stats, sizeof stats));
    EXPECT_EQ(1u, stats.droppedMemoryFrames);
    EXPECT_EQ(200u, stats.droppedMemoryBytes);
    EXPECT_EQ(stats.framesReceived, stats.framesDelivered + stats.droppedMemoryFrames);
    // The link goes on.
    ASSERT_TRUE(device.Send(limtest::MakeFrame(3003, 100)));
    EXPECT_TRUE(host.WaitData(3, 3000));
}

TEST_F(GearlinkFault, ANotificationWithoutMemoryArrivesLater) {
    FakePeer device;
    ASSERT_TRUE(host.Init());
    // The first header-only frame after the open is the link's 2001.
    FaultInjector::Arm(FaultSite::HeaderFrame, 1, 3);
    ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
    EXPECT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 1, 8000)) << Codes();
    EXPECT_GE(FaultInjector::Failed(FaultSite::HeaderFrame), 1);
    EXPECT_EQ(1u, host.Count(kId, GEARLINK_CONNECTED));
}

TEST_F(GearlinkFault, AReceiveBufferThatCannotGrowOnlyDelaysALongFrame) {
    FakePeer device;
    OpenConnected(device);
    FaultInjector::Arm(FaultSite::ReceiveGrowth, 1, 3);
    Bytes up = limtest::MakeFrame(3000, 300000, 0, 5);
    ASSERT_TRUE(device.Send(up));
    ASSERT_TRUE(host.WaitData(1, 5000));
    EXPECT_GE(FaultInjector::Failed(FaultSite::ReceiveGrowth), 1);
    EXPECT_EQ(up.size(), host.Data().at(0).length);
}

TEST_F(GearlinkFault, AnIoThreadWithoutRoomForADeviceMakesTheOpenSayFalse) {
    FakePeer device;
    ASSERT_TRUE(host.Init());
    FaultInjector::Arm(FaultSite::IoThreadTable, 1);
    EXPECT_FALSE(OpenGearlink(kId, kLoopback, device.Port()));
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::IoThreadTable));
    EXPECT_FALSE(CloseGearlink(kId)) << "nothing half-open is left";
    ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
    EXPECT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 1, 8000)) << Codes();
}

} // namespace
