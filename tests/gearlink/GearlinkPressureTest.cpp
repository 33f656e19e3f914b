// The links under pressure, through the exported interface: devices and
// hosts that read slowly or not at all, floods from many devices and both
// ways, a host that falls behind, a link that is down. Bounds are generous:
// these tests show behaviour, the benchmarks measure it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "include/gearlink.h"
#include "platform/platform.h"
#include "tests/support/FakePeer.h"
#include "tests/support/StreamDevice.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::FakePeer;
using limtest::MakeFrame;
using limtest::StreamDevice;

constexpr char kLoopback[16] = "127.0.0.1";
constexpr int kMaxDevices = 16;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer slows the library many times over while the test's own device
// keeps most of its speed: floods are then paced, or the library would be
// the bottleneck by construction.
constexpr double kFloodRate = 20000;
#else
constexpr double kFloodRate = 0;
#endif

// A host that counts what it is given instead of keeping it.
class CountingHost {
public:
    struct Device {
        std::atomic<uint64_t> frames{0};
        std::atomic<uint32_t> lastSerial{0};
        std::atomic<uint64_t> backwards{0};
        // Frames missing between two delivered ones, and when the first
        // delivered frame and the first gap came.
        std::atomic<uint64_t> missing{0};
        std::atomic<int64_t> firstAtMs{0};
        std::atomic<int64_t> firstGapAtMs{0};
        std::atomic<int64_t> maxAgeMs{0};
        std::atomic<int64_t> lastAtMs{0};
        // Callbacks of the device under way, and those that began once the
        // test had marked it closed.
        std::atomic<int> running{0};
        std::atomic<bool> closed{false};
        std::atomic<uint64_t> afterClose{0};
    };
    // Counts a callback of `id` for as long as it lives.
    class Running {
    public:
        Running(CountingHost* h, int32_t id)
            : d_(id >= 0 && id < kMaxDevices ? &h->devices[id] : nullptr) {
            if (d_ != nullptr) {
                ++d_->running;
                d_->afterClose += d_->closed ? 1 : 0;
            }
        }
        ~Running() {
            if (d_ != nullptr) {
                --d_->running;
            }
        }

    private:
        Device* d_;
    };
    struct Status {
        int32_t id;
        int32_t code;
        int64_t atMs;
    };

    static void LIM_CALL OnData(int32_t id, uint32_t, const uint8_t* frame, uint32_t, void* user) {
        CountingHost* h = static_cast<CountingHost*>(user);
        if (id < 0 || id >= kMaxDevices) {
            return;
        }
        Running running(h, id);
        Device& d = h->devices[id];
        const uint32_t serial = lim::GetWord(frame, lim::kWordParam0);
        const int64_t now = plat::SteadyMs();
        if (d.frames.load() == 0) {
            d.firstAtMs = now;
        } else if (serial <= d.lastSerial.load()) {
            ++d.backwards;
        } else if (serial != d.lastSerial.load() + 1) {
            d.missing += serial - d.lastSerial.load() - 1;
            if (d.firstGapAtMs.load() == 0) {
                d.firstGapAtMs = now;
            }
        }
        d.lastSerial = serial;
        const int64_t age = static_cast<int32_t>(static_cast<uint32_t>(now) -
                                                 lim::GetWord(frame, lim::kWordParam1));
        if (age > d.maxAgeMs.load()) {
            d.maxAgeMs = age;
        }
        d.lastAtMs = now;
        ++d.frames;
        const int pause = h->pauseMs.exchange(0);
        if (pause > 0) {
            plat::SleepMs(pause);
        }
        const int cost = h->dataCostUs.load();
        if (cost >= 1000) {
            // A host that takes milliseconds a frame waits on something
            // else: it leaves the processor to the library.
            std::this_thread::sleep_for(std::chrono::microseconds(cost));
        } else if (cost > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(cost);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        int32_t own = id;
        if (d.frames.load() >= 100 && h->closeFromCallback.compare_exchange_strong(own, -1)) {
            h->closedFromCallback = CloseGearlink(id);
            d.closed = true;
        }
    }
    static void LIM_CALL OnStatus(int32_t id, int32_t code, const char*, int32_t, void* user) {
        CountingHost* h = static_cast<CountingHost*>(user);
        Running running(h, id);
        {
            std::lock_guard<std::mutex> hold(h->lock_);
            h->status_.push_back(Status{id, code, plat::SteadyMs()});
        }
        const int cost = h->statusCostMs.load();
        if (cost > 0) {
            plat::SleepMs(cost);
        }
        // Stuck for as long as the test holds it (a minute at the most).
        for (int i = 0; i < 6000 && code == GEARLINK_RECEIVE_TIMEOUT && h->holdTimeouts.load();
             ++i) {
            plat::SleepMs(10);
        }
    }

    bool Init() { return GearlinkInit(this, &OnData, &OnStatus); }
    size_t Count(int32_t id, int32_t code) const {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<size_t>(
            std::count_if(status_.begin(), status_.end(),
                          [&](const Status& s) { return s.id == id && s.code == code; }));
    }
    std::vector<int64_t> Times(int32_t id, int32_t code) const {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<int64_t> at;
        for (const Status& s : status_) {
            if (s.id == id && s.code == code) {
                at.push_back(s.atMs);
            }
        }
        return at;
    }
    std::string Codes(int32_t id) const {
        std::lock_guard<std::mutex> hold(lock_);
        std::string text;
        for (const Status& s : status_) {
            if (s.id == id) {
                text += std::to_string(s.code) + "@" + std::to_string(s.atMs % 100000) + " ";
            }
        }
        return text;
    }

    Device devices[kMaxDevices];
    std::atomic<int> dataCostUs{0};
    // One callback sleeps this long, once.
    std::atomic<int> pauseMs{0};
    std::atomic<int> statusCostMs{0};
    // While set, a status callback of code 2002 does not return.
    std::atomic<bool> holdTimeouts{false};
    // The data callback of this device closes it once 100 frames came.
    std::atomic<int32_t> closeFromCallback{-1};
    std::atomic<bool> closedFromCallback{false};

private:
    mutable std::mutex lock_;
    std::vector<Status> status_;
};

// Polls `done` every 10 ms for at most timeoutMs.
template <class Done>
bool WaitUntil(int timeoutMs, Done done) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done()) {
            return true;
        }
        plat::SleepMs(10);
    }
    return done();
}

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakResidentKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return kib;
}

