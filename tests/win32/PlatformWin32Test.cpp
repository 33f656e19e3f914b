// The Windows Sockets platform layer on its own, over 127.0.0.1: the places
// where Windows numbers or reports things differently from POSIX and the
// layer must translate them into the contract of platform/platform.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/FaultPoint.h"
#include "platform/platform.h"

// This program's own fault points, in place of the shipped ones: the next
// `wakeSendFailures` sends of a wake event fail.
namespace {
std::atomic<int> wakeSendFailures{0};
} // namespace

bool plat::FaultHit(plat::FaultSite site) {
    if (site != plat::FaultSite::WakeSend) {
        return false;
    }
    int left = wakeSendFailures.load();
    while (left > 0 && !wakeSendFailures.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWouldBlock = 10035;  // WSAEWOULDBLOCK
constexpr int kMessageSize = 10040; // WSAEMSGSIZE

uint32_t Loopback() {
    uint32_t a = 0;
    EXPECT_TRUE(plat::ParseIPv4("127.0.0.1", &a));
    return a;
}

class PlatformWin32 : public ::testing::Test {
protected:
    void SetUp() override {
        uint16_t granted = 0;
        ASSERT_TRUE(plat::SocketLayerStart(2, 2, &granted));
        EXPECT_EQ(granted, 0x0202);
    }
    void TearDown() override {
        for (plat::SocketHandle s : sockets_) {
            plat::ShutdownAndClose(s);
        }
        plat::SocketLayerCleanup();
    }
    plat::SocketHandle Keep(plat::SocketHandle s) {
        EXPECT_NE(s, plat::kNoSocket);
        sockets_.push_back(s);
        return s;
    }
    // Binds to 127.0.0.1 on a port of the system's choice and returns it.
    static uint16_t BindLoopback(plat::SocketHandle s) {
        EXPECT_TRUE(plat::Bind(s, Loopback(), 0));
        sockaddr_in sa = {};
        int length = sizeof sa;
        EXPECT_EQ(getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &length),
                  0);
        return ntohs(sa.sin_port);
    }
    plat::SocketHandle BoundUdp(uint16_t* port) {
        plat::SocketHandle s = Keep(plat::UdpSocket(true));
        *port = BindLoopback(s);
        return s;
    }
    // A connected pair of stream sockets over 127.0.0.1, the client side
    // connected the way the transport does it: non-blocking, then waited on.
    void ConnectedPair(plat::SocketHandle* client, plat::SocketHandle* server) {
        plat::SocketHandle listener = Keep(plat::TcpSocket());
        uint16_t tcpPort = BindLoopback(listener);
        ASSERT_NE(tcpPort, 0);
        ASSERT_EQ(listen(static_cast<SOCKET>(listener), 1), 0);
        *client = Keep(plat::TcpSocket());
        ASSERT_TRUE(plat::SetNonBlocking(*client, true));
        plat::ConnectStart start = plat::StartConnect(*client, Loopback(), tcpPort);
        ASSERT_NE(start, plat::ConnectStart::Failed) << plat::LastSocketError();
        bool readable = false;
        bool writable = false;
        int ready = 0;
        for (int i = 0; i < 100 && ready == 0; ++i) {
            ready = plat::WaitReady(*client, false, true, 20000, &readable, &writable);
        }
        ASSERT_GT(ready, 0);
        ASSERT_TRUE(writable);
        int error = -1;
        ASSERT_TRUE(plat::GetIntOption(*client, plat::IntOption::Error, &error));
        EXPECT_EQ(error, 0);
        SOCKET accepted = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
        ASSERT_NE(accepted, INVALID_SOCKET);
        *server = Keep(static_cast<plat::SocketHandle>(accepted));
    }

    // Writes into a non-blocking socket whose peer does not read until it
    // takes nothing for a while: what the peer's side acknowledges makes room
    // again for a moment after the first refusal.
    static bool Fill(plat::SocketHandle s) {
        std::vector<char> chunk(65536, 'x');
        for (int round = 0; round < 50; ++round) {
            int sent = 0;
            for (int i = 0; i < 10000 && plat::StreamSend(s, chunk.data(), 65536) > 0; ++i) {
                ++sent;
            }
            if (sent == 0 && round > 0) {
                return true;
            }
            plat::SleepMs(50);
        }
        return false;
    }

private:
    std::vector<plat::SocketHandle> sockets_;
};

TEST(PlatformWin32Time, WallClockAndSleep) {
    plat::WallTime t = plat::Now();
    int64_t crt = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(t.seconds > crt ? t.seconds - crt : crt - t.seconds, 2);
    EXPECT_LT(t.milliseconds, 1000);

    auto start = Clock::now();
    plat::SleepMs(100);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    plat::SleepMs(0); // a yield: returns
    plat::SleepMs(-5);
}

TEST(PlatformWin32Layer, GrantsTheVersionAskedFor) {
    uint16_t granted = 0;
    ASSERT_TRUE(plat::SocketLayerStart(1, 1, &granted));
    EXPECT_EQ(granted, 0x0101);
    plat::SocketLayerCleanup();
}

TEST(PlatformWin32Address, ParseAndFormat) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t netOrder;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x0100007Fu},
        {"237.1.1.200", true, 0xC80101EDu},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"", false, 0},
        {"host", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t a = 0;
        EXPECT_EQ(plat::ParseIPv4(c.text, &a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.netOrder) << c.text;
            char out[16];
            plat::FormatIPv4(a, out);
            EXPECT_STREQ(out, c.text);
        }
    }
    uint32_t a = 0;
    EXPECT_FALSE(plat::ParseIPv4(nullptr, &a));
    ASSERT_TRUE(plat::ResolveIPv4("localhost", &a));
    EXPECT_EQ(a & 0xFF, 127u);
}

