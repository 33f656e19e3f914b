// The discovery library as a host sees it: the six exports of the shared
// library, with the worker running on its own thread at its own pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NetworkTest.h"
#include "PrivateNetwork.h"
#include "gearscout.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::MakeFrame;
using scouttest::Bytes;
using scouttest::GroupSender;
using scouttest::PrivateNetwork;
using scouttest::WireDatagram;
using scouttest::WireSender;
using scouttest::WireTap;

// The discovery request, byte for byte as it goes on the wire.
const uint8_t kDiscoveryRequest[40] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
    0x00, 0x00, 0x3F, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0xD6, 0x9E, 0xEC, 0xF4,
};

// The header of every configuration frame; the 328-byte record follows it.
const uint8_t kConfigurationHeader[40] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x74, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x70, 0x01, 0x00, 0x00, 0xA1, 0x97, 0xEC, 0xF4,
};

// Frames the callback received, from the worker thread.
class Inbox {
public:
    static void LIM_CALL Callback(uint32_t type, const uint8_t* frame, uint32_t length,
                                  void* user) {
        Inbox* self = static_cast<Inbox*>(user);
        std::lock_guard<std::mutex> hold(self->lock_);
        EXPECT_EQ(type, static_cast<uint32_t>(frame[12] | frame[13] << 8));
        self->frames_.emplace_back(frame, frame + length);
    }
    std::vector<Bytes> Frames() {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_;
    }
    bool Has(const Bytes& frame) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Bytes& f : frames_) {
            if (f == frame) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex lock_;
    std::vector<Bytes> frames_;
};

TEST(GearscoutClosedTest, VersionAnytimeAndNothingSentWhileClosed) {
    EXPECT_EQ(1004, GetGearscoutVersion());
    EXPECT_GE(GetGearscoutVersion(), GEARSCOUT_VERSION_STATS);
    EXPECT_TRUE(CloseGearscout());
    GearscoutStats stats;
    EXPECT_FALSE(GearscoutGetStats(&stats, sizeof stats));
    Bytes frame = MakeFrame(800, 40);
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {};
    char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = "127.0.0.1";
    EXPECT_FALSE(BroadcastLim(frame.data(), 0));
    EXPECT_FALSE(BroadcastLim_Ext());
    EXPECT_FALSE(BroadcastLim_SetLDBCONFIG(record, source));
    EXPECT_TRUE(CloseGearscout());
}

class GearscoutApiTest : public scouttest::NetworkTest {
protected:
    explicit GearscoutApiTest(int links = 2, bool route = true) : NetworkTest(links, route) {}
    void TearDown() override { EXPECT_TRUE(CloseGearscout()); }

    // Members, so that they outlive the worker that calls into them: it ends
    // in TearDown.
    Inbox inbox;
    Inbox otherInbox;

    // The worker's first step puts the receive socket on the first address.
    bool WaitJoined() {
        return WaitFor([] { return !PrivateNetwork::DevicesJoinedTo(Group()).empty(); }, 3000);
    }

    // BroadcastLim_Ext puts the 40 bytes on the tapped link, and this host
    // hears its own request.
    void ExpectRequestOnTheWireAndBack(WireTap& tap);
};

// An isolated network: static addresses, no route for the group.
class GearscoutUnroutedTest : public GearscoutApiTest {
protected:
    GearscoutUnroutedTest() : GearscoutApiTest(2, false) {}
};

// A host with nothing but loopback.
class GearscoutLoopbackTest : public GearscoutApiTest {
protected:
    GearscoutLoopbackTest() : GearscoutApiTest(0, false) {}
};

TEST_F(GearscoutApiTest, DiscoveryRequestIsTheFortyBytesAndComesBackToTheCallback) {
    WireTap tap(PrivateNetwork::DeviceSide(0));
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    ASSERT_EQ(std::vector<std::string>{"s0"}, PrivateNetwork::DevicesJoinedTo(Group()));
    ExpectRequestOnTheWireAndBack(tap);
}

