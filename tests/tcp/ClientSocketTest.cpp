// The socket table and the reconnecting client against real loopback peers,
// driven from the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tcp/ClientSocketR.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::FakePeer;
using Clock = std::chrono::steady_clock;

// The steady clock keeps these limits right even when the system time is set during a run.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records the hooks and consumes what `consume` says.
class ProbeSocket : public ClientSocketR {
public:
    void OnSlotClosing(int index, plat::SocketHandle s, const char* address) override {
        EXPECT_GE(s, 0);
        closing.push_back(std::to_string(index) + " " + address);
    }
    int OnSlotLost(int index) override {
        lost.push_back(index);
        return 1;
    }
    bool OnSlotConnected(int index, const char* address, int32_t port) override {
        events.push_back("connected " + std::to_string(index) + " " + address + " " +
                         std::to_string(port));
        return true;
    }
    bool OnSlotConnectedNotify(int index, const char* address, int32_t port) override {
        events.push_back("notify " + std::to_string(index) + " " + address + " " +
                         std::to_string(port));
        return true;
    }
    // Each offer is recorded whole before the answer is given, so bytes left unconsumed turn up
    // again in the next entry. A negative `consume` claims exactly what was offered; another value
    // is returned as it stands, even when it is larger than `count`.
    int OnBytesReceived(int, const uint8_t* bytes, int count) override {
        offered.emplace_back(bytes, bytes + count);
        return consume < 0 ? count : consume;
    }

    // Carries a connection attempt on until it ends, as the worker does
    // between its waits.
    int Connect() {
        // ConnectSlot gives 0 while the attempt is under way, 1 for a connection and -1 for a
        // failed attempt. 500 turns of 10 ms bound the loop at about 5 seconds, after which 0
        // tells the caller that nothing was decided.
        for (int i = 0; i < 500; ++i) {
            int r = ConnectSlot(1);
            if (r != 0) {
                return r;
            }
            plat::SleepMs(10);
        }
        return 0;
    }

    int Open(uint16_t port, int capacity = 4096, bool wait = true,
             const char* address = "127.0.0.1", int type = 1, bool blocking = true) {
        char text[64] = {};
        std::snprintf(text, sizeof text, "%s", address);
        // The slot is configured before it is enabled. The value returned is ConfigureSlot's
        // alone, and the slot is enabled whatever that value is.
        int r = ConfigureSlot(text, port, 1, capacity, 1024000, blocking, wait, type);
        SetSlotEnabled(true, 1);
        return r;
    }
    // Polls until `done` or about two seconds have passed.
    template <typename Done>
    bool PollUntil(Done done) {
        // `done` is asked before each poll and once more at the end, so it must have no side
        // effects. A condition that already holds costs no poll.
        for (int i = 0; i < 200 && !done(); ++i) {
            PollReceive();
            plat::SleepMs(10);
        }
        return done();
    }

    std::vector<std::string> closing;
    std::vector<int> lost;
    std::vector<std::string> events;
    std::vector<Bytes> offered;
    int consume = -1;
};

TEST(ClientSocket, ConfigureSlotRefusesBadArgumentsAndChangesNothing) {
    struct Case {
        const char* name;
        int port;
        int index;
        int capacity;
        int sendBuffer;
        bool nullAddress;
    };
    const Case cases[] = {
        {"port 0", 0, 1, 100, 0, false},           {"index 2", 80, 2, 100, 0, false},
        {"index -1", 80, -1, 100, 0, false},       {"capacity 0", 80, 1, 0, 0, false},
        {"send buffer -1", 80, 1, 100, -1, false}, {"null address", 80, 1, 100, 0, true},
    };
    // Each case gets a new socket, so nothing left by an earlier case can hide a change. The
    // expected -1, 0 and "" are what an untouched slot holds: the refusal has to come before the
    // first field is written.
    for (const Case& c : cases) {
        ProbeSocket s;
        char address[16] = "10.0.0.1";
        EXPECT_EQ(-1, s.ConfigureSlot(c.nullAddress ? nullptr : address, c.port, c.index,
                                      c.capacity, c.sendBuffer, true, true, 1))
            << c.name;
        EXPECT_EQ(-1, s.Slot(1).port) << c.name;
        EXPECT_EQ(0, s.Slot(1).receiveCapacity) << c.name;
        EXPECT_STREQ("", s.Slot(1).address) << c.name;
    }
}

TEST(ClientSocket, AnAddressWithoutNulIsCutInsideItsSixteenBytes) {
    ProbeSocket s;
    char address[16];
    // All 16 bytes are digits and no terminator follows. A length of 15 shows that the last byte
    // of the slot's copy was given up for the NUL.
    std::memset(address, '7', sizeof address);
    ASSERT_EQ(1, s.ConfigureSlot(address, 80, 1, 100, 0, true, true, 1));
    EXPECT_EQ(15u, std::strlen(s.Slot(1).address));
}

