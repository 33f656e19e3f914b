// The exported interface of libGearlink against fake devices on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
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
using limtest::StatusEvent;

constexpr char kLoopback[16] = "127.0.0.1";

class GearlinkApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Init()); }
    void TearDown() override { EXPECT_TRUE(GearlinkDestory()); }

    // Opens `id` at the peer and waits for its 2001, and for the peer to
    // have taken the connection: the 2001 comes as soon as the handshake is
    // done, which can be before the peer's accept.
    void OpenConnected(int32_t id, FakePeer& peer) {
        ASSERT_TRUE(OpenGearlink(id, kLoopback, peer.Port()));
        ASSERT_TRUE(host.WaitStatus(id, GEARLINK_CONNECTED, 1, 5000));
        ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    }

    GearlinkHost host;
};

TEST(GearlinkUninitialised, OnlyVersionAndDestroyWork) {
    EXPECT_EQ(1007, GetGearlinkVersion());
    EXPECT_GE(GetGearlinkVersion(), GEARLINK_VERSION_STATS);
    Bytes f = MakeFrame(500, 40);
    GearlinkStats stats;
    EXPECT_FALSE(GearlinkGetStats(1, &stats, sizeof stats));
    EXPECT_FALSE(OpenGearlink(1, kLoopback, 80));
    EXPECT_FALSE(CloseGearlink(1));
    EXPECT_FALSE(SendLIM(1, f.data(), 0));
    EXPECT_TRUE(GearlinkDestory());
}

TEST_F(GearlinkApi, OpenRefusesBadArgumentsAndOpensNothing) {
    struct Case {
        const char* name;
        int32_t id;
        const char* address;
        int32_t port;
    };
    const Case cases[] = {
        {"port 0", 1, kLoopback, 0},
        {"port -1", 1, kLoopback, -1},
        {"id -1", -1, kLoopback, 80},
        {"id 65536", 65536, kLoopback, 80},
        {"null address", 1, nullptr, 80},
        {"empty address", 1, "", 80},
        {"host name", 1, "localhost", 80},
        {"not an address", 1, "not-an-ip", 80},
        {"three parts", 1, "127.0.1", 80},
        {"five parts", 1, "127.0.0.1.1", 80},
        {"part over 255", 1, "127.0.0.256", 80},
        {"hexadecimal part", 1, "0x7f.0.0.1", 80},
        {"trailing space", 1, "127.0.0.1 ", 80},
        {"empty part", 1, "127..0.1", 80},
    };
    Bytes f = MakeFrame(500, 40);
    for (const Case& c : cases) {
        EXPECT_FALSE(OpenGearlink(c.id, c.address, c.port)) << c.name;
        EXPECT_FALSE(SendLIM(c.id, f.data(), 0)) << c.name;
    }
    limtest::RefusingPort refusing;
    EXPECT_TRUE(OpenGearlink(0, kLoopback, 1));
    EXPECT_TRUE(OpenGearlink(65535, kLoopback, refusing.Port()));
}