TEST_F(PlatformWin32, StreamRoundTripWithTheDontRouteFlag) {
    plat::SocketHandle client = plat::kNoSocket;
    plat::SocketHandle server = plat::kNoSocket;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));

    const char hello[] = "LIM over loopback";
    ASSERT_EQ(plat::StreamSend(client, hello, sizeof hello), int(sizeof hello));
    bool readable = false;
    ASSERT_GT(plat::WaitReady(server, true, false, 2000000, &readable, nullptr), 0);
    char buffer[64] = {};
    ASSERT_EQ(plat::StreamRecv(server, buffer, sizeof buffer), int(sizeof hello));
    EXPECT_STREQ(buffer, hello);

    // Nothing waiting: the bounded wait says so instead of blocking.
    auto start = Clock::now();
    EXPECT_EQ(plat::WaitReady(server, true, false, 50, &readable, nullptr), 0);
    EXPECT_FALSE(readable);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

    // An orderly close reads as 0.
    plat::ShutdownAndClose(client);
    ASSERT_GT(plat::WaitReady(server, true, false, 2000000, &readable, nullptr), 0);
    EXPECT_EQ(plat::StreamRecv(server, buffer, sizeof buffer), 0);
}

TEST_F(PlatformWin32, BlockingSendToAPeerThatDoesNotReadEndsInTime) {
    plat::SocketHandle client = plat::kNoSocket;
    plat::SocketHandle server = plat::kNoSocket;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ASSERT_TRUE(plat::SetNonBlocking(client, false));
    ASSERT_TRUE(plat::SetSendTimeout(client, 300));
    // More than both socket buffers hold, so the send must wait and give up.
    std::vector<char> lots(32 * 1024 * 1024, 'x');
    auto start = Clock::now();
    int sent = plat::StreamSend(client, lots.data(), static_cast<int>(lots.size()));
    auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    // Windows reports the time-out as an error, POSIX as a short write: both
    // end the link for the transport.
    EXPECT_TRUE(sent < 0 || sent < static_cast<int>(lots.size())) << sent;
}

TEST_F(PlatformWin32, BufferSizesReadBackAsWritten) {
    plat::SocketHandle s = Keep(plat::TcpSocket());
    for (plat::IntOption option : {plat::IntOption::SendBuffer, plat::IntOption::ReceiveBuffer}) {
        ASSERT_TRUE(plat::SetIntOption(s, option, 262144));
        int value = 0;
        ASSERT_TRUE(plat::GetIntOption(s, option, &value));
        EXPECT_EQ(value, 262144) << "option " << static_cast<int>(option);
    }
}

TEST_F(PlatformWin32, ConnectToAClosedPortNeverReportsWritable) {
    // The transport waits for writability: a refused connect must not pass
    // as a connection, whether the platform reports it or lets it time out.
    plat::SocketHandle s = Keep(plat::TcpSocket());
    ASSERT_TRUE(plat::SetNonBlocking(s, true));
    plat::ConnectStart start = plat::StartConnect(s, Loopback(), 1);
    if (start == plat::ConnectStart::Failed) {
        GTEST_SKIP() << "the connect was refused at once: no wait to look at";
    }
    EXPECT_EQ(start, plat::ConnectStart::InProgress) << plat::LastSocketError();
    bool readable = false;
    bool writable = false;
    int ready = plat::WaitReady(s, true, true, 300000, &readable, &writable);
    int error = 0;
    ASSERT_TRUE(plat::GetIntOption(s, plat::IntOption::Error, &error));
    if (ready > 0) {
        EXPECT_NE(error, 0) << "reported ready, so the error must say why";
    }
}