TEST_F(GearscoutUnroutedTest, DiscoveryRequestLeavesWhereTheReceiveSocketIs) {
    WireTap tap(PrivateNetwork::DeviceSide(0));
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    ASSERT_EQ(std::vector<std::string>{"s0"}, PrivateNetwork::DevicesJoinedTo(Group()));
    ExpectRequestOnTheWireAndBack(tap);
    Bytes frame = MakeFrame(801, 60);
    EXPECT_TRUE(BroadcastLim(frame.data(), 0));
    WireDatagram d;
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(frame, d.payload);
}

TEST_F(GearscoutLoopbackTest, DiscoveryWorksOnLoopbackWithoutComplaint) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    EXPECT_EQ(std::vector<std::string>{"lo"}, PrivateNetwork::DevicesJoinedTo(Group()));
    EXPECT_TRUE(BroadcastLim_Ext());
    const Bytes request(kDiscoveryRequest, kDiscoveryRequest + 40);
    EXPECT_TRUE(WaitFor([&] { return inbox.Has(request); }, 2000));
    EXPECT_TRUE(CloseGearscout());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

// What discovery counted: a good frame and one whose check word is wrong,
// each in a datagram of its own.
TEST_F(GearscoutLoopbackTest, CountersShowWhatArrivedAndWhatWasNoFrame) {
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    Bytes good = MakeFrame(802, 64);
    Bytes bad = MakeFrame(803, 64);
    bad[36] ^= 0x5A;
    ASSERT_TRUE(BroadcastLim(good.data(), 0));
    ASSERT_TRUE(BroadcastLim(bad.data(), 0));
    GearscoutStats s;
    ASSERT_TRUE(WaitFor(
        [&] {
            return GearscoutGetStats(&s, sizeof s) && s.datagramsReceived >= 2 && s.malformed >= 1;
        },
        2000));
    ASSERT_TRUE(WaitFor([&] { return inbox.Has(good); }, 2000));
    ASSERT_TRUE(GearscoutGetStats(&s, sizeof s));
    EXPECT_EQ(sizeof s, s.size);
    EXPECT_EQ(2u, s.datagramsReceived);
    EXPECT_EQ(128u, s.bytesReceived);
    EXPECT_EQ(1u, s.framesReceived);
    EXPECT_EQ(1u, s.framesDelivered);
    EXPECT_EQ(0u, s.framesDropped + s.framesWaiting + s.receiveErrors);
    EXPECT_EQ(1u, s.malformed);
    EXPECT_EQ(1u, s.moves);
    EXPECT_FALSE(GearscoutGetStats(&s, 4));
}

// Two hundred devices answering one request at once are all heard within a
// second, however the answers crowd the socket and the inbox.
TEST_F(GearscoutApiTest, TwoHundredAnswersInOneBurstAllArriveWithinASecond) {
    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    const int link =
        PrivateNetwork::DevicesJoinedTo(Group()) == std::vector<std::string>{"s0"} ? 0 : 1;
    WireSender devices(link);
    ASSERT_TRUE(devices.IsOpen());
    constexpr int kAnswers = 200;
    std::vector<Bytes> answers;
    for (int i = 0; i < kAnswers; ++i) {
        answers.push_back(MakeFrame(101, 40, static_cast<uint32_t>(i)));
    }
    const Clock::time_point start = Clock::now();
    for (const Bytes& a : answers) {
        ASSERT_TRUE(devices.Send("237.1.1.200", a));
    }
    EXPECT_TRUE(WaitFor([&] { return inbox.Frames().size() >= answers.size(); }, 3000));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(answers, inbox.Frames()) << "every answer, in the order sent";
    EXPECT_LE(took, 1.0);
}