TEST_F(GearlinkApi, FramesTravelBothWaysWithRouteRewritten) {
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    OpenConnected(42, device);
    StatusEvent connected = host.Status()[0];
    EXPECT_EQ("127.0.0.1", connected.address);
    EXPECT_EQ(device.Port(), connected.port);

    Bytes down = MakeFrame(700, 100, 0x5555);
    lim::SetWord(down.data(), lim::kWordCheck, 0xBAD);
    EXPECT_TRUE(SendLIM(42, down.data(), 12345));
    ASSERT_TRUE(device.WaitTypeCount(700, 1, 3000));
    for (const Bytes& f : device.Frames()) {
        if (lim::Type(f.data()) == 700) {
            EXPECT_EQ(0u, lim::Route(f.data()));
            EXPECT_TRUE(lim::HasValidCheckWord(f.data()));
            EXPECT_EQ(0, std::memcmp(f.data() + 40, down.data() + 40, 60));
        }
    }

    Bytes up = MakeFrame(701, 300, 0xDEAD);
    Bytes looksLikeStatus = MakeFrame(GEARLINK_CLOSING, 40, 0xDEAD);
    Bytes edge = MakeFrame(2006, 40);
    ASSERT_TRUE(device.Send(limtest::Concat({up, looksLikeStatus, edge})));
    ASSERT_TRUE(host.WaitData(2, 3000));
    ASSERT_TRUE(host.WaitStatus(42, GEARLINK_CLOSING, 1, 3000));
    std::vector<limtest::DataEvent> data = host.Data();
    ASSERT_EQ(2u, data.size());
    EXPECT_EQ(42, data[0].id);
    EXPECT_EQ(701u, data[0].type);
    EXPECT_EQ(300u, data[0].length);
    EXPECT_EQ(42u, lim::Route(data[0].frame.data()));
    EXPECT_EQ(lim::GetWord(up.data(), lim::kWordCheck),
              lim::GetWord(data[0].frame.data(), lim::kWordCheck));
    EXPECT_EQ(0, std::memcmp(data[0].frame.data() + 12, up.data() + 12, 288));
    EXPECT_EQ(2006u, data[1].type);
}

TEST_F(GearlinkApi, LargeFramesAreDeliveredWhole) {
    FakePeer device;
    OpenConnected(3, device);
    Bytes small = MakeFrame(710, 1000, 0, 7);
    Bytes large = MakeFrame(711, 600000, 0, 9);
    ASSERT_TRUE(device.Send(small));
    ASSERT_TRUE(device.Send(large));
    ASSERT_TRUE(host.WaitData(2, 5000));
    std::vector<limtest::DataEvent> data = host.Data();
    for (int i = 0; i < 2; ++i) {
        const Bytes& sent = i == 0 ? small : large;
        ASSERT_EQ(sent.size(), data[i].length);
        EXPECT_EQ(0, std::memcmp(data[i].frame.data() + 12, sent.data() + 12, sent.size() - 12));
    }
}

TEST_F(GearlinkApi, SendLimRefusesNullShortAndOverlongFrames) {
    FakePeer device;
    OpenConnected(5, device);
    Bytes shortFrame = MakeFrame(720, 40);
    lim::SetWord(shortFrame.data(), lim::kWordTotalLength, 39);
    // More than the 64 MiB that may wait for a device: taking it would mean
    // throwing away everything queued and still breaking the bound.
    Bytes overlong = MakeFrame(722, (64u << 20) + 1);
    Bytes good = MakeFrame(721, 40);
    EXPECT_FALSE(SendLIM(5, nullptr, 0));
    EXPECT_FALSE(SendLIM(5, shortFrame.data(), 0));
    EXPECT_FALSE(SendLIM(5, overlong.data(), 0));
    EXPECT_FALSE(SendLIM(6, good.data(), 0));
    EXPECT_TRUE(SendLIM(5, good.data(), -1));
    ASSERT_TRUE(device.WaitTypeCount(721, 1, 3000));
    EXPECT_EQ(0u, device.CountOfType(720));
    EXPECT_EQ(0u, device.CountOfType(722));
}

TEST_F(GearlinkApi, AnsweredKeepAlivesGiveOne2004EachAndNo2005) {
    FakePeer device;
    device.SetReplyToKeepAlive(true);
    OpenConnected(7, device);
    ASSERT_TRUE(host.WaitStatus(7, GEARLINK_KEEPALIVE_ANSWERED, 2, 14000));
    EXPECT_EQ(0u, host.Count(7, GEARLINK_KEEPALIVE_UNANSWERED));
    EXPECT_EQ(0u, host.Count(7, GEARLINK_CLOSING));
    EXPECT_EQ(host.Count(7, GEARLINK_KEEPALIVE_ANSWERED), device.CountOfType(lim::kTypeKeepAlive));
}