TEST_F(PlatformWin32, ARefusedConnectShowsInTheReadinessTestAsInTheWait) {
    // Whatever ends the transport's wait on a connecting socket, its
    // readiness test must see too, or the wait ends at once again and again
    // until the attempt's time is up.
    plat::SocketHandle holder = Keep(plat::TcpSocket());
    const uint16_t refusing = BindLoopback(holder); // bound, never listening
    plat::SocketHandle s = Keep(plat::TcpSocket());
    ASSERT_TRUE(plat::SetNonBlocking(s, true));
    if (plat::StartConnect(s, Loopback(), refusing) == plat::ConnectStart::Failed) {
        GTEST_SKIP() << "the connect was refused at once: no wait to look at";
    }
    plat::WaitSocket wait{s, true, true, false, false};
    auto start = Clock::now();
    plat::WaitForEvents(nullptr, &wait, 1, 3000);
    if (!wait.readable && !wait.writable) {
        // Refusals that only run out the wait are no spin either.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500));
        return;
    }
    bool readable = false;
    bool writable = false;
    EXPECT_GT(plat::WaitReady(s, true, true, 0, &readable, &writable), 0);
    EXPECT_TRUE(readable || writable);
    int error = 0;
    ASSERT_TRUE(plat::GetIntOption(s, plat::IntOption::Error, &error));
    EXPECT_NE(error, 0) << "a refused attempt reads as refused";
}

// A device that sends urgent data while the host waits to write to it (its
// socket full): the byte shows in select()'s error set, where a connected
// socket has nothing else to report. The waits must sleep their time, as
// they do on Linux, not end at once again and again.
TEST_F(PlatformWin32, UrgentDataDoesNotEndTheWaitsOfAConnectedSocket) {
    plat::SocketHandle client = plat::kNoSocket;
    plat::SocketHandle server = plat::kNoSocket;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ASSERT_TRUE(plat::SetIntOption(client, plat::IntOption::SendBuffer, 65536));
    ASSERT_TRUE(plat::SetIntOption(server, plat::IntOption::ReceiveBuffer, 65536));
    // Full once a send finds no room and none comes within 100 ms: the
    // system goes on moving bytes to the peer for a while.
    std::vector<char> chunk(65536, 'x');
    bool writable = true;
    for (int round = 0; round < 50 && writable; ++round) {
        int sent = 1;
        for (int i = 0; i < 4096 && sent > 0; ++i) {
            sent = plat::StreamSend(client, chunk.data(), static_cast<int>(chunk.size()));
        }
        ASSERT_EQ(sent, 0);
        ASSERT_GE(plat::WaitReady(client, false, true, 100000, nullptr, &writable), 0);
    }
    ASSERT_FALSE(writable) << "the peer that does not read fills the socket";
    const char urgent = '!';
    ASSERT_EQ(send(static_cast<SOCKET>(server), &urgent, 1, MSG_OOB), 1);
    // Once it is there, select() shows it.
    fd_set errorSet;
    FD_ZERO(&errorSet);
    FD_SET(static_cast<SOCKET>(client), &errorSet);
    timeval tv{2, 0};
    ASSERT_EQ(select(0, nullptr, nullptr, &errorSet, &tv), 1);

    FILETIME created, ended, kernelBefore, userBefore, kernelAfter, userAfter;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernelBefore, &userBefore));
    const auto start = Clock::now();
    int waits = 0;
    plat::WaitSocket wait{client, true, true, false, false};
    while (Clock::now() - start < std::chrono::seconds(1) && waits < 100000) {
        plat::WaitForEvents(nullptr, &wait, 1, 100);
        ++waits;
        EXPECT_FALSE(wait.readable || wait.writable) << "wait " << waits;
    }
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernelAfter, &userAfter));
    auto ms = [](const FILETIME& before, const FILETIME& after) {
        auto ticks = [](const FILETIME& t) {
            return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        return static_cast<double>(ticks(after) - ticks(before)) / 10000.0;
    };
    std::printf("%d waits of 100 ms in 1 s, %.0f ms of CPU\n", waits,
                ms(kernelBefore, kernelAfter) + ms(userBefore, userAfter));
    EXPECT_LE(waits, 15);

    // The readiness test, bounded in microseconds, waits its time too.
    bool readable = true;
    writable = true;
    const auto asked = Clock::now();
    EXPECT_EQ(plat::WaitReady(client, true, true, 200000, &readable, &writable), 0);
    EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(150));
    EXPECT_FALSE(readable || writable);
}

