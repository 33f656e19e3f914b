// The discovery worker: where its receive socket is step by step, what reaches
// the host callback, and how configuration frames leave.
//
// The test thread drives OnThreadStart and the steps itself (the worker thread
// is never started), so every step count is exact. Where the receive socket
// is joined is read from the kernel, not from the worker.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NetworkTest.h"
#include "PrivateNetwork.h"
#include "core/LimFrame.h"
#include "gearscout/CdpEqDt.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Concat;
using limtest::MakeFrame;
using scouttest::Bytes;
using scouttest::GroupSender;
using scouttest::PrivateNetwork;
using scouttest::WireDatagram;
using scouttest::WireTap;
using Devices = std::vector<std::string>;

// The scout-side device that carries a 198.18.<i>.1 address.
std::string DeviceOf(const std::string& address) {
    size_t a = address.find('.', 4);
    size_t b = address.find('.', a + 1);
    return "s" + address.substr(a + 1, b - a - 1);
}

std::vector<std::string> LocalAddresses() {
    std::vector<std::string> list;
    plat::LocalIPv4Addresses(&list);
    return list;
}

class DiscoveryNetTest : public scouttest::NetworkTest {
protected:
    Devices Joined() const { return PrivateNetwork::DevicesJoinedTo(Group()); }

    // Runs steps first..last, expecting the socket joined on `devices` after
    // each one.
    void StepExpecting(CdpEqDt& dt, int first, int last, const Devices& devices) {
        for (int step = first; step <= last; ++step) {
            dt.Step();
            ASSERT_EQ(devices, Joined()) << "after step " << step;
        }
    }
};

TEST_F(DiscoveryNetTest, SocketVisitsEachAddressFor25StepsPassesOverAFailureAndRelists) {
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    CdpEqDt dt;
    dt.OnThreadStart();
    std::vector<std::string> list = LocalAddresses();
    ASSERT_EQ(2u, list.size());
    ASSERT_EQ(2, dt.AddressCount());
    const std::string first = DeviceOf(list[0]);
    const std::string second = DeviceOf(list[1]);
    const int secondLink = second == "s0" ? 0 : 1;

    ::testing::internal::CaptureStdout();
    StepExpecting(dt, 1, 25, {first});
    // The second address is gone when its turn comes: the attempt fails, the
    // socket is closed for that one step and the pass goes on.
    ASSERT_TRUE(PrivateNetwork::RemoveAddress(secondLink));
    StepExpecting(dt, 26, 26, {});
    ASSERT_TRUE(PrivateNetwork::AddAddress(secondLink));
    // A third address appears; only the listing after two passes sees it.
    ASSERT_TRUE(PrivateNetwork::AddLink(2));
    StepExpecting(dt, 27, 51, {first});
    EXPECT_EQ(2, dt.AddressCount());
    // The failed address is passed over once: one step, socket untouched.
    StepExpecting(dt, 52, 52, {first});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("IP_ADD_MEMBERSHIP error\r\n", out);

    // Two passes are over: the list was made anew, and the move goes on from
    // the index it had, so the next address is the third entry.
    list = LocalAddresses();
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(3, dt.AddressCount());
    StepExpecting(dt, 53, 77, {DeviceOf(list[2])});
    StepExpecting(dt, 78, 102, {DeviceOf(list[0])});
    StepExpecting(dt, 103, 103, {DeviceOf(list[1])});
}

TEST_F(DiscoveryNetTest, OneAddressIsReopenedEvery25StepsAndRelistedAfterTheFiftieth) {
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    CdpEqDt dt;
    dt.OnThreadStart();
    StepExpecting(dt, 1, 1, {"s0"});
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    StepExpecting(dt, 2, 25, {"s0"});
    EXPECT_EQ(1u, dt.Stats().moves.Count());
    StepExpecting(dt, 26, 26, {"s0"});
    EXPECT_EQ(2u, dt.Stats().moves.Count()) << "opened again on the same address";

    StepExpecting(dt, 27, 49, {"s0"});
    EXPECT_EQ(1, dt.AddressCount());
    dt.Step();
    EXPECT_EQ(2, dt.AddressCount()) << "listed again at the end of the 50th step";
}