TEST_F(GearlinkApi, ASilentDeviceIsResetMissedAndTimedOut) {
    FakePeer device; // never answers, never sends
    OpenConnected(8, device);
    Clock::time_point start = host.Status()[0].at;
    ASSERT_TRUE(host.WaitStatus(8, GEARLINK_RECEIVE_TIMEOUT, 1, 20000));
    ASSERT_TRUE(host.WaitStatus(8, GEARLINK_KEEPALIVE_UNANSWERED, 1, 5000));
    std::vector<StatusEvent> events = host.Status();
    auto first = [&](int32_t code) {
        for (const StatusEvent& e : events) {
            if (e.code == code) {
                return Seconds(start, e.at);
            }
        }
        return -1.0;
    };
    // Reset after more than 5 s of silence, reconnected at once.
    EXPECT_GT(first(GEARLINK_CLOSING), 4.5);
    EXPECT_LT(first(GEARLINK_CLOSING), 9.0);
    EXPECT_GE(host.Count(8, GEARLINK_CONNECTED), 2u);
    // The first keep-alive (about 4 s in) raises nothing; the second does.
    EXPECT_GT(first(GEARLINK_KEEPALIVE_UNANSWERED), 7.0);
    EXPECT_GT(first(GEARLINK_RECEIVE_TIMEOUT), 9.5);
    EXPECT_LT(first(GEARLINK_RECEIVE_TIMEOUT), 17.0);
}

TEST_F(GearlinkApi, EveryFailedAttemptRaises2003) {
    limtest::RefusingPort refusing;
    ASSERT_TRUE(OpenGearlink(9, kLoopback, refusing.Port()));
    ASSERT_TRUE(host.WaitStatus(9, GEARLINK_CLOSING, 3, 8000));
    std::vector<StatusEvent> events = host.Status();
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_GT(Seconds(events[i - 1].at, events[i].at), 1.2);
    }
    EXPECT_EQ(0u, host.Count(9, GEARLINK_CONNECTED));
    EXPECT_EQ(refusing.Port(), events[0].port);
}

TEST_F(GearlinkApi, ALostLinkRaises2003AndTheReconnect2001) {
    FakePeer device;
    OpenConnected(10, device);
    EXPECT_FALSE(OpenGearlink(10, kLoopback, 0)); // refused, nothing moved
    device.CloseConnection();
    ASSERT_TRUE(host.WaitStatus(10, GEARLINK_CLOSING, 1, 3000));
    ASSERT_TRUE(host.WaitStatus(10, GEARLINK_CONNECTED, 2, 5000));
    for (const StatusEvent& e : host.Status()) {
        EXPECT_EQ(device.Port(), e.port);
    }
}

TEST_F(GearlinkApi, OpeningAnOpenIdMovesItToTheNewAddress) {
    FakePeer first;
    FakePeer second;
    OpenConnected(11, first);
    EXPECT_FALSE(OpenGearlink(11, kLoopback, second.Port()));
    ASSERT_TRUE(host.WaitStatus(11, GEARLINK_CONNECTED, 2, 5000));
    std::vector<StatusEvent> events = host.Status();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(GEARLINK_CLOSING, events[1].code);
    EXPECT_EQ(second.Port(), events[1].port);
    EXPECT_EQ(GEARLINK_CONNECTED, events[2].code);
    EXPECT_EQ(second.Port(), events[2].port);
    EXPECT_TRUE(second.WaitAccepted(1, 1000));
    EXPECT_TRUE(first.WaitClientClosed(1000));
}

TEST_F(GearlinkApi, CloseIsPromptAndSilencesTheDevice) {
    FakePeer device;
    OpenConnected(12, device);
    EXPECT_FALSE(CloseGearlink(13));
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(CloseGearlink(12));
    // The worker is woken, not waited out: well under one of its periods of
    // old, let alone seconds.
    EXPECT_LT(Seconds(start, Clock::now()), 0.5);
    size_t seen = host.Status().size();
    EXPECT_FALSE(CloseGearlink(12));
    EXPECT_FALSE(SendLIM(12, MakeFrame(500, 40).data(), 0));
    plat::SleepMs(1000);
    EXPECT_EQ(seen, host.Status().size());
    EXPECT_TRUE(device.WaitClientClosed(1000));
}

