// Failures of the operating system, injected at the platform seam, driven
// through the exported interfaces of both libraries against fake devices on
// loopback: each failure must end in the behaviour the libraries promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "include/gearlink.h"
#include "include/gearscout.h"
#include "platform/platform.h"
#include "tests/fault/FaultInjector.h"
#include "tests/gearlink/GearlinkHost.h"
#include "tests/gearscout/PrivateNetwork.h"
#include "tests/support/FakePeer.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/StreamDevice.h"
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
    uint64_t cause; // GEARLINK_CAUSE_* the counters keep
};

void PrintTo(const AttemptCase& c, std::ostream* os) {
    *os << c.name;
}

const AttemptCase kAttemptCases[] = {
    {"SocketCreation", FaultSite::TcpSocket, 3, "", GEARLINK_CAUSE_NO_DESCRIPTOR},
    {"ConnectStart", FaultSite::StartConnect, 2, "2003 2003 ", GEARLINK_CAUSE_UNREACHABLE},
};

class FailedAttempts : public GearlinkFault, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(FailedAttempts, AreRetriedUntilTheDeviceAccepts) {
    const AttemptCase& c = GetParam();
    FakePeer device;
    const plat::WallTime before = plat::Now();
    FaultInjector::Arm(c.site, 1, c.failures);
    ASSERT_TRUE(host.Init());
    ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 1, 10000)) << Codes();
    EXPECT_EQ(c.failures, FaultInjector::Failed(c.site));
    const std::string want = std::string(c.codesBeforeConnected) + "2001 ";
    EXPECT_EQ(want, Codes().substr(0, want.size())) << Codes();
    EXPECT_TRUE(device.WaitAccepted(1, 2000));
    EXPECT_EQ(1, device.Accepted());
    // The counters keep every attempt and why the last failed one did.
    GearlinkStats s;
    ASSERT_TRUE(GearlinkGetStats(kId, &s, sizeof s));
    EXPECT_EQ(static_cast<uint64_t>(c.failures) + 1, s.connectAttempts);
    EXPECT_EQ(static_cast<uint64_t>(c.failures), s.connectFailures);
    EXPECT_EQ(c.cause, s.lastFailureCause);
    const plat::WallTime after = plat::Now();
    EXPECT_GE(s.lastFailureUnixMs, static_cast<uint64_t>(before.seconds) * 1000);
    EXPECT_LE(s.lastFailureUnixMs, static_cast<uint64_t>(after.seconds + 1) * 1000);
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
    // A frame finished in two writes counts once, as written; the device
    // may read it before the link has counted it.
    GearlinkStats s;
    const size_t keepAlives = device.CountOfType(lim::kTypeKeepAlive);
    EXPECT_TRUE(limtest::WaitUntil(
        [&] {
            return GearlinkGetStats(kId, &s, sizeof s) && s.keepAlivesSent >= keepAlives &&
                   s.waitingToDeviceFrames == 0;
        },
        2000));
    EXPECT_EQ(keepAlive ? 0u : 1u, s.framesWritten);
    EXPECT_EQ(keepAlive ? 0u : 400u, s.bytesWritten);
    EXPECT_GE(s.keepAlivesSent, keepAlives);
    EXPECT_EQ(0u, s.droppedCutFrames + s.waitingToDeviceFrames);
}

INSTANTIATE_TEST_SUITE_P(Gearlink, GearlinkShortWrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "KeepAlive" : "HostFrame");
                         });

// A keep-alive that the socket takes only in part, with no memory to keep the
// rest: nothing could follow it on that link, so the link is reset, and the
// next one carries whole keep-alives again.
TEST_F(GearlinkFault, AKeepAliveCutWithoutMemoryForItsRestResetsTheLink) {
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    OpenConnected(device);
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_KEEPALIVE_ANSWERED, 1, 8000)) << Codes();
    // The next write and the next header-only frame are the next keep-alive's.
    FaultInjector::Arm(FaultSite::StreamSend, 1);
    FaultInjector::Arm(FaultSite::HeaderFrame, 1);
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CLOSING, 1, 8000)) << Codes();
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::StreamSend));
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::HeaderFrame));
    ASSERT_TRUE(device.WaitAccepted(2, 8000));
    const size_t before = device.CountOfType(lim::kTypeKeepAlive);
    ASSERT_TRUE(device.WaitTypeCount(lim::kTypeKeepAlive, before + 1, 8000));
    EXPECT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 2, 3000)) << Codes();
}