TEST_F(DiscoveryNetTest, WithoutAddressTheWildcardIsUsedAndAddressesAreLookedForEvery25Steps) {
    // Not even loopback: with it up, its address would be the one entry.
    ASSERT_TRUE(PrivateNetwork::Ip({"link", "set", "lo", "down"}));
    ASSERT_TRUE(PrivateNetwork::AddLink(0, false));
    ASSERT_TRUE(PrivateNetwork::RouteMulticastVia(0));
    const uint32_t wildcard = 0;
    CdpEqDt dt;
    dt.OnThreadStart();
    EXPECT_EQ(0, dt.AddressCount());
    StepExpecting(dt, 1, 3, {"s0"});
    EXPECT_EQ(wildcard, dt.ReceiveLocalAddress());

    // Looked for at the end of step 1, so the next look is at the end of 26.
    ASSERT_TRUE(PrivateNetwork::AddAddress(0));
    StepExpecting(dt, 4, 25, {"s0"});
    EXPECT_EQ(0, dt.AddressCount());
    dt.Step();
    EXPECT_EQ(1, dt.AddressCount());
    // The wildcard socket stays for 25 more steps, then moves to the address.
    StepExpecting(dt, 27, 51, {"s0"});
    EXPECT_EQ(wildcard, dt.ReceiveLocalAddress());
    StepExpecting(dt, 52, 52, {"s0"});
    EXPECT_EQ(scouttest::Ipv4("198.18.0.1"), dt.ReceiveLocalAddress());
}

// Loopback is left out of the list while another interface is up, and so is
// an interface that is up without carrier; with nothing else, loopback's
// address is the list.
TEST_F(DiscoveryNetTest, LinksWithoutCarrierAreLeftOutAndLoopbackStandsInForNone) {
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, LocalAddresses());
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    EXPECT_EQ((std::vector<std::string>{"198.18.0.1", "198.18.1.1"}), LocalAddresses());
    // Unplugged: the far end goes away, the near end stays up.
    ASSERT_TRUE(PrivateNetwork::Ip({"link", "set", "d1", "down"}));
    ASSERT_TRUE(WaitFor([] { return !PrivateNetwork::IsRunning("s1"); }, 2000));
    EXPECT_EQ(std::vector<std::string>{"198.18.0.1"}, LocalAddresses());
    ASSERT_TRUE(PrivateNetwork::Ip({"link", "set", "d0", "down"}));
    ASSERT_TRUE(WaitFor([] { return !PrivateNetwork::IsRunning("s0"); }, 2000));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, LocalAddresses());
}

// What the callback receives, with the step it was received in.
struct Delivery {
    uint32_t type;
    Bytes frame;
    void* user;
    int step;
};
struct Recorder {
    std::vector<Delivery> deliveries;
    int step = 0;
};
Recorder* gRecorder = nullptr;

void LIM_CALL Record(uint32_t type, const uint8_t* frame, uint32_t length, void* user) {
    gRecorder->deliveries.push_back(
        Delivery{type, Bytes(frame, frame + length), user, gRecorder->step});
}