// From inside the callback, opening or closing would wait for the thread that
// runs the callback: both refuse at once, and discovery goes on.
TEST_F(GearscoutApiTest, CallbackThatOpensOrClosesIsRefusedAndDiscoveryGoesOn) {
    struct Reentry {
        Inbox frames;
        std::atomic<int> calls{0};
        std::atomic<bool> anyAccepted{false};
        static void LIM_CALL Callback(uint32_t type, const uint8_t* frame, uint32_t length,
                                      void* user) {
            Reentry* self = static_cast<Reentry*>(user);
            Inbox::Callback(type, frame, length, &self->frames);
            bool opened = OpenGearscout(self, &Reentry::Callback);
            bool closed = CloseGearscout();
            if (opened || closed) {
                self->anyAccepted = true;
            }
            ++self->calls;
        }
    };
    static Reentry reentry;
    ASSERT_TRUE(OpenGearscout(&reentry, &Reentry::Callback));
    ASSERT_TRUE(WaitJoined());
    GroupSender device(PrivateNetwork::ScoutAddress(0));
    const Bytes first = MakeFrame(804, 40);
    const Bytes second = MakeFrame(805, 40);
    ASSERT_TRUE(device.Send(first));
    ASSERT_TRUE(WaitFor([&] { return reentry.frames.Has(first); }, 2000));
    ASSERT_TRUE(device.Send(second));
    EXPECT_TRUE(WaitFor([&] { return reentry.frames.Has(second); }, 2000))
        << "the same worker still delivers";
    EXPECT_FALSE(reentry.anyAccepted.load());
    EXPECT_TRUE(CloseGearscout());
}

TEST_F(GearscoutApiTest, SourceTextThatIsNoAddressIsRefused) {
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {};
    for (const char* text : {"198.18.0", "198.18.0.1.1", "host-a", "198.18.0.256"}) {
        char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = {};
        std::strncpy(source, text, sizeof source - 1);
        EXPECT_FALSE(BroadcastLim_SetLDBCONFIG(record, source)) << text;
    }
    char empty[GEARSCOUT_SOURCE_ADDRESS_SIZE] = {};
    EXPECT_TRUE(BroadcastLim_SetLDBCONFIG(record, empty)) << "an empty address lets frames wait";
}

void GearscoutApiTest::ExpectRequestOnTheWireAndBack(WireTap& tap) {
    EXPECT_TRUE(BroadcastLim_Ext());
    WireDatagram d;
    ASSERT_TRUE(tap.Next(&d, 2000));
    const Bytes request(kDiscoveryRequest, kDiscoveryRequest + 40);
    EXPECT_EQ(request, d.payload);
    EXPECT_EQ(Group(), d.destination);
    EXPECT_EQ(2111, d.destinationPort);
    EXPECT_TRUE(WaitFor([&] { return inbox.Has(request); }, 2000))
        << "this host's own frames reach the callback too";
}

TEST_F(GearscoutApiTest, BroadcastLimSendsTheHostsBytesUnchangedOrRefusesANonFrame) {
    WireTap tap(PrivateNetwork::DeviceSide(0));
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    Bytes frame = MakeFrame(801, 60);
    frame[36] ^= 0x5A; // a wrong check word travels as it is
    EXPECT_TRUE(BroadcastLim(frame.data(), 12345));
    WireDatagram d;
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(frame, d.payload);

    Bytes shortFrame = MakeFrame(802, 40);
    shortFrame[32] = 39;
    EXPECT_FALSE(BroadcastLim(nullptr, 0));
    EXPECT_FALSE(BroadcastLim(shortFrame.data(), 0));
    EXPECT_FALSE(tap.Next(&d, 200)) << "nothing leaves for a refused frame";
}

