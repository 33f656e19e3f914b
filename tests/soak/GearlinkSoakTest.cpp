// A soak of the device link through the shared library, as a host loads it:
// many devices that drop or reset the link right after accepting it, for a
// few hundred reconnect cycles in all, while host threads open, close, re-open
// and send. At the end the process holds the descriptors and threads it held
// before, and (under ASan) nothing has leaked.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "include/gearlink.h"
#include "tests/gearlink/GearlinkHost.h"
#include "tests/support/FakePeer.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Clock;
using limtest::ProcessResources;
using limtest::ResourceCount;
using limtest::WaitUntil;

constexpr char kLoopback[16] = "127.0.0.1";

// Listening sockets on 127.0.0.1, port 0 each, served by one thread that
// accepts every connection and ends it at once: every other one with an
// orderly close, the rest with a reset.
class DroppingDevices {
public:
    explicit DroppingDevices(int count) {
        for (int i = 0; i < count; ++i) {
            uint16_t port = 0;
            int fd = limtest::BoundLoopbackSocket(&port);
            if (fd < 0 || listen(fd, 16) != 0) {
                ADD_FAILURE() << "no listening socket on loopback";
                if (fd >= 0) {
                    close(fd);
                }
                continue;
            }
            listeners_.push_back(fd);
            ports_.push_back(port);
        }
        thread_ = std::thread([this] { Serve(); });
    }

    ~DroppingDevices() {
        stop_ = true;
        thread_.join();
        for (int fd : listeners_) {
            close(fd);
        }
    }

    const std::vector<uint16_t>& Ports() const { return ports_; }
    int Accepted() const { return accepted_.load(); }

private:
    void Serve() {
        std::vector<pollfd> polls;
        for (int fd : listeners_) {
            polls.push_back(pollfd{fd, POLLIN, 0});
        }
        while (!stop_) {
            if (poll(polls.data(), polls.size(), 20) <= 0) {
                continue;
            }
            for (pollfd& p : polls) {
                if ((p.revents & POLLIN) == 0) {
                    continue;
                }
                int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    continue;
                }
                if (accepted_.fetch_add(1) % 2 == 1) {
                    linger reset{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                close(c);
            }
        }
    }

    std::vector<int> listeners_;
    std::vector<uint16_t> ports_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(GearlinkSoak, ReconnectChurnGivesBackEveryDescriptorAndThread) {
    constexpr int kDevices = 32;
    // The run ends once the dropping devices have seen kEnough reconnects and
    // the host threads have churned for kLeastMs, or at kRunLimitMs; by then
    // there must have been kCycles reconnects at least.
    constexpr int kCycles = 300;
    constexpr int kEnough = 2000;
    constexpr int kLeastMs = 3000;
    constexpr int kRunLimitMs = 30000;
    constexpr int kChurnThreads = 2; // each opens and closes ids of its own

    DroppingDevices devices(kDevices);
    ASSERT_EQ(kDevices, static_cast<int>(devices.Ports().size()));
    const ResourceCount baseline = ProcessResources::Now();

    limtest::GearlinkHost host;
    ASSERT_TRUE(host.Init());
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_TRUE(OpenGearlink(i + 1, kLoopback, devices.Ports()[i]));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kChurnThreads; ++t) {
        hosts.emplace_back([&, t] {
            const limtest::Bytes frame = limtest::MakeFrame(3000, 200);
            for (int round = 0; !stop && round < 1000; ++round) {
                const int32_t id = 1000 + t * 10 + round % 4;
                const uint16_t port = devices.Ports()[(t + round) % kDevices];
                if (OpenGearlink(id, kLoopback, port)) {
                    SendLIM(id, frame.data(), 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round % 5)));
                    EXPECT_TRUE(CloseGearlink(id));
                    churned.fetch_add(1);
                }
            }
        });
    }
    hosts.emplace_back([&] {
        const limtest::Bytes frame = limtest::MakeFrame(3001, 64);
        for (int round = 0; !stop && round < 100000; ++round) {
            const int32_t id = 1 + round % kDevices;
            SendLIM(id, frame.data(), 0);
            SendLIM(1000 + round % 24, frame.data(), 0);
            if (round % 97 == 0) {
                // Opening an open id again moves its link, here to itself.
                OpenGearlink(id, kLoopback, devices.Ports()[id - 1]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const auto start = Clock::now();
    WaitUntil(
        [&] {
            return devices.Accepted() >= kEnough &&
                   Clock::now() - start >= std::chrono::milliseconds(kLeastMs);
        },
        kRunLimitMs);
    const bool cycled = devices.Accepted() >= kCycles;
    stop = true;
    for (std::thread& t : hosts) {
        t.join();
    }
    std::printf("soak: %d reconnects in %.1f s\n", devices.Accepted(),
                std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_TRUE(cycled) << devices.Accepted() << " reconnects in "
                        << std::chrono::duration<double>(Clock::now() - start).count() << " s";
    EXPECT_GE(churned.load(), kChurnThreads);

    // Closed from several threads at once, as a host with many devices may.
    std::vector<std::thread> closers;
    std::atomic<int> next{1};
    for (int t = 0; t < 8; ++t) {
        closers.emplace_back([&] {
            for (int id = next++; id <= kDevices; id = next++) {
                EXPECT_TRUE(CloseGearlink(id)) << id;
            }
        });
    }
    for (std::thread& t : closers) {
        t.join();
    }
    ASSERT_TRUE(GearlinkDestory());
    const size_t told = host.Status().size();

    // Every link the devices accepted was reported, and each report named an
    // id that was open.
    size_t connected = 0;
    for (const limtest::StatusEvent& e : host.Status()) {
        EXPECT_TRUE((e.id >= 1 && e.id <= kDevices) || (e.id >= 1000 && e.id < 1000 + 24)) << e.id;
        connected += e.code == GEARLINK_CONNECTED ? 1 : 0;
    }
    EXPECT_GE(connected, static_cast<size_t>(kCycles) / 2);

    const ResourceCount after = ProcessResources::WaitBackTo(baseline, 10000);
    EXPECT_EQ(baseline.descriptors, after.descriptors) << "descriptors";
    EXPECT_EQ(baseline.threads, after.threads) << "threads";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(told, host.Status().size()) << "a callback after GearlinkDestory returned";
}

} // namespace