TEST_F(DiscoveryNetTest, CallbackGetsTheFramesOfADatagramInOrderAndNoneSplitOverTwo) {
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    Recorder recorder;
    gRecorder = &recorder;
    int user = 0;
    CdpEqDt dt;
    dt.SetHostCallback(&Record, &user);
    dt.OnThreadStart();
    auto step = [&] {
        plat::SleepMs(10);
        ++recorder.step;
        dt.Step();
    };
    step();
    ASSERT_EQ(Devices{"s0"}, Joined());

    // Everything below stays within the first 25 steps, on one socket.
    GroupSender device(PrivateNetwork::ScoutAddress(0));
    const Bytes a = MakeFrame(700, 40);
    const Bytes b = MakeFrame(701, 120, 0, 1);
    const Bytes c = MakeFrame(702, 64, 0, 2);
    const Bytes split = MakeFrame(703, 500, 0, 3);
    const Bytes d = MakeFrame(704, 40, 0, 4);
    ASSERT_TRUE(device.Send(Concat({a, b, c})));
    for (int i = 0; i < 7 && recorder.deliveries.empty(); ++i) {
        step();
    }
    ASSERT_EQ(3u, recorder.deliveries.size());
    // Each half of the split frame is a datagram of its own, so neither is
    // a frame; the datagram behind them is heard as it is.
    ASSERT_TRUE(device.Send(Bytes(split.begin(), split.begin() + 200)));
    ASSERT_TRUE(device.Send(Bytes(split.begin() + 200, split.end())));
    ASSERT_TRUE(device.Send(d));
    for (int i = 0; i < 7 && recorder.deliveries.size() < 4; ++i) {
        step();
    }
    ASSERT_LT(recorder.step, 26);

    ASSERT_EQ(4u, recorder.deliveries.size());
    const std::vector<Bytes> expected{a, b, c, d};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], recorder.deliveries[i].frame) << i;
        EXPECT_EQ(lim::Type(expected[i].data()), recorder.deliveries[i].type) << i;
        EXPECT_EQ(&user, recorder.deliveries[i].user) << i;
    }
    EXPECT_EQ(recorder.deliveries[0].step, recorder.deliveries[2].step) << "one datagram, one step";
    EXPECT_EQ(2u, dt.Stats().malformed.Count());
    gRecorder = nullptr;
}

// ---- configuration frames -------------------------------------------------

Bytes ConfigurationFrame(uint32_t serial) {
    Bytes f = MakeFrame(116, 368);
    lim::StoreLE32(f.data() + 40, serial);
    return f;
}

struct DrainCase {
    const char* name;
    std::string source; // exactly 32 bytes are handed over when `unterminated`
    bool unterminated;
    uint32_t queued;
    bool accepted; // whether QueueLdbConfig takes the frames
    int link;      // where the frames leave, or -1 for nowhere
};

// Cases show by name in test listings.
void PrintTo(const DrainCase& c, std::ostream* os) {
    *os << c.name;
}

class DrainTest : public DiscoveryNetTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTest, QueuedFramesLeaveInOneStepFromTheSourceAddress) {
    const DrainCase& c = GetParam();
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    WireTap taps[2] = {WireTap(PrivateNetwork::DeviceSide(0)),
                       WireTap(PrivateNetwork::DeviceSide(1))};
    ASSERT_TRUE(taps[0].IsOpen() && taps[1].IsOpen());
    CdpEqDt dt;
    dt.OnThreadStart();

    // A buffer of exactly 32 bytes, so that reading past it shows under ASan.
    std::unique_ptr<char[]> source(new char[32]);
    std::memset(source.get(), 0, 32);
    std::memcpy(source.get(), c.source.data(), c.unterminated ? 32 : c.source.size());
    for (uint32_t serial = 0; serial < c.queued; ++serial) {
        Bytes f = ConfigurationFrame(serial);
        EXPECT_EQ(c.accepted, dt.QueueLdbConfig(f.data(), source.get()));
    }
    const uint32_t kept = c.queued < 100 ? c.queued : 100u;
    EXPECT_EQ(c.accepted ? kept : 0u, dt.PendingConfigurationFrames());
    dt.Step();
    EXPECT_EQ(0u, dt.PendingConfigurationFrames()) << "sent or not, every frame had its turn";