Bytes Numbered(uint32_t type, uint32_t total, uint32_t serial) {
    Bytes f = MakeFrame(type, total);
    lim::SetWord(f.data(), lim::kWordParam0, serial);
    lim::FixCheckWord(f.data());
    return f;
}

// Hands `count` numbered frames of the checked type to SendLIM.
void SendNumbered(int32_t id, uint32_t size, uint32_t count, uint32_t first = 0) {
    for (uint32_t i = first; i < first + count; ++i) {
        Bytes f = Numbered(901, size, i);
        ASSERT_TRUE(SendLIM(id, f.data(), 0));
    }
}

// Keep-alives that the device saw from `startMs` to `endMs`: the first, every
// next one and the end each within `gapMs` of the one before.
void ExpectKeepAlivesEvery(const std::vector<int64_t>& at, int64_t startMs, int64_t endMs,
                           int64_t gapMs) {
    ASSERT_FALSE(at.empty()) << "no keep-alive in " << endMs - startMs << " ms";
    EXPECT_LT(at.front() - startMs, gapMs) << "the first keep-alive";
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_LT(at[i] - at[i - 1], gapMs) << "keep-alive " << i;
    }
    EXPECT_LT(endMs - at.back(), gapMs) << "after the last keep-alive";
}

class GearlinkPressure : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Init()); }
    void TearDown() override {
        host.holdTimeouts = false;
        EXPECT_TRUE(GearlinkDestory());
    }

    void Open(int32_t id, uint16_t port) {
        ASSERT_TRUE(OpenGearlink(id, kLoopback, port));
        ASSERT_TRUE(WaitUntil(5000, [&] { return host.Count(id, GEARLINK_CONNECTED) > 0; }))
            << host.Codes(id);
    }

    // The link of `id` came up once and stayed up; with `answered`, every
    // keep-alive was answered in time.
    void ExpectLinkStayedUp(int32_t id, bool answered = true) {
        GearlinkStats s{};
        GearlinkGetStats(id, &s, sizeof s);
        EXPECT_EQ(0u, host.Count(id, GEARLINK_CLOSING))
            << host.Codes(id) << "resets: silence " << s.resetsSilence << ", write "
            << s.resetsWriteFailed << ", by the device " << s.resetsClosedByDevice;
        EXPECT_EQ(1u, host.Count(id, GEARLINK_CONNECTED)) << host.Codes(id);
        if (answered) {
            EXPECT_EQ(0u, host.Count(id, GEARLINK_KEEPALIVE_UNANSWERED)) << host.Codes(id);
        }
    }

    CountingHost host;
};

// A received frame counts as of the second it came in, however long the
// link waited before: one every 4 s keeps the 5 s silence reset away.
TEST_F(GearlinkPressure, ADeviceThatSendsEveryFourSecondsKeepsItsLink) {
    FakePeer device;
    Open(1, device.Port());
    for (uint32_t i = 0; i < 5; ++i) {
        plat::SleepMs(4000);
        ASSERT_TRUE(device.Send(Numbered(700, 80, i)));
    }
    plat::SleepMs(500);
    EXPECT_EQ(5u, host.devices[1].frames.load());
    ExpectLinkStayedUp(1, /*answered=*/false);
    EXPECT_EQ(1, device.Accepted());
}

