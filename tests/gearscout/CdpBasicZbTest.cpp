// The multicast transport: each datagram of the group is cut into frames on
// its own, no datagram makes the receive socket stop listening, and the opens
// report their failures with the transport's own trace lines.
//
// The worker thread is never started here: the test thread drives the steps,
// so that it decides exactly which datagram each read sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NetworkTest.h"
#include "PrivateNetwork.h"
#include "core/LimFrame.h"
#include "gearscout/CdpBasicZb.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Concat;
using limtest::MakeFrame;
using scouttest::Bytes;
using scouttest::GroupSender;
using scouttest::PrivateNetwork;
using scouttest::WireDatagram;
using scouttest::WireSender;
using scouttest::WireTap;

// The transport as the most-derived class, keeping what reaches its handler.
class Transport : public CdpBasicZb {
public:
    Transport() : CdpBasicZb("237.1.1.200", 2111) {}
    bool HandleMessage(uint8_t* frame) override {
        frames.emplace_back(frame, frame + lim::TotalLength(frame));
        return true;
    }
    std::vector<Bytes> frames;
};

Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// ---- frame cutting, no socket involved --------------------------------------

struct CutCase {
    const char* name;
    Bytes stream;
    int32_t consumed;
    std::vector<Bytes> frames;
};

// Cases show by name in test listings.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, CutsWholeFramesInOrderAndKeepsTheRest) {
    const CutCase& c = GetParam();
    Transport t;
    EXPECT_EQ(c.consumed,
              t.OnReceivedBytes(c.stream.data(), static_cast<int32_t>(c.stream.size())));
    std::vector<Bytes> got;
    uint8_t* f = nullptr;
    while (t.Inbox().Pop(&f)) {
        got.emplace_back(f, f + lim::TotalLength(f));
        lim::DeleteFrame(f);
    }
    EXPECT_EQ(c.frames, got);
}

const Bytes kA = MakeFrame(500, 40);
const Bytes kB = MakeFrame(501, 100, 7, 3);
const Bytes kLong = MakeFrame(502, 200);

