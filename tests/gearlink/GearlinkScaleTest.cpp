// Many devices in one host, and memory that follows use, through the shared
// library: a few thousand links come up, answer keep-alives and stay up while
// a few of them are dropped and come back; a device that sends the largest
// frame gets it through whenever it sends it, after idling too; an open that
// finds no descriptor left says false.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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
using limtest::WaitUntil;

constexpr char kLoopback[16] = "127.0.0.1";

// One listener on 127.0.0.1 that any number of devices share: every
// connection it accepts answers each keep-alive with a reply of the same
// route and ignores everything else. Drop() ends the oldest few connections.
class DeviceCrowd {
public:
    DeviceCrowd() {
        listener_ = limtest::BoundLoopbackSocket(&port_);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (listener_ < 0 || epoll_ < 0 || listen(listener_, 4096) != 0 ||
            fcntl(listener_, F_SETFL, O_NONBLOCK) != 0) {
            ADD_FAILURE() << "no listening socket on loopback";
            return;
        }
        Watch(listener_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~DeviceCrowd() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (auto& c : connections_) {
            close(c->fd);
        }
        close(listener_);
        close(epoll_);
    }

    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    // When each connection was accepted, in order, on the steady clock in ms.
    std::vector<int64_t> AcceptTimes() {
        std::lock_guard<std::mutex> hold(lock_);
        return acceptedAt_;
    }
    // Closes the `count` connections accepted first that are still open.
    void Drop(int count) {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& c : connections_) {
            if (count > 0 && c->fd >= 0) {
                epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
                close(c->fd);
                c->fd = -1;
                --count;
            }
        }
    }

private:
    struct Connection {
        int fd;
        Bytes held;
    };

    void Watch(int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }

    void Serve() {
        epoll_event events[256];
        uint8_t buffer[4096];
        while (!stop_) {
            const int n = epoll_wait(epoll_, events, 256, 20);
            std::lock_guard<std::mutex> hold(lock_);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    for (int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                         c >= 0;
                         c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) {
                        connections_.emplace_back(new Connection{c, {}});
                        byFd_.resize(std::max<size_t>(byFd_.size(), static_cast<size_t>(c) + 1));
                        byFd_[static_cast<size_t>(c)] = connections_.back().get();
                        Watch(c);
                        acceptedAt_.push_back(plat::SteadyMs());
                        accepted_.fetch_add(1);
                    }
                    continue;
                }
                Connection* c = static_cast<size_t>(fd) < byFd_.size() ? byFd_[fd] : nullptr;
                if (c == nullptr || c->fd != fd) {
                    continue;
                }
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    c->fd = -1;
                    continue;
                }
                c->held.insert(c->held.end(), buffer, buffer + got);
                Answer(*c);
            }
        }
    }

    // Whole frames out of what a connection holds; keep-alives answered.
    static void Answer(Connection& c) {
        size_t at = 0;
        while (c.held.size() - at >= lim::kHeaderSize) {
            const uint8_t* f = c.held.data() + at;
            const uint32_t length = lim::TotalLength(f);
            if (length < lim::kHeaderSize || c.held.size() - at < length) {
                break;
            }
            if (lim::Type(f) == lim::kTypeKeepAlive) {
                const Bytes reply =
                    limtest::MakeFrame(lim::kTypeKeepAliveReply, lim::kHeaderSize, lim::Route(f));
                (void)send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            at += length;
        }
        c.held.erase(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(at));
    }

    int listener_ = -1;
    int epoll_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> byFd_;
    std::vector<int64_t> acceptedAt_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What every device of a crowd was told, counted as it arrives.
struct Tally {
    explicit Tally(int devices) : codes(new std::atomic<int>[5 * devices]) {
        for (int i = 0; i < 5 * devices; ++i) {
            codes[i] = 0;
        }
    }
    int Of(int id, int code) const { return codes[5 * id + code - GEARLINK_CONNECTED].load(); }
    int Devices(int devices, int code, int atLeast) const {
        int n = 0;
        for (int id = 0; id < devices; ++id) {
            n += Of(id, code) >= atLeast ? 1 : 0;
        }
        return n;
    }
    std::unique_ptr<std::atomic<int>[]> codes;
};

TEST(GearlinkScale, ThousandsOfLinksComeUpAnswerKeepAlivesAndStayUpWhileAFewReconnect) {
    constexpr int kDevices = 2000;
    constexpr int kDropped = 5;
    DeviceCrowd crowd;
    Tally tally(kDevices);
    limtest::GearlinkHost host;
    host.statusHook = [&](const limtest::StatusEvent& e) {
        if (e.id >= 0 && e.id < kDevices && e.code >= GEARLINK_CONNECTED &&
            e.code <= GEARLINK_KEEPALIVE_UNANSWERED) {
            tally.codes[5 * e.id + e.code - GEARLINK_CONNECTED].fetch_add(1);
        }
    };
    ASSERT_TRUE(host.Init());
    for (int id = 0; id < kDevices; ++id) {
        ASSERT_TRUE(OpenGearlink(id, kLoopback, crowd.Port())) << id;
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return tally.Devices(kDevices, GEARLINK_CONNECTED, 1) == kDevices; }, 30000))
        << tally.Devices(kDevices, GEARLINK_CONNECTED, 1) << " of " << kDevices << " connected";
    // The first keep-alive of every link is answered.
    EXPECT_TRUE(WaitUntil(
        [&] { return tally.Devices(kDevices, GEARLINK_KEEPALIVE_ANSWERED, 1) == kDevices; }, 30000))
        << tally.Devices(kDevices, GEARLINK_KEEPALIVE_ANSWERED, 1) << " answered";

    crowd.Drop(kDropped);
    EXPECT_TRUE(WaitUntil([&] { return crowd.Accepted() >= kDevices + kDropped; }, 20000))
        << "the dropped links reconnect: " << crowd.Accepted() - kDevices;
    // Another round of keep-alives for every link, the dropped ones too.
    EXPECT_TRUE(WaitUntil(
        [&] { return tally.Devices(kDevices, GEARLINK_KEEPALIVE_ANSWERED, 2) == kDevices; }, 30000))
        << tally.Devices(kDevices, GEARLINK_KEEPALIVE_ANSWERED, 2) << " answered twice";

    // Only the dropped links went down, each once, and came back.
    EXPECT_EQ(kDropped, tally.Devices(kDevices, GEARLINK_CLOSING, 1));
    EXPECT_EQ(kDropped, tally.Devices(kDevices, GEARLINK_CONNECTED, 2));
    EXPECT_EQ(0, tally.Devices(kDevices, GEARLINK_KEEPALIVE_UNANSWERED, 1));
    EXPECT_EQ(0, tally.Devices(kDevices, GEARLINK_RECEIVE_TIMEOUT, 1));
    EXPECT_TRUE(GearlinkDestory());
}