// A write that fails loses the frame in hand, counted as cut, and resets the
// link, counted as such: 2003, then 2001 once the device accepts again, and
// the frames handed over afterwards leave on the new link at once.
TEST_F(GearlinkFault, AFailedWriteCutsTheFrameAndResetsTheLink) {
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    OpenConnected(device);
    // Past the first keep-alive, the next is seconds away.
    ASSERT_TRUE(device.WaitTypeCount(lim::kTypeKeepAlive, 1, 8000));
    FaultInjector::Arm(FaultSite::SendError, 1);
    Bytes lost = limtest::MakeFrame(3001, 400);
    ASSERT_TRUE(SendLIM(kId, lost.data(), 0));
    ASSERT_TRUE(host.WaitStatus(kId, GEARLINK_CONNECTED, 2, 8000)) << Codes();
    EXPECT_EQ(1, FaultInjector::Failed(FaultSite::SendError));
    std::string link; // the keep-alives' codes aside
    for (const limtest::StatusEvent& e : host.Status()) {
        if (e.code != GEARLINK_KEEPALIVE_ANSWERED && e.code != GEARLINK_KEEPALIVE_UNANSWERED) {
            link += std::to_string(e.code) + " ";
        }
    }
    EXPECT_EQ("2001 2003 2001 ", link.substr(0, 15)) << Codes();
    ASSERT_TRUE(device.WaitAccepted(2, 2000));
    Bytes next = limtest::MakeFrame(3002, 300);
    ASSERT_TRUE(SendLIM(kId, next.data(), 0));
    ASSERT_TRUE(device.WaitTypeCount(3002, 1, 3000));
    EXPECT_EQ(0u, device.CountOfType(3001));
    // The device may read the frame before the link has counted it.
    GearlinkStats s;
    EXPECT_TRUE(limtest::WaitUntil(
        [&] { return GearlinkGetStats(kId, &s, sizeof s) && s.framesWritten == 1; }, 2000));
    EXPECT_EQ(1u, s.resetsWriteFailed);
    EXPECT_EQ(0u, s.resetsSilence + s.resetsClosedByDevice);
    EXPECT_EQ(1u, s.droppedCutFrames);
    EXPECT_EQ(400u, s.droppedCutBytes);
    EXPECT_EQ(2u, s.framesAccepted);
    EXPECT_EQ(1u, s.framesWritten);
    EXPECT_EQ(300u, s.bytesWritten);
    EXPECT_EQ(0u, s.waitingToDeviceFrames);
    EXPECT_EQ(2u, s.connections);
}