TEST(ClientSocket, GuardedCallsRefuseBadArguments) {
    ProbeSocket s;
    uint8_t b[4] = {};
    // The qualified name picks the overload that takes a socket handle; the calls below take a
    // slot index.
    EXPECT_EQ(-1, s.SocketMethod::SendBytes(plat::kNoSocket, b, 4));
    EXPECT_EQ(-1, s.SendBytes(1, b, 0));
    EXPECT_EQ(-1, s.SendBytes(5, b, 4));
    EXPECT_EQ(-1, s.SendBytes(1, b, 4)); // no socket in the slot
    EXPECT_EQ(-1, s.ReceiveBytes(plat::kNoSocket, b, 4));
    // A bad index gives 0, the same value as an attempt still under way, so the result alone
    // cannot tell the two apart.
    EXPECT_EQ(0, s.ConnectSlot(-1));
    // Closing a slot without a socket resets it without the hook.
    s.CloseSlot(1);
    s.CloseSlot(7);
    EXPECT_TRUE(s.closing.empty());
}

TEST(ClientSocket, ConnectsToAnAcceptingPeerAndReportsIt) {
    FakePeer peer;
    ProbeSocket s;
    s.Open(peer.Port());
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, s.Connect());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("connect to server[127.0.0.1]\r\n", out);
    std::string p = std::to_string(peer.Port());
    // The order matters as well as the content: OnSlotConnected runs first, then
    // OnSlotConnectedNotify, once each for one connection.
    EXPECT_EQ((std::vector<std::string>{"connected 1 127.0.0.1 " + p, "notify 1 127.0.0.1 " + p}),
              s.events);
    EXPECT_GT(s.Slot(1).effectiveSendBuffer, 0);
    EXPECT_EQ(1, s.Connect()); // already connected: nothing to do
    EXPECT_EQ(2u, s.events.size());
    EXPECT_TRUE(peer.WaitAccepted(1, 2000));
}

TEST(ClientSocket, AHostNameIsResolvedIntoTheAddress) {
    FakePeer peer;
    ProbeSocket s;
    // Type 2 goes with a host name, type 1 with the dotted address used elsewhere. The slot's
    // address is overwritten with the resolved one, so "localhost" is gone afterwards.
    s.Open(peer.Port(), 4096, true, "localhost", 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, s.Connect());
    EXPECT_EQ("connect to server[127.0.0.1]\r\n", testing::internal::GetCapturedStdout());
    EXPECT_STREQ("127.0.0.1", s.Slot(1).address);
}

TEST(ClientSocket, ARefusedAttemptRunsOutTheWholeWait) {
    struct Case {
        bool waitForConnect;
        double least;
        double most;
    };
    limtest::RefusingPort refusing;
    // A refusal on loopback is known almost at once, so the lower limits are the real check: the
    // attempt must not end before its wait is up. That wait is about 1.5 s with `waitForConnect`
    // and about 0.5 s without.
    for (const Case& c : {Case{true, 1.4, 3.5}, Case{false, 0.4, 1.5}}) {
        ProbeSocket s;
        s.Open(refusing.Port(), 4096, c.waitForConnect);
        auto start = Clock::now();
        // The attempt never holds its caller: it goes on in the background.
        EXPECT_EQ(0, s.ConnectSlot(1));
        EXPECT_LT(SecondsSince(start), 0.2);
        EXPECT_EQ(-1, s.Connect());
        double took = SecondsSince(start);
        EXPECT_GE(took, c.least) << c.waitForConnect;
        EXPECT_LE(took, c.most) << c.waitForConnect;
        // A failed attempt goes through the closing hook once although no connect hook ever ran.
        // The slot stays enabled, which leaves it open to a later attempt.
        EXPECT_EQ(1u, s.closing.size());
        EXPECT_TRUE(s.events.empty());
        EXPECT_TRUE(s.Slot(1).enabled);
        EXPECT_FALSE(s.Slot(1).connected);
        EXPECT_EQ(plat::kNoSocket, s.Slot(1).socketHandle);
    }
}

TEST(ClientSocket, APeerThatClosesIsReportedAndConnectedAgain) {
    FakePeer peer;
    ProbeSocket s;
    s.Open(peer.Port());
    ASSERT_EQ(1, s.Connect());
    ASSERT_TRUE(peer.WaitAccepted(1, 2000));
    peer.CloseConnection();
    testing::internal::CaptureStdout();
    bool lost = s.PollUntil([&] { return !s.lost.empty(); });
    // The captured text is fetched before the assertion. A failing ASSERT leaves the test at once,
    // and standard output would stay redirected.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(lost);
    EXPECT_EQ("lost connect [127.0.0.1] port [" + std::to_string(peer.Port()) + "] \r\n", out);
    EXPECT_EQ((std::vector<std::string>{"1 127.0.0.1"}), s.closing);
    EXPECT_TRUE(s.Slot(1).enabled);
    EXPECT_FALSE(s.Slot(1).connected);
    s.MaintainSlots();
    // The result is not looked at; the slot's state and the peer's second accept decide. The peer
    // counts accepts from its start, so 2 means one new connection.
    s.Connect();
    EXPECT_TRUE(s.Slot(1).connected);
    EXPECT_TRUE(peer.WaitAccepted(2, 2000));
}