TEST_F(GearscoutApiTest, ConfigurationFrameLeavesFromTheNamedAddressWithTypeOfService20) {
    WireTap otherLink(PrivateNetwork::DeviceSide(0));
    WireTap namedLink(PrivateNetwork::DeviceSide(1));
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE];
    for (size_t i = 0; i < sizeof record; ++i) {
        record[i] = static_cast<uint8_t>(i * 7);
    }
    char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = "198.18.1.1";
    EXPECT_FALSE(BroadcastLim_SetLDBCONFIG(nullptr, source));
    EXPECT_FALSE(BroadcastLim_SetLDBCONFIG(record, nullptr));
    EXPECT_TRUE(BroadcastLim_SetLDBCONFIG(record, source));

    WireDatagram d;
    ASSERT_TRUE(namedLink.Next(&d, 2000));
    Bytes expected(kConfigurationHeader, kConfigurationHeader + 40);
    expected.insert(expected.end(), record, record + sizeof record);
    EXPECT_EQ(expected, d.payload);
    EXPECT_EQ(GEARSCOUT_CONFIGURATION_FRAME_SIZE, static_cast<int>(d.payload.size()));
    EXPECT_EQ(scouttest::Ipv4("198.18.1.1"), d.source);
    EXPECT_EQ(20, d.typeOfService);
    EXPECT_FALSE(namedLink.Next(&d, 200)) << "one frame, one datagram";
    EXPECT_FALSE(otherLink.Next(&d, 100)) << "sent through the named address's link only";
}

// Records given back to back, each with another source, leave each from its
// own, in the order given.
TEST_F(GearscoutApiTest, BackToBackRecordsLeaveEachFromItsOwnSource) {
    WireTap taps[2] = {WireTap(PrivateNetwork::DeviceSide(0)),
                       WireTap(PrivateNetwork::DeviceSide(1))};
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    constexpr int kPairs = 10;
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {};
    for (int i = 0; i < kPairs; ++i) {
        for (int link = 0; link < 2; ++link) {
            char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = {};
            std::strncpy(source, PrivateNetwork::ScoutAddress(link).c_str(), sizeof source - 1);
            record[0] = static_cast<uint8_t>(i);
            record[1] = static_cast<uint8_t>(link);
            ASSERT_TRUE(BroadcastLim_SetLDBCONFIG(record, source));
        }
    }
    for (int link = 0; link < 2; ++link) {
        WireDatagram d;
        for (int i = 0; i < kPairs; ++i) {
            ASSERT_TRUE(taps[link].Next(&d, 2000)) << "link " << link << ", record " << i;
            EXPECT_EQ(scouttest::Ipv4(PrivateNetwork::ScoutAddress(link)), d.source);
            EXPECT_EQ(i, d.payload[40]) << "link " << link;
            EXPECT_EQ(link, d.payload[41]) << "record " << i;
        }
        EXPECT_FALSE(taps[link].Next(&d, 100)) << "link " << link;
    }
}