// A host whose data callback waits at a gate, recording the order of
// everything it is given.
struct GatedHost {
    static void LIM_CALL OnData(int32_t, uint32_t, const uint8_t* frame, uint32_t, void* user) {
        GatedHost* h = static_cast<GatedHost*>(user);
        for (int waited = 0; !h->open && waited < 20000; waited += 5) {
            plat::SleepMs(5);
        }
        std::lock_guard<std::mutex> hold(h->lock);
        h->events.push_back(static_cast<int64_t>(lim::GetWord(frame, lim::kWordParam0)));
    }
    static void LIM_CALL OnStatus(int32_t, int32_t code, const char*, int32_t, void* user) {
        GatedHost* h = static_cast<GatedHost*>(user);
        std::lock_guard<std::mutex> hold(h->lock);
        h->events.push_back(-code);
    }
    // Data frames as their serial, notifications as minus their code.
    std::vector<int64_t> Events() {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
    std::atomic<bool> open{false};
    std::mutex lock;
    std::vector<int64_t> events;
};

// The library's own resets of a link close it at once, but the whole frames
// already read from it are not lost: they reach the host before the 2003,
// as at an orderly close, the oldest waiting going if the host's queue is
// full, counted. Frames of 1.5 MiB make what is read deterministic: one in
// the blocked callback, five fill the host's queue (8 MiB), and the next
// lies whole in the receive buffer, held back for want of room. The device
// sends seven, so that nothing comes on the link made after the reset.
struct ResetCase {
    const char* name;
    void (*reset)(uint16_t otherPort);
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

const ResetCase kResetCases[] = {
    {"FailedWrite",
     [](uint16_t) {
         FaultInjector::Arm(FaultSite::SendError, 1);
         Bytes frame = limtest::MakeFrame(3001, 400);
         EXPECT_TRUE(SendLIM(kId, frame.data(), 0));
     }},
    {"Move", [](uint16_t otherPort) { EXPECT_FALSE(OpenGearlink(kId, kLoopback, otherPort)); }},
};

class ResetWithFramesRead : public GearlinkFault, public ::testing::WithParamInterface<ResetCase> {
protected:
    void TearDown() override {
        gated.open = true;
        GearlinkFault::TearDown();
    }
    GatedHost gated;
};

TEST_P(ResetWithFramesRead, HandsThemOnBeforeItsClosing) {
    limtest::StreamDevice::Plan plan;
    plan.frameSize = 1536u << 10;
    plan.frames = 7;
    limtest::StreamDevice device(plan);
    FakePeer other;
    ASSERT_TRUE(GearlinkInit(&gated, &GatedHost::OnData, &GatedHost::OnStatus));
    ASSERT_TRUE(OpenGearlink(kId, kLoopback, device.Port()));
    // Reads stop once the queue is full; what they got stays put.
    GearlinkStats s;
    uint64_t before = 0;
    const bool held = limtest::WaitUntil(
        [&] {
            const uint64_t last = before;
            plat::SleepMs(500);
            EXPECT_TRUE(GearlinkGetStats(kId, &s, sizeof s));
            before = s.framesReceived;
            return before >= 5 && before == last;
        },
        15000);
    ASSERT_TRUE(held) << before << " received, " << device.Sent() << " sent";
    GetParam().reset(other.Port());
    // The frame held back is taken as the link closes.
    EXPECT_TRUE(limtest::WaitUntil(
        [&] { return GearlinkGetStats(kId, &s, sizeof s) && s.framesReceived == before + 1; },
        3000))
        << s.framesReceived << " of " << before + 1;
    gated.open = true;
    ASSERT_TRUE(limtest::WaitUntil(
        [&] {
            const std::vector<int64_t> e = gated.Events();
            return std::count(e.begin(), e.end(), -GEARLINK_CONNECTED) >= 2;
        },
        8000));
    // A run that lasts past the first keep-alive (a loaded machine) may have
    // its answer read behind the frames, and its 2004 in that place: the
    // order asked for is that of the frames and the link events.
    std::vector<int64_t> events = gated.Events();
    events.erase(std::remove_if(events.begin(), events.end(),
                                [](int64_t e) {
                                    return e == -GEARLINK_KEEPALIVE_ANSWERED ||
                                           e == -GEARLINK_KEEPALIVE_UNANSWERED;
                                }),
                 events.end());
    const auto closing = std::find(events.begin(), events.end(), -GEARLINK_CLOSING);
    ASSERT_NE(events.end(), closing);
    ASSERT_NE(events.begin(), closing);
    // In order up to the frame held back, which comes last before the 2003.
    EXPECT_EQ(static_cast<int64_t>(before), *(closing - 1));
    for (auto it = events.begin() + 1; it != closing; ++it) {
        EXPECT_LT(*(it - 1), *it);
    }
    ASSERT_TRUE(GearlinkGetStats(kId, &s, sizeof s));
    EXPECT_EQ(s.framesReceived, s.framesDelivered + s.droppedBehindFrames + s.waitingToHostFrames);
}

INSTANTIATE_TEST_SUITE_P(Gearlink, ResetWithFramesRead, ::testing::ValuesIn(kResetCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Many host threads opening and closing one id as fast as they can: the
// process lives on (a close never destroys a worker that its I/O thread is
// still handing back, held up here at that moment), and every close that says
// true undoes exactly one open that said true, also when the close came
// while the open was still making the device.
TEST_F(GearlinkFault, OpensAndClosesOfOneIdFromManyThreadsBalance) {
    constexpr int kThreads = 16;
    constexpr auto kRunFor = std::chrono::seconds(3);
    constexpr int kMostPairsPerThread = 200000;
    FakePeer device;
    ASSERT_TRUE(GearlinkInit(nullptr, nullptr, nullptr));
    FaultInjector::Hold(FaultSite::WorkerEnd, 300);
    std::atomic<long> opens{0};
    std::atomic<long> closes{0};
    const auto until = std::chrono::steady_clock::now() + kRunFor;
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&] {
            for (int i = 0; i < kMostPairsPerThread && std::chrono::steady_clock::now() < until;
                 ++i) {
                if (OpenGearlink(kId, kLoopback, device.Port())) {
                    ++opens;
                }
                if (CloseGearlink(kId)) {
                    ++closes;
                }
            }
        });
    }
    for (std::thread& t : hosts) {
        t.join();
    }
    FaultInjector::Hold(FaultSite::WorkerEnd, 0);
    EXPECT_FALSE(CloseGearlink(kId)) << "the last close of each thread left nothing open";
    EXPECT_GT(opens.load(), 0);
    EXPECT_GT(FaultInjector::Calls(FaultSite::WorkerEnd), 0) << "no worker ended on its I/O thread";
    EXPECT_EQ(opens.load(), closes.load());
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