TEST(ClientSocket, DisablingAConnectedSlotClosesItForGood) {
    FakePeer peer;
    ProbeSocket s;
    s.Open(peer.Port());
    ASSERT_EQ(1, s.Connect());
    EXPECT_FALSE(s.SetSlotEnabled(false, 1));
    EXPECT_EQ(1u, s.closing.size());
    EXPECT_EQ(plat::kNoSocket, s.Slot(1).socketHandle);
    EXPECT_EQ(0, s.Slot(1).effectiveSendBuffer);
    // Maintenance must pass over a disabled slot. The handle and the effective buffer size were
    // already reset by the disabling call itself.
    s.MaintainSlots();
    EXPECT_FALSE(s.Slot(1).connected);
    EXPECT_TRUE(peer.WaitClientClosed(2000));
}

TEST(ClientSocket, UnconsumedBytesAreOfferedAgainWithWhatFollows) {
    FakePeer peer;
    ProbeSocket s;
    s.Open(peer.Port());
    ASSERT_EQ(1, s.Connect());
    ASSERT_TRUE(peer.WaitAccepted(1, 2000));
    // From here on the consumer takes nothing, so the 30 bytes have to stay in the slot's buffer.
    s.consume = 0;
    ASSERT_TRUE(peer.Send(Bytes(30, 0x30)));
    ASSERT_TRUE(s.PollUntil([&] { return !s.offered.empty(); }));
    // Nothing new has arrived, yet this poll offers the same 30 bytes again: an offer depends on
    // what the buffer holds, not on a fresh read.
    s.PollReceive();
    ASSERT_GE(s.offered.size(), 2u);
    EXPECT_EQ(Bytes(30, 0x30), s.offered.back());
    ASSERT_TRUE(peer.Send(Bytes(5, 0x31)));
    ASSERT_TRUE(s.PollUntil([&] { return s.offered.back().size() == 35; }));
    EXPECT_EQ(limtest::Concat({Bytes(30, 0x30), Bytes(5, 0x31)}), s.offered.back());
    // A consumer that claims more than it was offered empties the buffer.
    s.consume = 1000;
    // The claim of 1000 against 35 bytes must be cut to 35. Taken literally it would leave a fill
    // of 35 - 1000 = -965; instead the fill is 0 and the next poll makes no offer.
    s.PollReceive();
    s.consume = 0;
    size_t before = s.offered.size();
    s.PollReceive();
    EXPECT_EQ(before, s.offered.size());
    EXPECT_EQ(0, s.Slot(1).receiveFill);
}

TEST(ClientSocket, AFullBufferThatNothingConsumesIsThrownAway) {
    FakePeer peer;
    ProbeSocket s;
    s.Open(peer.Port(), 64);
    ASSERT_EQ(1, s.Connect());
    ASSERT_TRUE(peer.WaitAccepted(1, 2000));
    s.consume = 0;
    ASSERT_TRUE(peer.Send(Bytes(64, 0x40)));
    ASSERT_TRUE(s.PollUntil([&] { return s.Slot(1).receiveFill == 64; }));
    // The buffer holds 64 of 64 bytes, so there is no room to read into. The old bytes are dropped
    // and the 10 new ones are offered alone, not as 74; without that the slot could never read
    // again.
    ASSERT_TRUE(peer.Send(Bytes(10, 0x41)));
    ASSERT_TRUE(s.PollUntil([&] { return s.offered.back() == Bytes(10, 0x41); }));
}

TEST(ClientSocket, SendingIntoAFullSocketGivesZeroAtOnce) {
    FakePeer peer;
    peer.SetReading(false);
    ProbeSocket s;
    // The last argument makes the socket non-blocking. With a blocking one, a send to a peer that
    // does not read would hold the test.
    s.Open(peer.Port(), 4096, true, "127.0.0.1", 1, false);
    ASSERT_EQ(1, s.Connect());
    Bytes chunk(65536, 0x55);
    int r = 1;
    // Positive results, partial ones included, keep the loop going until the system's buffers are
    // full. The bound of 2000 chunks is about 131 MB. It has to end on 0, since -1 would mean a
    // failed send rather than a full socket.
    for (int i = 0; i < 2000 && r > 0; ++i) {
        r = s.SendBytes(1, chunk.data(), static_cast<int>(chunk.size()));
    }
    ASSERT_EQ(0, r);
    auto start = Clock::now();
    EXPECT_EQ(0, s.SendBytes(1, chunk.data(), static_cast<int>(chunk.size())));
    EXPECT_LT(SecondsSince(start), 0.5);
}

} // namespace