TEST(PlatformWin32Wake, ARaiseWhoseSendFailsStillWakes) {
    plat::WakeEvent* event = plat::CreateWakeEvent();
    ASSERT_NE(event, nullptr);
    auto waitTakes = [&](int timeoutMs) {
        auto start = Clock::now();
        plat::WaitForEvents(event, nullptr, 0, timeoutMs);
        return Clock::now() - start;
    };
    // One failed send: the raise is sent again at once.
    wakeSendFailures.store(1);
    plat::RaiseWakeEvent(event);
    EXPECT_LT(waitTakes(5000), std::chrono::seconds(2));
    // A raise that cannot be sent at all wakes nothing, but leaves the event
    // alive for the next.
    wakeSendFailures.store(1000);
    plat::RaiseWakeEvent(event);
    wakeSendFailures.store(0);
    waitTakes(200);
    plat::RaiseWakeEvent(event);
    EXPECT_LT(waitTakes(5000), std::chrono::seconds(2)) << "the event died with one failed raise";
    plat::DestroyWakeEvent(event);
}

TEST_F(PlatformWin32, DatagramResults) {
    uint16_t port = 0;
    plat::SocketHandle receiver = BoundUdp(&port);
    ASSERT_TRUE(plat::SetNonBlocking(receiver, true));
    plat::SocketHandle sender = Keep(plat::UdpSocket(false));
    uint16_t senderPort = BindLoopback(sender);
    uint8_t buffer[16];
    uint32_t from = 0;
    uint16_t fromPort = 0;

    EXPECT_EQ(plat::RecvDatagram(receiver, buffer, sizeof buffer, &from, &fromPort),
              plat::kRecvWouldBlock);
    EXPECT_EQ(plat::LastSocketError(), kWouldBlock);

    auto receive = [&]() {
        int n = plat::kRecvWouldBlock;
        for (int i = 0; i < 100 && n == plat::kRecvWouldBlock; ++i) {
            n = plat::RecvDatagram(receiver, buffer, sizeof buffer, &from, &fromPort);
            if (n == plat::kRecvWouldBlock) {
                plat::SleepMs(10);
            }
        }
        return n;
    };

    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(plat::SendDatagram(sender, eight, sizeof eight, Loopback(), port), 8);
    EXPECT_EQ(receive(), 8);
    EXPECT_EQ(from, Loopback());
    EXPECT_EQ(fromPort, senderPort);

    const uint8_t big[40] = {};
    ASSERT_EQ(plat::SendDatagram(sender, big, sizeof big, Loopback(), port), 40);
    EXPECT_EQ(receive(), plat::kRecvError) << "a datagram cut to fit is an error";
    EXPECT_EQ(plat::LastSocketError(), kMessageSize);
    EXPECT_TRUE(plat::IsDatagramTooLongError(plat::LastSocketError()));
    EXPECT_FALSE(plat::IsDatagramTooLongError(kWouldBlock));

    ASSERT_EQ(plat::SendDatagram(sender, eight, 0, Loopback(), port), 0);
    EXPECT_EQ(receive(), 0) << "an empty datagram reads as 0";

    // And the socket still works afterwards.
    ASSERT_EQ(plat::SendDatagram(sender, eight, 3, Loopback(), port), 3);
    EXPECT_EQ(receive(), 3);
}

TEST_F(PlatformWin32, RecvDatagramNeverBlocksOnABlockingSocket) {
    uint16_t port = 0;
    plat::SocketHandle receiver = BoundUdp(&port);
    uint8_t buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(plat::RecvDatagram(receiver, buffer, sizeof buffer, nullptr, nullptr),
              plat::kRecvWouldBlock);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(PlatformWin32, NoSocketIsHarmless) {
    plat::ShutdownAndClose(plat::kNoSocket);
    bool readable = true;
    bool writable = true;
    EXPECT_LT(plat::WaitReady(plat::kNoSocket, true, true, 10, &readable, &writable), 0);
    EXPECT_FALSE(readable);
    EXPECT_FALSE(writable);
}

TEST_F(PlatformWin32, LocalAddressesAreDottedIPv4) {
    std::vector<std::string> addresses;
    ASSERT_TRUE(plat::LocalIPv4Addresses(&addresses));
    for (const std::string& a : addresses) {
        uint32_t parsed = 0;
        EXPECT_TRUE(plat::ParseIPv4(a.c_str(), &parsed)) << a;
    }
}

} // namespace