TEST_F(GearlinkApi, AddressesAreReadNoFurtherThanTheirNulOrSixteenBytes) {
    // Exact-size heap buffers, so that a read past them shows.
    FakePeer device;
    std::unique_ptr<char[]> exact(new char[10]);
    std::memcpy(exact.get(), "127.0.0.1", 10);
    ASSERT_TRUE(OpenGearlink(15, exact.get(), device.Port()));
    ASSERT_TRUE(host.WaitStatus(15, GEARLINK_CONNECTED, 1, 5000));

    // Sixteen bytes without a NUL are refused, not cut: cut to 15 characters
    // this one would name 127.0.0.1 instead of 127.0.0.10.
    std::unique_ptr<char[]> noNul(new char[16]);
    std::memcpy(noNul.get(), "127.000.000.0010", 16);
    EXPECT_FALSE(OpenGearlink(14, noNul.get(), device.Port()));
    EXPECT_FALSE(SendLIM(14, MakeFrame(500, 40).data(), 0));
    for (const StatusEvent& e : host.Status()) {
        EXPECT_TRUE(e.terminated);
        EXPECT_EQ(15, e.id);
        EXPECT_EQ("127.0.0.1", e.address);
    }
}

// Leading zeros are decimal parts, and the record keeps the text as written.
TEST_F(GearlinkApi, LeadingZerosAreReadAsDecimal) {
    FakePeer device;
    std::unique_ptr<char[]> full(new char[16]);
    std::memcpy(full.get(), "127.000.000.001", 16);
    ASSERT_TRUE(OpenGearlink(16, full.get(), device.Port()));
    ASSERT_TRUE(host.WaitStatus(16, GEARLINK_CONNECTED, 1, 5000));
    EXPECT_EQ("127.000.000.001", host.Status()[0].address);
    EXPECT_TRUE(device.WaitAccepted(1, 1000));
}

// A bad address for an open id moves nothing: the link stays where it is.
TEST_F(GearlinkApi, ReopeningWithABadAddressChangesNothing) {
    FakePeer device;
    FakePeer other;
    OpenConnected(17, device);
    EXPECT_FALSE(OpenGearlink(17, "127.0.0.01.", other.Port()));
    EXPECT_FALSE(OpenGearlink(17, "not-an-ip", other.Port()));
    plat::SleepMs(500);
    EXPECT_EQ(0u, host.Count(17, GEARLINK_CLOSING));
    EXPECT_EQ(0, other.Accepted());
    ASSERT_TRUE(device.Send(MakeFrame(770, 40)));
    ASSERT_TRUE(host.WaitData(1, 3000));
    for (const StatusEvent& e : host.Status()) {
        EXPECT_EQ(device.Port(), e.port);
    }
}

TEST(GearlinkInitTwice, OnlyTheSecondCallbacksAreCalled) {
    GearlinkHost first;
    GearlinkHost second;
    FakePeer device;
    ASSERT_TRUE(first.Init());
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(first.WaitStatus(1, GEARLINK_CONNECTED, 1, 5000));
    ASSERT_TRUE(second.Init());
    EXPECT_TRUE(device.WaitClientClosed(1000));
    size_t firstSeen = first.Status().size();
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(second.WaitStatus(1, GEARLINK_CONNECTED, 1, 5000));
    ASSERT_TRUE(device.WaitAccepted(2, 5000));
    ASSERT_TRUE(device.Send(MakeFrame(730, 40)));
    ASSERT_TRUE(second.WaitData(1, 3000));
    EXPECT_EQ(firstSeen, first.Status().size());
    EXPECT_TRUE(first.Data().empty());
    EXPECT_TRUE(GearlinkDestory());
}

