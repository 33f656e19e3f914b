// The device connection stepped by the test on a clock the test sets, with a
// parent worker whose inbox the test reads.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/LimFrame.h"
#include "gearlink/CdpEqComm.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

namespace {

// The connection reads addresses as 16 bytes.
constexpr char kLoopback[16] = "127.0.0.1";

using limtest::Bytes;
using limtest::FakePeer;
using limtest::MakeFrame;

class SteppedComm : public CdpEqComm {
public:
    SteppedComm(uint16_t id, const char* address, int32_t port, CDP* parent)
        : CdpEqComm(id, address, port, parent) {
        SetClock(&limtest::FakeClock::Now);
        OnThreadStart();
    }
    ~SteppedComm() override { Stop(); }
    int WriteParts(int32_t key, const plat::SendPart* parts, int count) override {
        if (failWrites > 0) {
            --failWrites;
            return -1;
        }
        return CdpEqComm::WriteParts(key, parts, count);
    }
    void StepSecond() {
        ++limtest::FakeClock::seconds;
        Step();
    }
    // A step as if the device had just sent something, so that receive
    // supervision stays quiet.
    void StepSecondBusy() {
        TouchReceive(kKey);
        StepSecond();
    }
    uint32_t SendAllowedAt() { return FindContext(kKey)->sendAllowedAt; }
    int failWrites = 0;
};

// What the connection passed up, in order.
std::vector<Bytes> Drain(CDP& parent) {
    std::vector<Bytes> out;
    uint8_t* f = nullptr;
    while (parent.Inbox().Pop(&f)) {
        out.emplace_back(f, f + lim::TotalLength(f));
        lim::DeleteFrame(f);
    }
    return out;
}

std::vector<uint32_t> Types(const std::vector<Bytes>& frames) {
    std::vector<uint32_t> types;
    for (const Bytes& f : frames) {
        types.push_back(lim::Type(f.data()));
    }
    return types;
}

class DeviceConnection : public ::testing::Test {
protected:
    void SetUp() override {
        comm.reset(new SteppedComm(0x1234, kLoopback, peer.Port(), &parent));
        comm->StepSecond(); // connects
        ASSERT_TRUE(peer.WaitAccepted(1, 3000));
    }
    FakePeer peer;
    CDP parent{0, nullptr, 100};
    std::unique_ptr<SteppedComm> comm;
};

TEST_F(DeviceConnection, NotificationsAreHeaderOnlyFramesStampedWithTheId) {
    std::vector<Bytes> up = Drain(parent);
    ASSERT_EQ((std::vector<uint32_t>{lim::kTypeConnected}), Types(up));
    const uint8_t* n = up[0].data();
    EXPECT_EQ(0x1234u, lim::Route(n));
    EXPECT_EQ(40u, lim::TotalLength(n));
    for (int w = lim::kWordParam0; w <= lim::kWordParam3; ++w) {
        EXPECT_EQ(0u, lim::GetWord(n, w));
    }
    EXPECT_TRUE(lim::HasValidCheckWord(n));
}

TEST_F(DeviceConnection, DeviceFramesGoUpWithTheIdHostFramesGoDown) {
    Drain(parent);
    Bytes up = MakeFrame(900, 64, 0x77777777);
    ASSERT_TRUE(peer.Send(up));
    Bytes down = MakeFrame(901, 48);
    uint8_t* copy = lim::CopyFrame(down.data());
    comm->Inbox().Push(copy);
    std::vector<Bytes> got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        plat::SleepMs(10);
        comm->Step();
        got = Drain(parent);
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x1234u, lim::Route(got[0].data()));
    EXPECT_EQ(lim::GetWord(up.data(), lim::kWordCheck),
              lim::GetWord(got[0].data(), lim::kWordCheck));
    EXPECT_TRUE(peer.WaitTypeCount(901, 1, 2000));
}

TEST_F(DeviceConnection, KeepAliveReplyBookkeeping) {
    // Host type 11: answered, nothing raised, nothing sent. Device type 11: 2004.
    Bytes hostReply = MakeFrame(lim::kTypeKeepAliveReply, 40, 0);
    uint8_t* copy = lim::CopyFrame(hostReply.data());
    comm->Inbox().Push(copy);
    comm->StepSecond();
    ASSERT_TRUE(peer.Send(MakeFrame(lim::kTypeKeepAliveReply, 40, 1)));
    std::vector<uint32_t> types;
    for (int i = 0; i < 100 && types.empty(); ++i) {
        plat::SleepMs(10);
        comm->Step();
        for (uint32_t t : Types(Drain(parent))) {
            if (t != lim::kTypeConnected) {
                types.push_back(t);
            }
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{lim::kTypeKeepAliveAnswered}), types);
    plat::SleepMs(100);
    EXPECT_EQ(0u, peer.CountOfType(lim::kTypeKeepAliveReply));
}

TEST_F(DeviceConnection, AFailedKeepAlivePausesOnlyWhileTheLastOneWasAnswered) {
    Drain(parent);
    for (int t = 2; t < 5; ++t) {
        comm->StepSecondBusy();
    }
    // Tick 5, first keep-alive: answered at thread start, so a failure pauses.
    comm->failWrites = 1;
    comm->StepSecondBusy();
    EXPECT_EQ(25u, comm->SendAllowedAt());
    EXPECT_TRUE(Drain(parent).empty());
    for (int t = 6; t < 10; ++t) {
        comm->StepSecondBusy();
    }
    // Tick 10: unanswered since tick 5, so 2005 and no further pause.
    comm->failWrites = 1;
    comm->StepSecondBusy();
    EXPECT_EQ(25u, comm->SendAllowedAt());
    EXPECT_EQ((std::vector<uint32_t>{lim::kTypeKeepAliveUnanswered}), Types(Drain(parent)));
}

TEST_F(DeviceConnection, ReconfigureRaises2003OnTheCallersThreadDestructionNothing) {
    Drain(parent);
    FakePeer other;
    EXPECT_TRUE(comm->Reconfigure(0x4321, kLoopback, other.Port()));
    std::vector<Bytes> up = Drain(parent);
    ASSERT_EQ((std::vector<uint32_t>{lim::kTypeClosing}), Types(up));
    EXPECT_EQ(0x4321u, lim::Route(up[0].data()));
    comm->StepSecond();
    EXPECT_TRUE(other.WaitAccepted(1, 3000));
    EXPECT_EQ((std::vector<uint32_t>{lim::kTypeConnected}), Types(Drain(parent)));
    comm.reset();
    EXPECT_TRUE(Drain(parent).empty());
}

} // namespace