// The poller of the I/O threads, on a socket that waits to write: reported
// when its peer makes room, again at every wait while the room lasts, and no
// more once only reading is watched.
TEST_F(PlatformWin32, PollerReportsRoomWhenThePeerReadsAndWhileItLasts) {
    plat::SocketHandle client = plat::kNoSocket;
    plat::SocketHandle server = plat::kNoSocket;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ASSERT_TRUE(plat::SetIntOption(client, plat::IntOption::SendBuffer, 65536));
    ASSERT_TRUE(plat::SetNonBlocking(server, true));
    std::vector<char> chunk(65536, 'x');
    ASSERT_TRUE(Fill(client));

    plat::Poller* poller = plat::CreatePoller(nullptr);
    ASSERT_NE(poller, nullptr);
    ASSERT_TRUE(plat::PollerWatch(poller, client, 7, false, true));
    plat::PollerEvent events[4];
    EXPECT_EQ(plat::PollerWait(poller, events, 4, 200), 0) << "full, yet reported";

    // The peer takes everything: the socket has room at once.
    for (int i = 0; i < 100000 && plat::StreamRecv(server, chunk.data(), 65536) > 0; ++i) {
    }
    auto start = Clock::now();
    int n = plat::PollerWait(poller, events, 4, 5000);
    ASSERT_EQ(n, 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(events[0].token, 7u);
    EXPECT_TRUE(events[0].writable);
    for (int round = 0; round < 3; ++round) {
        start = Clock::now();
        n = plat::PollerWait(poller, events, 4, 5000);
        ASSERT_EQ(n, 1) << "the room lasts, the report must too (round " << round << ")";
        EXPECT_TRUE(events[0].writable);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    }

    ASSERT_TRUE(plat::PollerWatch(poller, client, 7, true, false));
    EXPECT_EQ(plat::PollerWait(poller, events, 4, 300), 0) << "reading only, nothing to read";
    const char one = 1;
    ASSERT_EQ(plat::StreamSend(server, &one, 1), 1);
    n = plat::PollerWait(poller, events, 4, 5000);
    ASSERT_EQ(n, 1);
    EXPECT_TRUE(events[0].readable);
    EXPECT_FALSE(events[0].writable);

    plat::PollerForget(poller, client);
    plat::DestroyPoller(poller);
}

// A connection attempt that fails ends the poller's wait as a failure (both
// directions), never as a connection; a socket forgotten while its wait for
// room is under way, and then closed, is harmless to the poller.
TEST_F(PlatformWin32, PollerReportsARefusedConnectAndForgetsAWaitingSocket) {
    plat::SocketHandle holder = Keep(plat::TcpSocket());
    const uint16_t refusing = BindLoopback(holder); // bound, never listening
    plat::SocketHandle s = plat::TcpSocket();
    ASSERT_NE(s, plat::kNoSocket);
    ASSERT_TRUE(plat::SetNonBlocking(s, true));
    plat::Poller* poller = plat::CreatePoller(nullptr);
    ASSERT_NE(poller, nullptr);
    if (plat::StartConnect(s, Loopback(), refusing) != plat::ConnectStart::Failed) {
        ASSERT_TRUE(plat::PollerWatch(poller, s, 3, true, true));
        plat::PollerEvent events[4];
        const int n = plat::PollerWait(poller, events, 4, 3000);
        if (n > 0) {
            EXPECT_EQ(events[0].token, 3u);
            EXPECT_TRUE(events[0].readable && events[0].writable);
            int error = 0;
            ASSERT_TRUE(plat::GetIntOption(s, plat::IntOption::Error, &error));
            EXPECT_NE(error, 0) << "reported, so the error must say why";
        }
        plat::PollerForget(poller, s);
    }
    plat::ShutdownAndClose(s);

    plat::SocketHandle client = plat::kNoSocket;
    plat::SocketHandle server = plat::kNoSocket;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ASSERT_TRUE(plat::SetIntOption(client, plat::IntOption::SendBuffer, 65536));
    ASSERT_TRUE(Fill(client));
    ASSERT_TRUE(plat::PollerWatch(poller, client, 9, true, true));
    plat::PollerEvent events[4];
    EXPECT_EQ(plat::PollerWait(poller, events, 4, 100), 0);
    plat::PollerForget(poller, client);
    EXPECT_EQ(plat::PollerWait(poller, events, 4, 100), 0);
    plat::DestroyPoller(poller);
}