// A keep-alive that finds the socket full waits for room like any frame: a
// slow reader gets everything, and keep-alives keep coming every 5 s and are
// answered. About 26 MB at 2 MB/s: long enough for the keep-alives at 5 and
// 10 s, and for a 2005 had the first gone unanswered. The device sends a few
// frames of its own, so that a reply late behind the 2 MB the buffers hold
// never meets the silence reset.
TEST_F(GearlinkPressure, ASlowReaderGetsEveryFrameAndItsKeepAlives) {
    StreamDevice::Plan plan;
    plan.readRate = 2000000;
    plan.frames = 1000;
    plan.rate = 5;
    StreamDevice device(plan);
    Open(1, device.Port());
    const int64_t start = plat::SteadyMs();
    SendNumbered(1, 256 * 1024, 100);
    ASSERT_TRUE(WaitUntil(60000, [&] { return device.Checked() == 100; })) << device.Checked();
    const int64_t end = plat::SteadyMs();
    EXPECT_EQ(0u, device.OutOfOrder());
    ExpectKeepAlivesEvery(device.KeepAliveTimes(), start, end, 8000);
    ExpectLinkStayedUp(1);
}

// A device that stops reading for seconds: the host's frames wait (none is
// dropped), the worker waits instead of spinning, and what the device sends
// meanwhile reaches the host as it arrives.
TEST_F(GearlinkPressure, ADeviceThatStopsReadingHoldsNothingBackAndCostsNoCpu) {
    StreamDevice::Plan plan;
    plan.frames = 1000;
    plan.rate = 5;
    StreamDevice device(plan);
    device.SetReading(false);
    Open(1, device.Port());
    SendNumbered(1, 65536, 300);
    plat::SleepMs(1000);
    const double cpu = CpuSeconds();
    const uint64_t before = host.devices[1].frames.load();
    const uint64_t sentBefore = device.Sent();
    plat::SleepMs(5000);
    EXPECT_LT(CpuSeconds() - cpu, 0.5);
    // All that the device sent meanwhile came, but what is still on its way
    // (less than a second's worth, five frames).
    EXPECT_GE(host.devices[1].frames.load() - before + 5, device.Sent() - sentBefore);
    EXPECT_LT(host.devices[1].maxAgeMs.load(), 1000);
    device.SetReading(true);
    ASSERT_TRUE(WaitUntil(20000, [&] { return device.Checked() == 300; })) << device.Checked();
    EXPECT_EQ(0u, device.FirstChecked());
    EXPECT_EQ(0u, device.OutOfOrder());
    EXPECT_EQ(0u, host.devices[1].backwards.load());
    EXPECT_EQ(0u, host.devices[1].missing.load());
    // The keep-alives queued behind the 20 MB reach the device late: a 2005
    // is then the honest word, but the reply comes once the device reads,
    // and the link stays up.
    ASSERT_TRUE(WaitUntil(8000, [&] {
        const std::vector<int64_t> late = host.Times(1, GEARLINK_KEEPALIVE_UNANSWERED);
        const std::vector<int64_t> answered = host.Times(1, GEARLINK_KEEPALIVE_ANSWERED);
        return !answered.empty() && (late.empty() || answered.back() >= late.back());
    })) << host.Codes(1);
    ExpectLinkStayedUp(1, /*answered=*/false);
}

// Frames from the wire are data whatever their type: typed as receive
// time-outs and pressed on a status callback that is stuck in the first of
// them, they stay within the bound of what waits for the host (8 MiB, eight
// frames of 1 MB), the oldest going, and each of them is either delivered
// or counted as dropped.
TEST_F(GearlinkPressure, FramesTypedAsNotificationsCountAgainstTheBound) {
    constexpr uint64_t kFrames = 30;
    // The one in the stuck callback and the eight the bound holds.
    constexpr uint64_t kMostDelivered = 1 + 8;
    host.holdTimeouts = true;
    StreamDevice::Plan plan;
    plan.frameType = GEARLINK_RECEIVE_TIMEOUT;
    plan.frameSize = 1000000;
    plan.frames = kFrames;
    StreamDevice device(plan);
    Open(1, device.Port());
    auto dropped = [] {
        GearlinkStats s{};
        return GearlinkGetStats(1, &s, sizeof s) ? s.droppedBehindFrames : 0;
    };
    // A host that stays behind has everything read anyway once its seconds
    // of grace are over, at every window it stays behind, the oldest going.
    // A catch-up does not begin the grace again: most losses follow the one
    // before well within it (a device slow to send again may still be seen
    // as the host catching up, now and then).
    uint64_t seen = 0;
    std::vector<int64_t> lossesAtMs;
    ASSERT_TRUE(WaitUntil(60000,
                          [&] {
                              const uint64_t now = dropped();
                              if (now != seen) {
                                  seen = now;
                                  lossesAtMs.push_back(plat::SteadyMs());
                              }
                              return now >= kFrames - kMostDelivered;
                          }))
        << dropped() << " dropped, " << device.Sent() << " sent";
    std::vector<int64_t> intervals;
    for (size_t i = 1; i < lossesAtMs.size(); ++i) {
        intervals.push_back(lossesAtMs[i] - lossesAtMs[i - 1]);
    }
    std::sort(intervals.begin(), intervals.end());
    if (!intervals.empty()) {
        EXPECT_LT(intervals[intervals.size() / 2], 1500) << "the median of " << intervals.size();
    }
    EXPECT_EQ(1u, host.Count(1, GEARLINK_RECEIVE_TIMEOUT));
    host.holdTimeouts = false;
    ASSERT_TRUE(WaitUntil(
        30000, [&] { return host.Count(1, GEARLINK_RECEIVE_TIMEOUT) + dropped() == kFrames; }))
        << host.Count(1, GEARLINK_RECEIVE_TIMEOUT) << " delivered, " << dropped() << " dropped";
    EXPECT_EQ(kMostDelivered, host.Count(1, GEARLINK_RECEIVE_TIMEOUT));
    ExpectLinkStayedUp(1, /*answered=*/false);
}