TEST(GearlinkDestroy, ClosesEveryDeviceThenTheDispatcher) {
    GearlinkHost host;
    // Enough devices that stopping them one after another would show.
    constexpr int kDevices = 16;
    FakePeer devices[kDevices];
    ASSERT_TRUE(host.Init());
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_TRUE(OpenGearlink(i, kLoopback, devices[i].Port()));
    }
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_TRUE(host.WaitStatus(i, GEARLINK_CONNECTED, 1, 5000));
    }
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(GearlinkDestory());
    // About as long as destroying one: the devices stop side by side.
    EXPECT_LT(Seconds(start, Clock::now()), 1.0);
    size_t seen = host.Status().size();
    for (FakePeer& d : devices) {
        EXPECT_TRUE(d.WaitClientClosed(1000));
    }
    EXPECT_FALSE(OpenGearlink(0, kLoopback, devices[0].Port()));
    EXPECT_EQ(seen, host.Status().size());
}

TEST(GearlinkNullCallbacks, EachKindIsDroppedAloneOrBoth) {
    GearlinkHost host;
    struct Case {
        bool data;
        bool status;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        FakePeer device;
        ASSERT_TRUE(GearlinkInit(&host, c.data ? &GearlinkHost::OnData : nullptr,
                                 c.status ? &GearlinkHost::OnStatus : nullptr));
        size_t statusBefore = host.Status().size();
        size_t dataBefore = host.Data().size();
        ASSERT_TRUE(OpenGearlink(2, kLoopback, device.Port()));
        ASSERT_TRUE(device.WaitAccepted(1, 5000));
        plat::SleepMs(100);
        ASSERT_TRUE(device.Send(MakeFrame(740, 40)));
        plat::SleepMs(600);
        EXPECT_EQ(c.status, host.Status().size() > statusBefore);
        EXPECT_EQ(c.data, host.Data().size() > dataBefore);
        ASSERT_TRUE(GearlinkDestory());
    }
}

TEST_F(GearlinkApi, ACallbackMayOpenSendAndCloseEvenItsOwnDevice) {
    FakePeer own;
    FakePeer other;
    std::atomic<int> sent{0};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    Bytes frame = MakeFrame(750, 60);
    host.statusHook = [&](const StatusEvent& e) {
        if (e.id == 20 && e.code == GEARLINK_CONNECTED && sent == 0) {
            sent = SendLIM(20, frame.data(), 0) ? 1 : -1;
            opened = OpenGearlink(21, kLoopback, other.Port()) ? 1 : -1;
        }
        if (e.id == 21 && e.code == GEARLINK_CONNECTED && closed == 0) {
            // A close drops what still waits for the device: the frame must
            // have left before it, or a loaded machine would lose it here.
            own.WaitTypeCount(750, 1, 3000);
            closed = CloseGearlink(20) ? 1 : -1;
        }
    };
    ASSERT_TRUE(OpenGearlink(20, kLoopback, own.Port()));
    ASSERT_TRUE(host.WaitStatus(21, GEARLINK_CONNECTED, 1, 8000));
    for (int i = 0; i < 400 && closed == 0; ++i) {
        plat::SleepMs(10);
    }
    EXPECT_EQ(1, sent.load());
    EXPECT_EQ(1, opened.load());
    EXPECT_EQ(1, closed.load());
    EXPECT_TRUE(own.WaitTypeCount(750, 1, 1000));
    EXPECT_TRUE(own.WaitClientClosed(1000));
    // The hook refers to this test's locals: no callback may run after them.
    EXPECT_TRUE(GearlinkDestory());
}