// Links opened together, and links whose devices all go at once, connect
// over a spread of a few hundred ms instead of in one millisecond, and every
// one of them soon.
TEST(GearlinkScale, LinksOpenedOrCutTogetherSpreadTheirConnects) {
    constexpr int kDevices = 300;
    DeviceCrowd crowd;
    limtest::GearlinkHost host;
    ASSERT_TRUE(host.Init());
    for (int id = 0; id < kDevices; ++id) {
        ASSERT_TRUE(OpenGearlink(id, kLoopback, crowd.Port())) << id;
    }
    ASSERT_TRUE(WaitUntil([&] { return crowd.Accepted() >= kDevices; }, 10000))
        << crowd.Accepted() << " of " << kDevices << " connected";
    // The device side restarts: every link loses its device at once.
    crowd.Drop(kDevices);
    ASSERT_TRUE(WaitUntil([&] { return crowd.Accepted() >= 2 * kDevices; }, 10000))
        << crowd.Accepted() - kDevices << " of " << kDevices << " reconnected";
    const std::vector<int64_t> at = crowd.AcceptTimes();
    EXPECT_TRUE(GearlinkDestory());
    for (int round = 0; round < 2; ++round) {
        const auto first = at.begin() + round * kDevices;
        const auto [earliest, latest] = std::minmax_element(first, first + kDevices);
        EXPECT_GE(*latest - *earliest, 100) << "round " << round;
        EXPECT_LE(*latest - *earliest, 5000) << "round " << round;
    }
}

// One device that answers keep-alives, open as id 1 and connected.
class OneDevice : public ::testing::Test {
protected:
    void SetUp() override {
        device.SetReplyToKeepAlive(true);
        ASSERT_TRUE(host.Init());
        ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
        ASSERT_TRUE(host.WaitStatus(1, GEARLINK_CONNECTED, 1, 8000));
    }

    limtest::FakePeer device;
    limtest::GearlinkHost host;
};

// The receive buffer starts small and goes back to small while the link is
// idle; a frame of the largest size still arrives whole, each time.
TEST_F(OneDevice, TheLargestFrameGetsThroughAfterIdling) {
    for (size_t round = 1; round <= 2; ++round) {
        // A keep-alive and its answer: the link has idled meanwhile.
        ASSERT_TRUE(host.WaitStatus(1, GEARLINK_KEEPALIVE_ANSWERED, round, 12000));
        const Bytes big = limtest::MakeFrame(3000, 2048000, 0, static_cast<uint8_t>(round));
        ASSERT_TRUE(device.Send(big));
        ASSERT_TRUE(host.WaitData(round, 10000)) << "round " << round;
        const limtest::DataEvent got = host.Data().back();
        EXPECT_EQ(2048000u, got.length);
        ASSERT_EQ(big.size(), got.frame.size());
        // Route aside (the library puts the device id there), byte for byte.
        EXPECT_TRUE(std::equal(big.begin() + 12, big.end(), got.frame.begin() + 12));
    }
    EXPECT_EQ(0u, host.Count(1, GEARLINK_CLOSING));
    EXPECT_TRUE(GearlinkDestory());
}

// An open that finds no descriptor left says false and opens nothing; the
// link that is up stays up, and the same open works once descriptors are
// back.
TEST_F(OneDevice, AnOpenWithoutADescriptorLeftSaysFalse) {
    limtest::FakePeer other;

    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest) + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    // Every descriptor below the lowered limit taken: none is left.
    std::vector<int> taken;
    for (int fd = dup(0); fd >= 0 && taken.size() < 100000; fd = dup(0)) {
        taken.push_back(fd);
    }
    const bool opened = OpenGearlink(2, kLoopback, other.Port());
    for (int fd : taken) {
        close(fd);
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(CloseGearlink(2)) << "nothing half-open is left";

    ASSERT_TRUE(OpenGearlink(2, kLoopback, other.Port()));
    EXPECT_TRUE(host.WaitStatus(2, GEARLINK_CONNECTED, 1, 8000));
    EXPECT_EQ(0u, host.Count(1, GEARLINK_CLOSING));
    EXPECT_TRUE(GearlinkDestory());
}

} // namespace