// The step never waits on the socket: a move of a device that reads
// nothing returns at once and connects to the new address.
TEST_F(GearlinkPressure, AMoveIsPromptWhileTheDeviceReadsNothing) {
    StreamDevice::Plan plan;
    plan.frames = 1000;
    plan.rate = 5;
    StreamDevice stuck(plan);
    stuck.SetReading(false);
    StreamDevice next(plan);
    Open(1, stuck.Port());
    SendNumbered(1, 256 * 1024, 40);
    plat::SleepMs(500);
    const int64_t start = plat::SteadyMs();
    EXPECT_FALSE(OpenGearlink(1, kLoopback, next.Port()));
    EXPECT_LT(plat::SteadyMs() - start, 500);
    EXPECT_TRUE(WaitUntil(3000, [&] { return next.Accepted() == 1; }));
    EXPECT_TRUE(WaitUntil(3000, [&] { return host.Count(1, GEARLINK_CONNECTED) == 2; }))
        << host.Codes(1);
}

// A device that neither reads nor sends is reset after about 6 s of
// silence, however full its socket, and each reset closes the link once and
// connects it again once. The silence counts from the last bytes the socket
// took: the device's kernel may still open its window a little seconds after
// its buffer first ran full, although the device reads nothing.
TEST_F(GearlinkPressure, ASilentDeviceBehindAFullSocketIsResetOnceEachTime) {
    StreamDevice::Plan plan;
    plan.answerKeepAlives = false;
    StreamDevice device(plan);
    device.SetReading(false);
    Open(1, device.Port());
    const int64_t start = plat::SteadyMs();
    SendNumbered(1, 256 * 1024, 40);
    plat::SleepMs(16000);
    std::vector<int64_t> closing = host.Times(1, GEARLINK_CLOSING);
    ASSERT_GE(closing.size(), 1u) << host.Codes(1);
    EXPECT_GT(closing[0] - start, 4500) << host.Codes(1);
    EXPECT_LT(closing[0] - start, 14000) << host.Codes(1);
    for (size_t i = 1; i < closing.size(); ++i) {
        EXPECT_GT(closing[i] - closing[i - 1], 4000) << host.Codes(1);
    }
    EXPECT_EQ(closing.size() + 1, host.Count(1, GEARLINK_CONNECTED)) << host.Codes(1);
    EXPECT_EQ(static_cast<int>(host.Count(1, GEARLINK_CONNECTED)), device.Accepted());
}

// While the link is down the send queue keeps the newest 100 frames.
TEST_F(GearlinkPressure, WhileTheLinkIsDownTheNewestHundredWait) {
    StreamDevice::Plan plan;
    StreamDevice device(plan, /*listen=*/false);
    ASSERT_TRUE(OpenGearlink(1, kLoopback, device.Port()));
    ASSERT_TRUE(WaitUntil(5000, [&] { return host.Count(1, GEARLINK_CLOSING) > 0; }));
    SendNumbered(1, 80, 150);
    // Handed over while down; the link comes up only afterwards.
    plat::SleepMs(300);
    device.Listen();
    ASSERT_TRUE(WaitUntil(8000, [&] { return device.Checked() >= 100; })) << device.Checked();
    plat::SleepMs(300);
    EXPECT_EQ(100u, device.Checked());
    EXPECT_EQ(50u, device.FirstChecked());
    EXPECT_EQ(0u, device.OutOfOrder());
}