// The link can be up, and its 2001 delivered, before OpenGearlink returns: a
// host that answers the 2001 with a frame must find the device ready to send.
TEST_F(GearlinkApi, AFrameSentFromTheFirst2001IsTaken) {
    constexpr int kDevices = 32;
    std::vector<std::unique_ptr<FakePeer>> devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.emplace_back(new FakePeer());
    }
    std::atomic<int> refused{0};
    Bytes frame = MakeFrame(760, 48);
    host.statusHook = [&](const StatusEvent& e) {
        if (e.code == GEARLINK_CONNECTED && !SendLIM(e.id, frame.data(), 0)) {
            ++refused;
        }
    };
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_TRUE(OpenGearlink(100 + i, kLoopback, devices[i]->Port()));
    }
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_TRUE(devices[i]->WaitTypeCount(760, 1, 5000)) << "device " << 100 + i;
    }
    EXPECT_EQ(0, refused.load());
    // The hook refers to this test's locals: no callback may run after them.
    EXPECT_TRUE(GearlinkDestory());
}

TEST_F(GearlinkApi, ManyHostThreadsAtOnce) {
    FakePeer devices[3];
    for (FakePeer& d : devices) {
        d.SetReplyToKeepAlive(true);
    }
    std::vector<std::thread> threads;
    Bytes frame = MakeFrame(760, 200);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const int32_t id = 30 + t % 3;
            for (int i = 0; i < 20; ++i) {
                switch ((i + t) % 5) {
                    case 0:
                        OpenGearlink(id, kLoopback, devices[t % 3].Port());
                        break;
                    case 4:
                        if (t < 3) {
                            CloseGearlink(id);
                        }
                        break;
                    default:
                        SendLIM(id, frame.data(), 0);
                        plat::SleepMs(5);
                        break;
                }
            }
        });
    }
    auto start = Clock::now();
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_LT(Seconds(start, Clock::now()), 60.0);
    int accepted = 0;
    for (FakePeer& d : devices) {
        accepted += d.Accepted();
    }
    EXPECT_GT(accepted, 0);
    EXPECT_TRUE(GearlinkDestory());
}

// A header with a right check word whose totalLength no receive buffer of the
// link can hold must not stall the frames behind it.
TEST_F(GearlinkApi, AHeaderLongerThanTheReceiveBufferDoesNotStallTheLink) {
    FakePeer device;
    OpenConnected(18, device);
    const uint32_t claims[] = {2048001, 0xFFFFFFFFu};
    for (size_t i = 0; i < 2; ++i) {
        Bytes overLong = MakeFrame(790, 40);
        lim::SetWord(overLong.data(), lim::kWordTotalLength, claims[i]);
        lim::FixCheckWord(overLong.data());
        Bytes behind = MakeFrame(791 + static_cast<uint32_t>(i), 60);
        Clock::time_point sent = Clock::now();
        ASSERT_TRUE(device.Send(limtest::Concat({overLong, behind})));
        ASSERT_TRUE(host.WaitData(i + 1, 3000)) << "claim " << claims[i];
        EXPECT_LT(Seconds(sent, Clock::now()), 2.0) << "claim " << claims[i];
        EXPECT_EQ(791 + i, host.Data()[i].type);
    }
    EXPECT_EQ(0u, host.Count(18, GEARLINK_CLOSING));
}

// Ends the library when a test leaves, before the locals its callbacks use.
struct DestroyAtExit {
    ~DestroyAtExit() { GearlinkDestory(); }
};

// Steps at most `steps` times 10 ms until `done`.
template <typename Done>
bool PollFor(Done done, int steps) {
    for (int i = 0; i < steps && !done(); ++i) {
        plat::SleepMs(10);
    }
    return done();
}