// A right header that announces more than the read window can ever hold.
Bytes OverWindow(uint32_t total) {
    Bytes h = MakeFrame(503, 40);
    lim::SetWord(h.data(), lim::kWordTotalLength, total);
    lim::FixCheckWord(h.data());
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CutTest,
    ::testing::Values(
        CutCase{"BackToBack", Concat({kA, kB}), 140, {kA, kB}},
        CutCase{
            "GarbageFrameAndAShortTail", Concat({Bytes(5, 0x11), kB, Bytes(30, 0x22)}), 105, {kB}},
        CutCase{"PartialFrameStaysBehindDroppedGarbage",
                Concat({Bytes(3, 0x11), Slice(kLong, 0, 120)}),
                3,
                {}},
        CutCase{"TooFewBytesToLookAt", Bytes(39, 0x11), 0, {}},
        CutCase{"HeaderOverTheWindowIsSkipped", Concat({OverWindow(5121), kA}), 80, {kA}},
        CutCase{"AllOnesLengthIsSkipped", Concat({OverWindow(0xFFFFFFFFu), kB}), 140, {kB}}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// ---- the receive path on a real group ---------------------------------------

class TransportNetTest : public scouttest::NetworkTest {
protected:
    TransportNetTest() : NetworkTest(1, true) {}

    // Steps until `done`, at most about a second.
    bool StepUntil(Transport& t, const std::function<bool()>& done) {
        return WaitFor(done, 1000, [&t] { t.Step(); });
    }
};

TEST_F(TransportNetTest, WildcardSocketDeliversSeveralFramesOfOneDatagramInOneRead) {
    Transport t;
    t.Step();
    ASSERT_TRUE(t.IsReceiveOpen());
    EXPECT_EQ(std::vector<uint32_t>{0u}, PrivateNetwork::UdpBoundAddresses(2111));
    EXPECT_EQ(std::vector<std::string>{"s0"}, PrivateNetwork::DevicesJoinedTo(Group()));

    GroupSender device(PrivateNetwork::ScoutAddress(0));
    ASSERT_TRUE(device.Send(Concat({kA, kB})));
    ASSERT_TRUE(StepUntil(t, [&t] { return !t.frames.empty(); }));
    EXPECT_EQ((std::vector<Bytes>{kA, kB}), t.frames);
}

TEST_F(TransportNetTest, SocketOnOneAddressHearsOnlyThatInterface) {
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    Transport t;
    ASSERT_TRUE(t.InitUdpZbRecvOn("198.18.1.1"));
    EXPECT_EQ(std::vector<std::string>{"s1"}, PrivateNetwork::DevicesJoinedTo(Group()));

    GroupSender elsewhere(PrivateNetwork::ScoutAddress(0));
    GroupSender here(PrivateNetwork::ScoutAddress(1));
    ASSERT_TRUE(elsewhere.Send(kA));
    ASSERT_TRUE(here.Send(kB));
    ASSERT_TRUE(StepUntil(t, [&t] { return !t.frames.empty(); }));
    for (int i = 0; i < 10; ++i) {
        plat::SleepMs(5);
        t.RecvUdpZb();
        t.CDP::Step();
    }
    EXPECT_EQ(std::vector<Bytes>{kB}, t.frames);
}

// On an address the socket takes in what a socket bound to that address takes
// on Windows: unicast to it, broadcasts on its network and the group, all
// through its own interface; nothing through another interface or for another
// local address.
TEST_F(TransportNetTest, SocketOnAnAddressHearsUnicastBroadcastAndGroupOnItsInterfaceOnly) {
    ASSERT_TRUE(PrivateNetwork::AddLink(1));
    struct Arrival {
        int link;
        const char* destination;
        bool heard;
    };
    const Arrival arrivals[] = {
        {1, "198.18.1.1", true},   {1, "198.18.1.255", true},  {1, "255.255.255.255", true},
        {1, "237.1.1.200", true},  {1, "198.18.0.1", false},   {0, "198.18.1.1", false},
        {0, "198.18.0.1", false},  {0, "198.18.0.255", false}, {0, "255.255.255.255", false},
        {0, "237.1.1.200", false},
    };
    Transport t;
    ASSERT_TRUE(t.InitUdpZbRecvOn("198.18.1.1"));
    WireSender links[2] = {WireSender(0), WireSender(1)};
    ASSERT_TRUE(links[0].IsOpen() && links[1].IsOpen());
    std::vector<Bytes> expected;
    uint32_t type = 900;
    for (const Arrival& a : arrivals) {
        Bytes frame = MakeFrame(type++, 40);
        ASSERT_TRUE(links[a.link].Send(a.destination, frame)) << a.destination;
        if (a.heard) {
            expected.push_back(frame);
        }
    }
    // The last one through the current interface closes the sequence.
    const Bytes last = MakeFrame(999, 40);
    ASSERT_TRUE(links[1].Send("198.18.1.1", last));
    expected.push_back(last);
    ASSERT_TRUE(StepUntil(t, [&] { return t.frames.size() >= expected.size(); }));
    for (int i = 0; i < 5; ++i) {
        plat::SleepMs(5);
        t.Step();
    }
    EXPECT_EQ(expected, t.frames);
    EXPECT_EQ(scouttest::Ipv4("198.18.1.1"), t.ReceiveLocalAddress());
}

// Every datagram waiting is read in one step, up to the bound, each one's
// frames in order; the inbox's bound loses none of them.
TEST_F(TransportNetTest, OneStepReadsUpToTheBoundAndKeepsEveryFrameInOrder) {
    Transport t;
    t.Step();
    GroupSender device(PrivateNetwork::ScoutAddress(0));
    const int datagrams = CdpBasicZb::kReadsPerStep + 44;
    std::vector<Bytes> sent;
    for (int i = 0; i < datagrams; ++i) {
        Bytes first = MakeFrame(1000, 40, static_cast<uint32_t>(i));
        Bytes second = MakeFrame(1001, 48, static_cast<uint32_t>(i));
        ASSERT_TRUE(device.Send(Concat({first, second}))) << i;
        sent.push_back(first);
        sent.push_back(second);
    }
    plat::SleepMs(200);
    t.Step();
    ASSERT_EQ(2u * CdpBasicZb::kReadsPerStep, t.frames.size());
    EXPECT_TRUE(std::equal(t.frames.begin(), t.frames.end(), sent.begin()));
    t.Step();
    EXPECT_EQ(sent, t.frames);
}

// A datagram stands alone: the frames it holds whole are cut out, the rest is
// dropped and counted, and the next datagram starts afresh. Neither what a
// datagram holds nor its size makes the socket stop listening.
struct DatagramCase {
    const char* name;
    Bytes datagram;
    std::vector<Bytes> frames; // cut out of it
    uint64_t malformed;
};

// Cases show by name in test listings.
void PrintTo(const DatagramCase& c, std::ostream* os) {
    *os << c.name;
}

class DatagramTest : public TransportNetTest, public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(DatagramTest, IsCutAloneAndTheNextDatagramIsHeard) {
    const DatagramCase& c = GetParam();
    Transport t;
    t.Step();
    GroupSender device(PrivateNetwork::ScoutAddress(0));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(device.Send(c.datagram));
    ASSERT_TRUE(device.Send(kA));
    std::vector<Bytes> expected = c.frames;
    expected.push_back(kA);
    const bool heard = StepUntil(t, [&] { return t.frames.size() >= expected.size(); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(heard);
    EXPECT_EQ(expected, t.frames);
    EXPECT_TRUE(t.IsReceiveOpen());
    EXPECT_EQ("", out) << "no read error";
    EXPECT_EQ(0u, t.Stats().receiveErrors.Count());
    EXPECT_EQ(c.malformed, t.Stats().malformed.Count());
    const bool read = c.datagram.size() <= static_cast<size_t>(CdpBasicZb::kReadWindow);
    EXPECT_EQ(read ? 2u : 1u, t.Stats().datagrams.Frames());
    EXPECT_EQ((read ? c.datagram.size() : 0u) + kA.size(), t.Stats().datagrams.Bytes());
}

Bytes HeaderAnnouncing(uint32_t total, size_t present) {
    Bytes f = MakeFrame(504, total);
    f.resize(present);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, DatagramTest,
    ::testing::Values(
        DatagramCase{"Empty", {}, {}, 0},
        DatagramCase{"AsLongAsTheWindow", MakeFrame(505, 5120), {MakeFrame(505, 5120)}, 0},
        DatagramCase{"LongerThanTheWindow", Bytes(6000, 0x44), {}, 1},
        DatagramCase{"HeaderAnnouncingTwiceItsSize", HeaderAnnouncing(80, 40), {}, 1},
        DatagramCase{"HeaderAnnouncing5000Bytes", HeaderAnnouncing(5000, 40), {}, 1},
        DatagramCase{"HeaderAnnouncingMoreThanTheWindow", HeaderAnnouncing(8000, 5120), {}, 1},
        DatagramCase{"BytesThenAFrame", Concat({Bytes(6, 0x33), kB}), {kB}, 1},
        DatagramCase{
            "FramesThenAPartialOne", Concat({Bytes(6, 0x33), kB, Slice(kLong, 0, 100)}), {kB}, 1},
        DatagramCase{"ShorterThanAHeader", Bytes(12, 0x55), {}, 1}),
    [](const ::testing::TestParamInfo<DatagramCase>& i) { return std::string(i.param.name); });

// Every way an open can fail leaves the socket closed and prints its line.
struct OpenFailureCase {
    const char* name;
    const char* address; // null: the wildcard open
    bool portTaken;
    const char* message;
};

// Cases show by name in test listings.
void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailureTest : public TransportNetTest,
                        public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, FailsClosedWithItsMessage) {
    const OpenFailureCase& c = GetParam();
    int blocker = -1;
    if (c.portTaken) {
        blocker = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(2111);
        ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any));
    }
    Transport t;
    ::testing::internal::CaptureStdout();
    bool opened = c.address != nullptr ? t.InitUdpZbRecvOn(c.address) : t.InitUdpZbRecv();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(t.IsReceiveOpen());
    EXPECT_EQ(c.message, out);
    if (blocker >= 0) {
        close(blocker);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Opens, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"AddressOfNoInterface", "198.18.9.9", false, "IP_ADD_MEMBERSHIP error\r\n"},
        OpenFailureCase{"TextThatIsNoAddress", "no address", false, "zz bind error no address\r\n"},
        OpenFailureCase{"PortTakenOnAnAddress", "198.18.0.1", true, "zz bind error 198.18.0.1\r\n"},
        OpenFailureCase{"PortTakenOnTheWildcard", nullptr, true, "zz bind error\r\n"}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& i) { return std::string(i.param.name); });

TEST_F(TransportNetTest, SendToGroupSetsTheCheckWordAndSendsOneDatagram) {
    WireTap tap(PrivateNetwork::DeviceSide(0));
    ASSERT_TRUE(tap.IsOpen());
    Transport t;
    ASSERT_TRUE(t.InitUdpZbSend());
    Bytes frame = MakeFrame(505, 64);
    Bytes wrong = frame;
    wrong[36] ^= 0xFF;
    EXPECT_EQ(64, t.SendToGroup(wrong.data()));
    EXPECT_EQ(frame, wrong) << "the check word is set in the caller's buffer";

    WireDatagram d;
    ASSERT_TRUE(tap.Next(&d, 2000));
    EXPECT_EQ(frame, d.payload);
    EXPECT_EQ(Group(), d.destination);
}

TEST(TransportTest, SendToGroupWithoutSocketSendsNothing) {
    Transport t;
    Bytes frame = MakeFrame(505, 40);
    EXPECT_EQ(0, t.SendToGroup(frame.data()));
    EXPECT_FALSE(t.RecvUdpZb());
}

} // namespace