// Many devices at once: a host whose callbacks keep up loses nothing (a
// stall of the machine of a second or so included); one
// that cannot (devices at full speed, 20 µs a callback) gives each device its
// share of the callbacks, and the newest frames of each, in order. The host
// that keeps up gets 50 000 frames a second in all, which even a machine of
// two cores running other tests beside it carries: how far beyond that the
// dispatcher keeps up is for the benchmarks to say.
class GearlinkFlood : public GearlinkPressure, public ::testing::WithParamInterface<int> {};

TEST_P(GearlinkFlood, ManyDevicesGetTheirShare) {
    constexpr int kDevices = 10;
    const int costUs = GetParam();
    const uint64_t kFrames = costUs == 0 ? 10000 : 30000;
    host.dataCostUs = costUs;
    std::vector<std::unique_ptr<StreamDevice>> devices;
    StreamDevice::Plan plan;
    plan.frames = kFrames;
    plan.rate = costUs == 0 ? 5000 : kFloodRate;
    for (int i = 0; i < kDevices; ++i) {
        devices.emplace_back(new StreamDevice(plan));
    }
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_TRUE(OpenGearlink(i, kLoopback, devices[static_cast<size_t>(i)]->Port()));
    }
    ASSERT_TRUE(WaitUntil(5000, [&] {
        for (int i = 0; i < kDevices; ++i) {
            if (host.Count(i, GEARLINK_CONNECTED) == 0) {
                return false;
            }
        }
        return true;
    }));
    // Frames delivered per device, and the resets (silence, write, by the
    // device) of any device that had one.
    auto counts = [&] {
        std::string text;
        for (int i = 0; i < kDevices; ++i) {
            text += std::to_string(host.devices[i].frames.load());
            GearlinkStats s{};
            if (GearlinkGetStats(i, &s, sizeof s) &&
                s.resetsSilence + s.resetsWriteFailed + s.resetsClosedByDevice > 0) {
                text += "(resets " + std::to_string(s.resetsSilence) + "/" +
                        std::to_string(s.resetsWriteFailed) + "/" +
                        std::to_string(s.resetsClosedByDevice) + ")";
            }
            text += " ";
        }
        return text;
    };
    if (costUs > 0) {
        // The shares over a second of the flood, not since the connects:
        // on a loaded machine the devices' first frames come at times far
        // apart.
        plat::SleepMs(300);
        std::vector<uint64_t> before;
        for (int i = 0; i < kDevices; ++i) {
            before.push_back(host.devices[i].frames.load());
        }
        plat::SleepMs(1000);
        uint64_t least = UINT64_MAX;
        uint64_t most = 0;
        for (int i = 0; i < kDevices; ++i) {
            const uint64_t share = host.devices[i].frames.load() - before[static_cast<size_t>(i)];
            least = std::min(least, share);
            most = std::max(most, share);
        }
        EXPECT_GE(least * 2, most) << counts();
    }
    // Every device's last frame arrives, in order after the others.
    ASSERT_TRUE(WaitUntil(30000, [&] {
        for (int i = 0; i < kDevices; ++i) {
            if (host.devices[i].lastSerial.load() != kFrames - 1) {
                return false;
            }
        }
        return true;
    })) << counts();
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(0u, host.devices[i].backwards.load()) << "device " << i;
        if (costUs == 0) {
            EXPECT_EQ(kFrames, host.devices[i].frames.load()) << "device " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gearlink, GearlinkFlood, ::testing::Values(0, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("AHostThatKeepsUpLosesNothing")
                                                    : std::string("ASlowHostSharesFairly");
                         });

// A host whose callback stops for 2 s while a device sends loses nothing:
// the device waits on TCP flow control meanwhile, and the host, fast again,
// catches up.
TEST_F(GearlinkPressure, AHostThatPausesForTwoSecondsLosesNothing) {
    StreamDevice::Plan plan;
    plan.frames = 12000;
    plan.rate = 2000;
    StreamDevice device(plan);
    Open(1, device.Port());
    ASSERT_TRUE(WaitUntil(5000, [&] { return host.devices[1].frames.load() > 100; }));
    host.pauseMs = 2000;
    ASSERT_TRUE(WaitUntil(20000, [&] { return host.devices[1].lastSerial.load() == 11999; }))
        << host.devices[1].lastSerial.load();
    EXPECT_EQ(12000u, host.devices[1].frames.load());
    EXPECT_EQ(0u, host.devices[1].missing.load());
    EXPECT_EQ(0u, host.devices[1].backwards.load());
    ExpectLinkStayedUp(1, /*answered=*/false);
}