    const uint32_t dropped = c.queued > 100 ? c.queued - 100 : 0;
    for (int link = 0; link < 2; ++link) {
        WireDatagram d;
        if (link != c.link) {
            EXPECT_FALSE(taps[link].Next(&d, 100)) << "link " << link;
            continue;
        }
        for (uint32_t serial = dropped; serial < c.queued; ++serial) {
            ASSERT_TRUE(taps[link].Next(&d, 2000)) << serial;
            EXPECT_EQ(ConfigurationFrame(serial), d.payload);
            EXPECT_EQ(scouttest::Ipv4(c.source), d.source);
            EXPECT_EQ(20, d.typeOfService);
        }
        EXPECT_FALSE(taps[link].Next(&d, 100));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DrainTest,
    ::testing::Values(DrainCase{"HundredAndOneKeepTheNewestHundred", "198.18.1.1", false, 101, true,
                                1},
                      DrainCase{"OtherInterface", "198.18.0.1", false, 1, true, 0},
                      DrainCase{"AddressOfNoInterface", "198.18.9.9", false, 2, true, -1},
                      DrainCase{"UnterminatedText", std::string(32, '1'), true, 2, false, -1},
                      DrainCase{"NoDottedAddress", "198.18.1", false, 2, false, -1},
                      DrainCase{"TrailingText", "198.18.1.1 x", false, 2, false, -1}),
    [](const ::testing::TestParamInfo<DrainCase>& i) { return std::string(i.param.name); });

TEST_F(DiscoveryNetTest, FramesWaitForASourceAddressThenLeaveWithTheNextOne) {
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    WireTap tap(PrivateNetwork::DeviceSide(1));
    CdpEqDt dt;
    dt.OnThreadStart();
    const Bytes early = ConfigurationFrame(1);
    const Bytes late = ConfigurationFrame(2);
    EXPECT_TRUE(dt.QueueLdbConfig(early.data(), ""));
    EXPECT_TRUE(dt.QueueLdbConfig(nullptr, nullptr));
    for (int i = 0; i < 3; ++i) {
        dt.Step();
    }
    EXPECT_EQ(1u, dt.PendingConfigurationFrames());
    WireDatagram d;
    EXPECT_FALSE(tap.Next(&d, 100));

    EXPECT_TRUE(dt.QueueLdbConfig(late.data(), "198.18.1.1"));
    dt.Step();
    EXPECT_EQ(0u, dt.PendingConfigurationFrames());
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(early, d.payload);
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(late, d.payload);
    EXPECT_EQ(scouttest::Ipv4("198.18.1.1"), d.source);
}

// Each frame leaves from the source given with it, also when the frames of
// several sources wait for one drain; one given without a source leaves
// with the next frame that has one, from its source.
TEST_F(DiscoveryNetTest, EachFrameLeavesFromItsOwnSourceAndOneWithoutWithTheNext) {
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    WireTap taps[2] = {WireTap(PrivateNetwork::DeviceSide(0)),
                       WireTap(PrivateNetwork::DeviceSide(1))};
    CdpEqDt dt;
    dt.OnThreadStart();
    const Bytes first = ConfigurationFrame(1);
    const Bytes unnamed = ConfigurationFrame(2);
    const Bytes second = ConfigurationFrame(3);
    const Bytes third = ConfigurationFrame(4);
    const Bytes last = ConfigurationFrame(5);
    EXPECT_TRUE(dt.QueueLdbConfig(first.data(), "198.18.0.1"));
    EXPECT_TRUE(dt.QueueLdbConfig(unnamed.data(), ""));
    EXPECT_TRUE(dt.QueueLdbConfig(second.data(), "198.18.1.1"));
    EXPECT_TRUE(dt.QueueLdbConfig(third.data(), "198.18.0.1"));
    EXPECT_TRUE(dt.QueueLdbConfig(last.data(), ""));
    dt.Step();
    EXPECT_EQ(1u, dt.PendingConfigurationFrames()) << "the last one waits for a source";

    const std::vector<Bytes> expected[2] = {{first, third}, {unnamed, second}};
    for (int link = 0; link < 2; ++link) {
        WireDatagram d;
        for (const Bytes& frame : expected[link]) {
            ASSERT_TRUE(taps[link].Next(&d, 2000)) << "link " << link;
            EXPECT_EQ(frame, d.payload) << "link " << link;
            EXPECT_EQ(scouttest::Ipv4(PrivateNetwork::ScoutAddress(link)), d.source);
        }
        EXPECT_FALSE(taps[link].Next(&d, 100)) << "link " << link;
    }
}

} // namespace