TEST_F(GearscoutApiTest, OpeningAgainEndsTheFirstWorkerBeforeItReturns) {
    Inbox& first = inbox;
    Inbox& second = otherInbox;
    ASSERT_TRUE(OpenGearscout(&first, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    ASSERT_TRUE(OpenGearscout(&second, &Inbox::Callback));
    const size_t firstCount = first.Frames().size();
    ASSERT_TRUE(WaitJoined());

    GroupSender device(PrivateNetwork::ScoutAddress(0));
    const Bytes frame = MakeFrame(803, 44);
    ASSERT_TRUE(device.Send(frame));
    EXPECT_TRUE(WaitFor([&] { return second.Has(frame); }, 2000));
    EXPECT_EQ(firstCount, first.Frames().size());
}

TEST_F(GearscoutApiTest, NullCallbackOpensWithoutDeliveryAndStillConfigures) {
    WireTap tap(PrivateNetwork::DeviceSide(0));
    EXPECT_FALSE(OpenGearscout(nullptr, nullptr));
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {1, 2, 3};
    char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = "198.18.0.1";
    EXPECT_TRUE(BroadcastLim_SetLDBCONFIG(record, source));
    WireDatagram d;
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(GEARSCOUT_TYPE_CONFIGURATION, d.payload[12]);
}

TEST_F(GearscoutApiTest, HostThreadsMayQueueAndBroadcastWhileTheWorkerRuns) {
    WireTap taps[2] = {WireTap(PrivateNetwork::DeviceSide(0)),
                       WireTap(PrivateNetwork::DeviceSide(1))};
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    constexpr int kCalls = 20;
    auto configure = [](int link) {
        uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {};
        record[0] = static_cast<uint8_t>(link);
        char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = {};
        std::strncpy(source, PrivateNetwork::ScoutAddress(link).c_str(), sizeof source - 1);
        for (int i = 0; i < kCalls; ++i) {
            EXPECT_TRUE(BroadcastLim_SetLDBCONFIG(record, source));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    };
    std::thread first(configure, 0);
    std::thread second(configure, 1);
    std::thread requests([] {
        for (int i = 0; i < kCalls; ++i) {
            EXPECT_TRUE(BroadcastLim_Ext());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    first.join();
    second.join();
    requests.join();

    // Each thread's records leave from its own source; the requests follow
    // the route.
    int discoveryRequests = 0;
    for (int link = 0; link < 2; ++link) {
        int configurations = 0;
        WireDatagram d;
        while (taps[link].Next(&d, 500)) {
            ASSERT_EQ(scouttest::Ipv4(PrivateNetwork::ScoutAddress(link)), d.source);
            if (d.payload.size() == GEARSCOUT_CONFIGURATION_FRAME_SIZE) {
                ++configurations;
                EXPECT_EQ(link, d.payload[40]);
            }
            discoveryRequests += d.payload.size() == 40 ? 1 : 0;
        }
        EXPECT_EQ(kCalls, configurations) << "link " << link;
    }
    EXPECT_EQ(kCalls, discoveryRequests);
}

// The link the receive socket is joined on now.
int JoinedLink() {
    return PrivateNetwork::DevicesJoinedTo(scouttest::Ipv4("237.1.1.200")) ==
                   std::vector<std::string>{"s0"}
               ? 0
               : 1;
}

double MedianMs(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// A datagram reaches the callback when it arrives, not at the next step: the
// steps come every 100 ms, so a median well below half of that rules them
// out. Sends fall at every phase of the step.
TEST_F(GearscoutApiTest, DatagramsReachTheCallbackAsTheyArrive) {
    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    WireSender device(JoinedLink());
    ASSERT_TRUE(device.IsOpen());
    std::vector<double> latencies;
    for (uint32_t i = 0; i < 15; ++i) {
        const Bytes frame = MakeFrame(101, 40, i);
        const Clock::time_point sent = Clock::now();
        ASSERT_TRUE(device.Send("237.1.1.200", frame));
        bool heard = false;
        for (int poll = 0; poll < 4000 && !heard; ++poll) {
            heard = inbox.Has(frame);
            if (!heard) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        ASSERT_TRUE(heard) << "frame " << i;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(17));
    }
    EXPECT_LT(MedianMs(latencies), 25.0);
}

// Any host on the segment may send anything to the group. Each datagram below
// is sent five times, each time followed 20 ms later by a marker: every
// marker reaches the callback, and nothing else does, so no datagram stops
// the socket from listening and none is read together with the next.
struct BadDatagramCase {
    const char* name;
    Bytes datagram;
    uint64_t malformed; // counted for each of them
};

void PrintTo(const BadDatagramCase& c, std::ostream* out) {
    *out << c.name;
}

// The first 40 bytes of a frame whose header announces `total` bytes.
Bytes HeaderOnly(uint32_t total) {
    Bytes frame = MakeFrame(820, total);
    frame.resize(40);
    return frame;
}

uint32_t Word(const Bytes& frame, size_t index) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && index * 4 + i < frame.size(); ++i) {
        w |= static_cast<uint32_t>(frame[index * 4 + i]) << (8 * i);
    }
    return w;
}

// Type, route and size of each frame, which tell the frames here apart.
std::vector<std::string> Summaries(const std::vector<Bytes>& frames) {
    std::vector<std::string> out;
    for (const Bytes& f : frames) {
        out.push_back("type " + std::to_string(Word(f, 3)) + " route " +
                      std::to_string(Word(f, 2)) + ", " + std::to_string(f.size()) + " bytes");
    }
    return out;
}

class BadDatagramTest : public GearscoutApiTest,
                        public ::testing::WithParamInterface<BadDatagramCase> {
protected:
    // One address: the socket stays where it is for the whole test.
    BadDatagramTest() : GearscoutApiTest(1, true) {}
};

TEST_P(BadDatagramTest, NeitherDeafensDiscoveryNorJoinsTheNextDatagram) {
    const BadDatagramCase& c = GetParam();
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    WireSender device(0);
    ASSERT_TRUE(device.IsOpen());
    constexpr int kRounds = 5;
    std::vector<Bytes> markers;
    for (uint32_t i = 0; i < kRounds; ++i) {
        markers.push_back(MakeFrame(101, 40, i));
        ASSERT_TRUE(device.Send("237.1.1.200", c.datagram));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(device.Send("237.1.1.200", markers.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    GearscoutStats s;
    const bool counted = WaitFor(
        [&] {
            return GearscoutGetStats(&s, sizeof s) && s.framesDelivered >= markers.size() &&
                   s.malformed >= kRounds * c.malformed;
        },
        3000);
    EXPECT_EQ(Summaries(markers), Summaries(inbox.Frames()));
    EXPECT_EQ(markers, inbox.Frames());
    ASSERT_TRUE(counted);
    EXPECT_EQ(kRounds * c.malformed, s.malformed);
    EXPECT_EQ(0u, s.receiveErrors);
    EXPECT_EQ(markers.size(), s.framesReceived);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, BadDatagramTest,
    ::testing::Values(BadDatagramCase{"Empty", {}, 0},
                      BadDatagramCase{"LongerThanTheWindow", Bytes(6000, 0x44), 1},
                      BadDatagramCase{"HeaderAnnouncingTwiceItsSize", HeaderOnly(80), 1},
                      BadDatagramCase{"HeaderAnnouncing5000Bytes", HeaderOnly(5000), 1}),
    [](const ::testing::TestParamInfo<BadDatagramCase>& i) { return std::string(i.param.name); });

// A queued configuration frame leaves at once, not at the next step.
TEST_F(GearscoutApiTest, ConfigurationFramesLeaveAsTheyAreQueued) {
    using Clock = std::chrono::steady_clock;
    WireTap namedLink(PrivateNetwork::DeviceSide(1));
    ASSERT_TRUE(OpenGearscout(&inbox, &Inbox::Callback));
    ASSERT_TRUE(WaitJoined());
    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {};
    char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = "198.18.1.1";
    std::vector<double> latencies;
    for (int i = 0; i < 11; ++i) {
        record[0] = static_cast<uint8_t>(i);
        const Clock::time_point queued = Clock::now();
        ASSERT_TRUE(BroadcastLim_SetLDBCONFIG(record, source));
        WireDatagram d;
        ASSERT_TRUE(namedLink.Next(&d, 2000)) << "frame " << i;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - queued).count());
        EXPECT_EQ(i, d.payload[40]);
        std::this_thread::sleep_for(std::chrono::milliseconds(23));
    }
    EXPECT_LT(MedianMs(latencies), 25.0);
}

// Each frame costs the host `Ms` milliseconds; the worker waits for it.
template <int Ms>
void LIM_CALL SlowCallback(uint32_t type, const uint8_t* frame, uint32_t length, void* user) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    Inbox::Callback(type, frame, length, user);
}

// Sends `perMs` datagrams of `frames` 40-byte frames every millisecond from a
// device on `link` until stopped, for at most `limitMs`.
class Flood {
public:
    Flood(int link, int perMs, int frames, int limitMs) {
        thread_ = std::thread([this, link, perMs, frames, limitMs] {
            WireSender device(link);
            Bytes datagram;
            for (int i = 0; i < frames; ++i) {
                const Bytes frame = MakeFrame(101, 40, static_cast<uint32_t>(i));
                datagram.insert(datagram.end(), frame.begin(), frame.end());
            }
            for (int ms = 0; ms < limitMs && !stop_.load(); ++ms) {
                for (int i = 0; i < perMs; ++i) {
                    device.Send("237.1.1.200", datagram);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Flood() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The receive socket stays 2.5 s (25 steps of 100 ms) on an address, also
// while datagrams keep waking the worker, and also while the callback is too
// slow for them, even slower than a step: the deliveries in between must not
// hold the moves back.
struct DwellCase {
    const char* name;
    int datagramsPerMs; // 0: no traffic
    GearscoutCallback callback;
    size_t minFrames; // delivered while the socket stayed
};

void PrintTo(const DwellCase& c, std::ostream* out) {
    *out << c.name;
}

class DwellTest : public GearscoutApiTest, public ::testing::WithParamInterface<DwellCase> {};

TEST_P(DwellTest, ReceiveSocketMovesToTheNextAddressAfter25Periods) {
    using Clock = std::chrono::steady_clock;
    const DwellCase& c = GetParam();
    ASSERT_TRUE(OpenGearscout(&inbox, c.callback));
    ASSERT_TRUE(WaitJoined());
    const Clock::time_point joined = Clock::now();
    const std::vector<std::string> first = PrivateNetwork::DevicesJoinedTo(Group());
    ASSERT_EQ(1u, first.size());
    // For at most 9 s.
    std::unique_ptr<Flood> flood;
    if (c.datagramsPerMs > 0) {
        flood.reset(new Flood(JoinedLink(), c.datagramsPerMs, 1, 9000));
    }
    const bool hasMoved = WaitFor(
        [&] {
            std::vector<std::string> now = PrivateNetwork::DevicesJoinedTo(Group());
            return now.size() == 1 && now != first;
        },
        9000);
    const double dwell = std::chrono::duration<double>(Clock::now() - joined).count();
    flood.reset();
    std::printf("dwell %.2f s, %zu frames delivered\n", dwell, inbox.Frames().size());
    ASSERT_TRUE(hasMoved);
    // 2.5 s, plus the callback under way when the move fell due, on a
    // machine that may be busy.
    EXPECT_GE(dwell, 2.3);
    EXPECT_LE(dwell, 4.0);
    EXPECT_GE(inbox.Frames().size(), c.minFrames) << "the flood reached the callback";
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, DwellTest,
    ::testing::Values(DwellCase{"Quiet", 0, &Inbox::Callback, 0},
                      DwellCase{"Flooded", 1, &Inbox::Callback, 100},
                      DwellCase{"FloodedSlowCallback", 3, &SlowCallback<1>, 100},
                      DwellCase{"FloodedCallbackOf120ms", 1, &SlowCallback<120>, 10},
                      DwellCase{"FloodedCallbackOf300ms", 1, &SlowCallback<300>, 4}),
    [](const ::testing::TestParamInfo<DwellCase>& i) { return std::string(i.param.name); });

// A close drops what is queued: under a flood that the callback cannot keep
// up with, it ends the step under way and delivers nothing more.
TEST_F(GearscoutApiTest, CloseUnderAFloodIsPromptAndDeliversNoMore) {
    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(OpenGearscout(&inbox, &SlowCallback<1>));
    ASSERT_TRUE(WaitJoined());
    Flood flood(JoinedLink(), 1, 100, 10000);
    ASSERT_TRUE(WaitFor([&] { return inbox.Frames().size() > 500; }, 5000));
    const Clock::time_point asked = Clock::now();
    EXPECT_TRUE(CloseGearscout());
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    const size_t atClose = inbox.Frames().size();
    std::printf("close took %.3f s\n", took);
    EXPECT_LT(took, 1.0);
    // Once the close has returned, nothing more comes, though the flood goes
    // on and much was queued (the callback under way when the close came may
    // have finished before it returned).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(atClose, inbox.Frames().size());
}

} // namespace