// A host that stays behind (2 ms a frame against a device at full speed, for
// 12 s): nothing is lost for the first seconds, then the oldest go and what
// arrives stays within the bound on age; another device's 2001 and frames
// do not wait behind the flooding one, the flood's frames keep their order,
// and the keep-alives of the flooded link are answered all along.
TEST_F(GearlinkPressure, ASlowHostServesEveryDeviceInTurnAndStaysFresh) {
    host.dataCostUs = 2000;
    StreamDevice::Plan flood;
    flood.frames = UINT32_MAX;
    // Ten times what the host takes, where a sanitizer slows the library:
    // what is measured is the host's lag, not the library's.
    flood.rate = kFloodRate / 4;
    StreamDevice flooding(flood);
    Open(1, flooding.Port());
    const int64_t start = plat::SteadyMs();
    ASSERT_TRUE(WaitUntil(5000, [&] { return host.devices[1].frames.load() > 10; }));
    StreamDevice::Plan quiet;
    quiet.frames = 30;
    quiet.rate = 10;
    StreamDevice other(quiet);
    ASSERT_TRUE(OpenGearlink(2, kLoopback, other.Port()));
    const int64_t opened = plat::SteadyMs();
    ASSERT_TRUE(WaitUntil(3000, [&] { return host.Count(2, GEARLINK_CONNECTED) > 0; }));
    // Far less than the flood's frames wait (seconds), with room for a
    // loaded machine.
    EXPECT_LT(host.Times(2, GEARLINK_CONNECTED)[0] - opened, 1000);
    ASSERT_TRUE(WaitUntil(10000, [&] { return host.devices[2].frames.load() == 30; }))
        << host.devices[2].frames.load();
    EXPECT_LT(host.devices[2].maxAgeMs.load(), 1000);
    ASSERT_TRUE(WaitUntil(12000, [&] { return host.devices[1].missing.load() > 0; }))
        << host.devices[1].frames.load() << " frames, none lost";
    const CountingHost::Device& d = host.devices[1];
    // Behind from its first frame on: 3 s before the first loss (less what
    // the first delivery took after the reads began to wait).
    EXPECT_GE(d.firstGapAtMs.load() - d.firstAtMs.load(), 2500) << host.Codes(1);
    WaitUntil(15000, [&] { return plat::SteadyMs() - start >= 12000; });
    // At most about 3.2 s held back and 288 frames of 2 ms ahead: 3.8 s,
    // with room for a loaded machine.
    EXPECT_LT(d.maxAgeMs.load(), 6000);
    EXPECT_LT(plat::SteadyMs() - d.lastAtMs.load(), 1000) << "the flood still arrives";
    EXPECT_EQ(0u, d.backwards.load());
    ExpectLinkStayedUp(1);
}

// Floods both ways do not hold up the link's own duties.
TEST_F(GearlinkPressure, KeepAlivesKeepTheirPaceUnderAFloodBothWays) {
    StreamDevice::Plan plan;
    plan.frames = UINT32_MAX;
    plan.rate = kFloodRate;
    StreamDevice device(plan);
    Open(1, device.Port());
    const int64_t start = plat::SteadyMs();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Bytes f = Numbered(901, 80, 0);
        for (uint32_t i = 0; !stop; ++i) {
            lim::SetWord(f.data(), lim::kWordParam0, i);
            SendLIM(1, f.data(), 0);
            if (kFloodRate > 0 && i % 20 == 0) {
                plat::SleepMs(1);
            }
        }
    });
    // Both floods flow in each half of the 11.5 s, not only at the start.
    plat::SleepMs(5750);
    const uint64_t upHalf = host.devices[1].frames.load();
    const uint64_t downHalf = device.Checked();
    plat::SleepMs(5750);
    stop = true;
    sender.join();
    const int64_t end = plat::SteadyMs();
    EXPECT_GE(upHalf, 1000u);
    EXPECT_GE(downHalf, 1000u);
    EXPECT_GE(host.devices[1].frames.load() - upHalf, 1000u);
    EXPECT_GE(device.Checked() - downHalf, 1000u);
    ExpectKeepAlivesEvery(device.KeepAliveTimes(), start, end, 6500);
    ExpectLinkStayedUp(1);
}

// One host thread at full speed, a device that reads everything: a burst
// that fits what may wait for a device (64 MiB, here 56 MB) arrives whole
// and in order, however far ahead of the link the host runs. (Sustained for
// seconds, one host thread outruns the link; the benchmarks measure how far.)
TEST_F(GearlinkPressure, AFullSpeedBurstWithinTheBoundLosesNothing) {
    constexpr uint32_t kFrames = 500000;
    StreamDevice::Plan plan;
    StreamDevice device(plan);
    Open(1, device.Port());
    SendNumbered(1, 80, kFrames);
    ASSERT_TRUE(WaitUntil(30000, [&] { return device.Checked() == kFrames; })) << device.Checked();
    EXPECT_EQ(0u, device.OutOfOrder());
}