namespace {

// A text that is no address changes nothing: the frames queued before still
// leave from the address named before.
TEST_F(DiscoveryNetTest, SourceTextThatIsNoAddressKeepsTheAddressBefore) {
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    WireTap tap(PrivateNetwork::DeviceSide(1));
    CdpEqDt dt;
    dt.OnThreadStart();
    const Bytes kept = ConfigurationFrame(1);
    const Bytes refused = ConfigurationFrame(2);
    EXPECT_TRUE(dt.QueueLdbConfig(kept.data(), "198.18.1.1"));
    EXPECT_FALSE(dt.QueueLdbConfig(refused.data(), "localhost"));
    EXPECT_EQ(1u, dt.PendingConfigurationFrames());
    dt.Step();
    WireDatagram d;
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(kept, d.payload);
    EXPECT_EQ(scouttest::Ipv4("198.18.1.1"), d.source);
    EXPECT_FALSE(tap.Next(&d, 100));
}

// Host sends follow the system's multicast route where there is one; where
// there is none they leave through the interface the receive socket is on, or
// through the first local address while it is on none.
struct HostSendCase {
    const char* name;
    bool route; // the multicast range routed through s0
    int steps;  // worker steps before the send
    int link;   // where the datagram leaves
};

// Cases show by name in test listings.
void PrintTo(const HostSendCase& c, std::ostream* os) {
    *os << c.name;
}

class HostSendTest : public DiscoveryNetTest, public ::testing::WithParamInterface<HostSendCase> {};

TEST_P(HostSendTest, LeavesByTheRouteOrWhereTheReceiveSocketIs) {
    const HostSendCase& c = GetParam();
    ASSERT_TRUE(PrivateNetwork::AddLink(0));
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    if (c.route) {
        ASSERT_TRUE(PrivateNetwork::RouteMulticastVia(0));
    }
    WireTap taps[2] = {WireTap(PrivateNetwork::DeviceSide(0)),
                       WireTap(PrivateNetwork::DeviceSide(1))};
    CdpEqDt dt;
    dt.OnThreadStart();
    ASSERT_EQ((std::vector<std::string>{"198.18.0.1", "198.18.1.1"}), LocalAddresses());
    for (int i = 0; i < c.steps; ++i) {
        dt.Step();
    }
    const Bytes frame = MakeFrame(100, 40);
    EXPECT_TRUE(dt.SendFromHost(frame.data(), 40));
    WireDatagram d;
    ASSERT_TRUE(taps[c.link].Next(&d, 2000));
    EXPECT_EQ(frame, d.payload);
    EXPECT_EQ(Group(), d.destination);
    EXPECT_FALSE(taps[1 - c.link].Next(&d, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, HostSendTest,
    ::testing::Values(HostSendCase{"NoRouteBeforeTheFirstStep", false, 0, 0},
                      HostSendCase{"NoRouteOnTheFirstAddress", false, 1, 0},
                      HostSendCase{"NoRouteOnTheSecondAddress", false, 26, 1},
                      HostSendCase{"RouteWinsOverTheReceiveSocket", true, 26, 0}),
    [](const ::testing::TestParamInfo<HostSendCase>& i) { return std::string(i.param.name); });

// With nothing but loopback, 127.0.0.1 is the one address: the socket joins
// there without complaint, and this host's own request and a unicast answer
// from a program on the same machine both come back.
TEST_F(DiscoveryNetTest, LoopbackOnlyHostDiscoversOnItself) {
    Recorder recorder;
    gRecorder = &recorder;
    CdpEqDt dt;
    dt.SetHostCallback(&Record, nullptr);
    ::testing::internal::CaptureStdout();
    dt.OnThreadStart();
    ASSERT_EQ(1, dt.AddressCount());
    dt.Step();
    EXPECT_EQ(Devices{"lo"}, Joined());

    const Bytes request = MakeFrame(100, 40);
    EXPECT_TRUE(dt.SendFromHost(request.data(), 40));
    const Bytes answer = MakeFrame(101, 40, 0, 1);
    int device = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(device, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(2111);
    to.sin_addr.s_addr = scouttest::Ipv4("127.0.0.1");
    EXPECT_EQ(40, sendto(device, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to));
    close(device);
    WaitFor([&] { return recorder.deliveries.size() >= 2; }, 1000, [&] { dt.Step(); });
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    ASSERT_EQ(2u, recorder.deliveries.size());
    EXPECT_EQ(request, recorder.deliveries[0].frame);
    EXPECT_EQ(answer, recorder.deliveries[1].frame);
    gRecorder = nullptr;
}

} // namespace