// Init and Destroy would wait for the dispatcher, the thread that runs the
// callback: from there they must refuse at once and leave all as it was.
TEST(GearlinkFromACallback, InitAndDestroyReturnFalseAtOnceAndChangeNothing) {
    GearlinkHost host;
    GearlinkHost intruder;
    FakePeer device;
    std::atomic<int> destroyed{0};
    std::atomic<int> initialised{0};
    std::atomic<double> took{0};
    host.statusHook = [&](const StatusEvent& e) {
        if (e.code != GEARLINK_CONNECTED || destroyed != 0) {
            return;
        }
        Clock::time_point start = Clock::now();
        destroyed = GearlinkDestory() ? 1 : -1;
        initialised = intruder.Init() ? 1 : -1;
        took = Seconds(start, Clock::now());
    };
    DestroyAtExit teardown;
    ASSERT_TRUE(host.Init());
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(PollFor([&] { return initialised != 0; }, 5000));
    EXPECT_EQ(-1, destroyed.load());
    EXPECT_EQ(-1, initialised.load());
    EXPECT_LT(took.load(), 1.0);
    // Still the same registry, device and callbacks. (The 2001 can come
    // before the device's own thread has taken the connection.)
    ASSERT_TRUE(device.WaitAccepted(1, 5000));
    ASSERT_TRUE(device.Send(MakeFrame(780, 40)));
    ASSERT_TRUE(host.WaitData(1, 3000));
    EXPECT_TRUE(intruder.Status().empty());
    EXPECT_TRUE(intruder.Data().empty());
}

struct TeardownCase {
    const char* name;
    bool byInit; // a GearlinkInit that replaces the registry, or GearlinkDestory
};

void PrintTo(const TeardownCase& c, std::ostream* os) {
    *os << c.name;
}

class GearlinkTeardown : public ::testing::TestWithParam<TeardownCase> {};

// A callback that runs while the registry is torn down opens nothing, so it
// cannot keep the teardown going.
TEST_P(GearlinkTeardown, OpensNothingOnceItHasBegun) {
    GearlinkHost host;
    GearlinkHost next;
    limtest::RefusingPort refusing;
    FakePeer elsewhere;
    std::atomic<bool> armed{false};
    std::atomic<bool> inCallback{false};
    std::atomic<bool> tearing{false};
    std::atomic<int> opened{0};
    std::atomic<int> tried{0};
    host.statusHook = [&](const StatusEvent&) {
        if (!armed || inCallback.exchange(true)) {
            return;
        }
        // Hold the dispatcher until the teardown has surely begun: it cannot
        // end before this callback returns.
        for (int i = 0; i < 1000 && !tearing; ++i) {
            plat::SleepMs(10);
        }
        plat::SleepMs(300);
        for (int32_t id = 200; id < 205; ++id) {
            ++tried;
            opened += OpenGearlink(id, kLoopback, refusing.Port()) ? 1 : 0;
        }
        ++tried;
        OpenGearlink(1, kLoopback, elsewhere.Port()); // a reopen moves nothing either
    };
    DestroyAtExit teardown;
    ASSERT_TRUE(host.Init());
    ASSERT_TRUE(OpenGearlink(1, kLoopback, refusing.Port()));
    ASSERT_TRUE(OpenGearlink(2, kLoopback, refusing.Port()));
    armed = true;
    ASSERT_TRUE(PollFor([&] { return inCallback.load(); }, 1000));
    Clock::time_point start = Clock::now();
    tearing = true;
    if (GetParam().byInit) {
        ASSERT_TRUE(next.Init());
    } else {
        ASSERT_TRUE(GearlinkDestory());
    }
    double took = Seconds(start, Clock::now());
    EXPECT_EQ(6, tried.load());
    EXPECT_EQ(0, opened.load());
    EXPECT_EQ(0, elsewhere.Accepted());
    // Two devices and the dispatcher, at most about 2 s each, with room.
    EXPECT_LT(took, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GearlinkTeardown,
                         ::testing::Values(TeardownCase{"Destroy", false},
                                           TeardownCase{"ReplacingInit", true}),
                         [](const ::testing::TestParamInfo<TeardownCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// Every line the log callback was given.
struct LogRecorder {
    struct Line {
        int32_t level;
        int32_t deviceId;
        std::string address;
        int32_t port;
        std::string text;
    };
    static void LIM_CALL Take(const LimLogLine* line, void* user) {
        auto* self = static_cast<LogRecorder*>(user);
        EXPECT_EQ(sizeof(LimLogLine), line->size);
        // The log is not to be changed from inside its own callback.
        self->reentered = GearlinkSetLog(nullptr, nullptr, LIM_LOG_DEBUG);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.push_back({line->level, line->deviceId, line->address, line->port, line->text});
    }
    // The first line of `deviceId` that holds `text`, waited for.
    bool Find(int32_t deviceId, const std::string& text, Line* found, int timeoutMs = 8000) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            {
                std::lock_guard<std::mutex> hold(lock);
                for (const Line& l : lines) {
                    if (l.deviceId == deviceId && l.text.find(text) != std::string::npos) {
                        *found = l;
                        return true;
                    }
                }
            }
            plat::SleepMs(10);
        }
        return false;
    }
    size_t CountAbove(int32_t level) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (const Line& l : lines) {
            n += l.level > level;
        }
        return n;
    }
    std::mutex lock;
    std::vector<Line> lines;
    std::atomic<bool> reentered{false};
};

} // namespace