// A device that sends a burst and then closes its side of the link in
// order: every frame that was whole when the link ended reaches the host, in
// order and before the 2003, although the burst fills the device's queue
// several times over and holds its reads back. (The burst is short enough
// that even slow callbacks on a loaded machine do not leave the host fallen
// behind, when the oldest frames would rightly go.)
class GearlinkOrderlyClose : public GearlinkPressure, public ::testing::WithParamInterface<int> {};

TEST_P(GearlinkOrderlyClose, ABurstBeforeTheCloseArrivesWhole) {
    constexpr uint32_t kFrames = 1000;
    host.dataCostUs = GetParam();
    FakePeer device;
    Open(1, device.Port());
    Bytes burst;
    for (uint32_t i = 0; i < kFrames; ++i) {
        Bytes f = Numbered(900, 512, i);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(device.Send(burst));
    device.CloseConnection();
    ASSERT_TRUE(WaitUntil(10000, [&] { return host.Count(1, GEARLINK_CLOSING) > 0; }))
        << host.Codes(1);
    EXPECT_EQ(kFrames, host.devices[1].frames.load());
    EXPECT_EQ(kFrames - 1, host.devices[1].lastSerial.load());
    EXPECT_EQ(0u, host.devices[1].backwards.load());
}

INSTANTIATE_TEST_SUITE_P(Gearlink, GearlinkOrderlyClose, ::testing::Values(0, 50),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("CallbackReturnsAtOnce")
                                                    : std::string("CallbackOf50us");
                         });

// A device that accepts and never reads: however much the host hands over,
// what waits for it (the device's queue and the frames on their way into
// the socket) stays within the 64 MiB bound.
TEST_F(GearlinkPressure, WhatWaitsForADeviceThatDoesNotReadStaysWithinTheBound) {
    if (kUnderSanitizer) {
        // AddressSanitizer holds freed memory back, ThreadSanitizer's shadow
        // grows with every byte touched.
        GTEST_SKIP() << "under a sanitizer the peak says nothing";
    }
    StreamDevice::Plan plan;
    StreamDevice device(plan);
    device.SetReading(false);
    Open(1, device.Port());
    const long before = PeakResidentKiB();
    SendNumbered(1, 1u << 20, 1200);
    plat::SleepMs(500);
    const long grown = PeakResidentKiB() - before;
    std::printf("peak resident memory grew by %ld KiB for 1200 frames of 1 MiB\n", grown);
    // 64 MiB, the send queue's 1 MiB, the test's own frame and the
    // allocator's slack.
    EXPECT_LT(grown, 100 * 1024);
}

// Ten frames of 64 MiB for a device that reads nothing: the frame on its way
// into the socket counts, so that what waits never passes the one bound, and
// the frames that find no room are refused.
TEST_F(GearlinkPressure, LargeFramesForADeviceThatDoesNotReadStayWithinTheOneBound) {
    StreamDevice::Plan plan;
    // The device keeps talking, so that its link is not reset for silence.
    plan.frames = 1000;
    plan.rate = 5;
    StreamDevice device(plan);
    device.SetReading(false);
    Open(1, device.Port());
    Bytes big = Numbered(901, 64u << 20, 0);
    constexpr uint64_t kBound = (64ull << 20) + 32;
    const long before = PeakResidentKiB();
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        if (!SendLIM(1, big.data(), 0)) {
            ++refused;
        }
        GearlinkStats s{};
        ASSERT_TRUE(GearlinkGetStats(1, &s, sizeof s));
        EXPECT_LE(s.waitingToDeviceBytes + 32 * s.waitingToDeviceFrames, kBound) << "call " << i;
        plat::SleepMs(50);
    }
    EXPECT_GE(refused, 1);
    if (!kUnderSanitizer) {
        const long grown = PeakResidentKiB() - before;
        std::printf("peak resident memory grew by %ld KiB for ten frames of 64 MiB\n", grown);
        // One frame held and the allocator's slack: a frame without room is
        // never copied.
        EXPECT_LT(grown, 64 * 1024 + 16 * 1024);
    }
}

// Closing devices whose frames flood a slow host: once CloseGearlink has
// returned, no callback of that device runs or begins; a callback that
// closes its own device returns, and nothing of that device follows it.
TEST_F(GearlinkPressure, NoCallbackRunsOrBeginsOnceCloseReturns) {
    // Callbacks longer than a close takes: one under way when the close
    // begins is still running when it would return without waiting.
    host.dataCostUs = 20000;
    StreamDevice::Plan plan;
    plan.frames = UINT32_MAX;
    plan.rate = kFloodRate;
    for (int32_t id = 1; id <= 6; ++id) {
        StreamDevice device(plan);
        Open(id, device.Port());
        ASSERT_TRUE(WaitUntil(5000, [&] { return host.devices[id].frames.load() > 2; }));
        ASSERT_TRUE(CloseGearlink(id));
        EXPECT_EQ(0, host.devices[id].running.load()) << "device " << id;
        host.devices[id].closed = true;
    }
    host.dataCostUs = 0;
    StreamDevice device(plan);
    host.closeFromCallback = 9;
    Open(9, device.Port());
    ASSERT_TRUE(WaitUntil(5000, [&] { return host.devices[9].closed.load(); }));
    EXPECT_TRUE(host.closedFromCallback.load());
    Bytes f = Numbered(901, 80, 0);
    EXPECT_FALSE(SendLIM(9, f.data(), 0));
    plat::SleepMs(300);
    for (int32_t id : {1, 2, 3, 4, 5, 6, 9}) {
        EXPECT_EQ(0u, host.devices[id].afterClose.load()) << "device " << id;
    }
}

// The largest frame that SendLIM promises to take goes out whole; one byte
// more is refused.
TEST_F(GearlinkPressure, AFrameOf64MiBIsTakenAndOneByteMoreIsRefused) {
    StreamDevice::Plan plan;
    StreamDevice device(plan);
    Open(1, device.Port());
    Bytes tooLarge = Numbered(901, (64u << 20) + 1, 0);
    EXPECT_FALSE(SendLIM(1, tooLarge.data(), 0));
    tooLarge = Bytes();
    Bytes largest = Numbered(901, 64u << 20, 0);
    ASSERT_TRUE(SendLIM(1, largest.data(), 0));
    ASSERT_TRUE(WaitUntil(30000, [&] { return device.Checked() == 1; })) << device.BytesRead();
    EXPECT_EQ(0u, host.Count(1, GEARLINK_CLOSING)) << host.Codes(1);
}

// A frame that takes a slow reader longer than the 5 s of silence to read
// goes out whole, although the keep-alive waits behind the frame and the
// device sends nothing of its own: while the socket keeps taking its bytes,
// and then while the device still acknowledges what the write left in the
// socket, the device is reading and its link is not silent. Late replies
// are told as such (2005), the link is never reset. At 2 MB/s the write
// itself lasts seconds; at 300 kB/s the keep-alive that follows the frame
// waits seconds behind the megabytes the socket holds.
struct SlowReaderCase {
    const char* name;
    uint64_t readRate;
    uint32_t frameSize;
};

void PrintTo(const SlowReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class GearlinkSlowReader : public GearlinkPressure,
                           public ::testing::WithParamInterface<SlowReaderCase> {};

TEST_P(GearlinkSlowReader, ALongFrameIsNotCutForSilence) {
    const SlowReaderCase& c = GetParam();
    StreamDevice::Plan plan;
    plan.readRate = c.readRate;
    StreamDevice device(plan);
    Open(1, device.Port());
    Bytes large = Numbered(901, c.frameSize, 0);
    const int64_t start = plat::SteadyMs();
    ASSERT_TRUE(SendLIM(1, large.data(), 0));
    large = Bytes();
    WaitUntil(60000, [&] { return device.Checked() == 1 || host.Count(1, GEARLINK_CLOSING) > 0; });
    ASSERT_EQ(1u, device.Checked()) << device.BytesRead() << " " << host.Codes(1);
    EXPECT_GT(plat::SteadyMs() - start, 6000) << "the frame must outlast the silence threshold";
    // The keep-alives queued behind the frame follow it and are answered.
    ASSERT_TRUE(WaitUntil(8000, [&] { return host.Count(1, GEARLINK_KEEPALIVE_ANSWERED) > 0; }))
        << host.Codes(1);
    EXPECT_EQ(0u, device.OutOfOrder());
    ExpectLinkStayedUp(1, /*answered=*/false);
    GearlinkStats s;
    ASSERT_TRUE(GearlinkGetStats(1, &s, sizeof s));
    EXPECT_EQ(1u, s.framesWritten);
    EXPECT_EQ(0u, s.resetsSilence + s.droppedCutFrames);
}

// About 10 s each, what the socket buffers hold aside.
const SlowReaderCase kSlowReaderCases[] = {
    {"LongWrite", 2000000, 20u << 20},
    {"LongTail", 300000, 3u << 20},
};

INSTANTIATE_TEST_SUITE_P(Gearlink, GearlinkSlowReader, ::testing::ValuesIn(kSlowReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What waits for a device goes with it at once when it is closed, however
// much that is.
TEST_F(GearlinkPressure, ClosingADeviceWithALargeBacklogIsPrompt) {
    StreamDevice::Plan plan;
    StreamDevice device(plan);
    device.SetReading(false);
    Open(1, device.Port());
    SendNumbered(1, 40, 800000);
    const int64_t start = plat::SteadyMs();
    ASSERT_TRUE(CloseGearlink(1));
    const int64_t took = plat::SteadyMs() - start;
    std::printf("CloseGearlink with 800000 frames waiting: %lld ms\n",
                static_cast<long long>(took));
    EXPECT_LT(took, 1000);
}

} // namespace