// The log callback: each line with its level, device, address and port and
// without its line end, none on standard output meanwhile; without it the
// trace lines are as they always were.
TEST_F(GearlinkApi, LogLinesReachTheCallbackWithTheirDeviceAndLevel) {
    EXPECT_FALSE(GearlinkSetLog(&LogRecorder::Take, nullptr, 0));
    EXPECT_FALSE(GearlinkSetLog(&LogRecorder::Take, nullptr, LIM_LOG_DEBUG + 1));
    LogRecorder log;
    FakePeer device;
    limtest::RefusingPort refusing;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(GearlinkSetLog(&LogRecorder::Take, &log, LIM_LOG_DEBUG));
    OpenConnected(8, device);
    ASSERT_TRUE(OpenGearlink(7, kLoopback, refusing.Port()));
    LogRecorder::Line line;
    ASSERT_TRUE(log.Find(8, "connect to server[127.0.0.1]", &line));
    EXPECT_EQ(LIM_LOG_INFO, line.level);
    EXPECT_EQ("127.0.0.1", line.address);
    EXPECT_EQ(device.Port(), line.port);
    EXPECT_EQ("connect to server[127.0.0.1]", line.text) << "no line end";
    ASSERT_TRUE(log.Find(7, "failed: refused", &line));
    EXPECT_EQ(LIM_LOG_DEBUG, line.level);
    EXPECT_EQ(refusing.Port(), line.port);
    device.CloseConnection();
    ASSERT_TRUE(log.Find(8, "lost connect [127.0.0.1] port [", &line));
    EXPECT_EQ(LIM_LOG_WARNING, line.level);
    EXPECT_EQ("lost connect [127.0.0.1] port [" + std::to_string(device.Port()) + "]", line.text);
    EXPECT_FALSE(log.reentered);
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    // Up to warnings only: the attempts that go on failing say nothing.
    ASSERT_TRUE(GearlinkSetLog(&LogRecorder::Take, &log, LIM_LOG_WARNING));
    const size_t before = log.CountAbove(LIM_LOG_WARNING);
    plat::SleepMs(3200);
    EXPECT_EQ(before, log.CountAbove(LIM_LOG_WARNING));

    // Without a callback, the trace line of today on standard output.
    ASSERT_TRUE(host.WaitStatus(8, GEARLINK_CONNECTED, 2, 8000));
    const int connects = static_cast<int>(host.Count(8, GEARLINK_CONNECTED));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(GearlinkSetLog(nullptr, nullptr, 0));
    device.CloseConnection();
    ASSERT_TRUE(host.WaitStatus(8, GEARLINK_CONNECTED, connects + 1, 8000));
    plat::SleepMs(100);
    EXPECT_NE(std::string::npos,
              ::testing::internal::GetCapturedStdout().find("connect to server[127.0.0.1]\r\n"));
}
