// The batch callback, through the exported interface against fake devices
// on loopback: what it carries, in which order beside the notifications,
// and the rules of the data callback that it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/LimFrame.h"
#include "include/gearlink.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using limtest::FakePeer;
using limtest::MakeFrame;

constexpr char kLoopback[16] = "127.0.0.1";
constexpr uint32_t kDataType = 900;

// A frame whose param0 carries `seq`, so that order and loss show.
Bytes Numbered(uint32_t seq, uint32_t total = 60) {
    Bytes f = MakeFrame(kDataType, total, 0, static_cast<uint8_t>(seq));
    lim::SetWord(f.data(), 4, seq);
    lim::FixCheckWord(f.data());
    return f;
}

Bytes NumberedRun(uint32_t from, uint32_t count) {
    Bytes all;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes f = Numbered(from + i);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// One thing the host saw, in the order it saw it.
struct Event {
    enum Kind { Batch, Data, Status } kind;
    int32_t id;
    uint32_t typeOrCode;
    uint32_t seq;    // param0 of a frame
    uint32_t length; // of a frame; for a batch's first entry, the batch's count
    bool intact;     // the frame's bytes are the ones the device sent
};

// Records every callback into one log, so that batches, single frames and
// notifications can be checked against each other.
class BatchHost {
public:
    static void LIM_CALL OnBatch(const GearlinkFrameRef* frames, uint32_t count, void* user) {
        static_cast<BatchHost*>(user)->Batched(frames, count);
    }
    static void LIM_CALL OnData(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length,
                                void* user) {
        BatchHost* host = static_cast<BatchHost*>(user);
        std::lock_guard<std::mutex> hold(host->lock_);
        host->log_.push_back(
            Event{Event::Data, id, type, lim::GetWord(frame, 4), length, Intact(frame, length)});
        host->changed_.notify_all();
    }
    static void LIM_CALL OnStatus(int32_t id, int32_t code, const char*, int32_t, void* user) {
        BatchHost* host = static_cast<BatchHost*>(user);
        std::lock_guard<std::mutex> hold(host->lock_);
        host->log_.push_back(Event{Event::Status, id, static_cast<uint32_t>(code), 0, 0, true});
        host->changed_.notify_all();
    }

    bool Init() { return GearlinkInit(this, &OnData, &OnStatus); }

    std::vector<Event> Log() const {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    // Frames seen (in batches or one by one) of device `id`.
    size_t Frames(int32_t id) const {
        std::lock_guard<std::mutex> hold(lock_);
        return FramesLocked(id);
    }
    bool WaitFrames(int32_t id, size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [&] { return FramesLocked(id) >= count; });
    }
    bool WaitStatus(int32_t id, int32_t code, int timeoutMs, size_t count = 1) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const Event& e : log_) {
                n += e.kind == Event::Status && e.id == id && e.typeOrCode == uint32_t(code);
            }
            return n >= count;
        });
    }

    // Runs on the dispatcher thread inside every batch call, before it is
    // recorded.
    std::function<void(const GearlinkFrameRef*, uint32_t)> batchHook;

private:
    static bool Intact(const uint8_t* frame, uint32_t length) {
        const Bytes want = Numbered(lim::GetWord(frame, 4), length);
        // The route word is the library's own; the rest is the device's.
        return length == lim::TotalLength(frame) && std::memcmp(want.data(), frame, 8) == 0 &&
               std::memcmp(want.data() + 12, frame + 12, length - 12) == 0;
    }
    size_t FramesLocked(int32_t id) const {
        size_t n = 0;
        for (const Event& e : log_) {
            n += e.kind != Event::Status && e.id == id ? 1 : 0;
        }
        return n;
    }
    void Batched(const GearlinkFrameRef* frames, uint32_t count) {
        if (batchHook) {
            batchHook(frames, count);
        }
        std::lock_guard<std::mutex> hold(lock_);
        for (uint32_t i = 0; i < count; ++i) {
            const GearlinkFrameRef& f = frames[i];
            log_.push_back(Event{Event::Batch, f.deviceId, f.type, lim::GetWord(f.frame, 4),
                                 i == 0 ? count : 0, Intact(f.frame, f.length)});
        }
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> log_;
};

// The frames of one device in the log, in order, and the batch sizes seen.
struct DeviceView {
    std::vector<uint32_t> seqs;
    size_t batchCalls = 0;
    uint32_t largestBatch = 0;
    bool allIntact = true;
};

DeviceView View(const std::vector<Event>& log, int32_t id) {
    DeviceView v;
    for (const Event& e : log) {
        if (e.kind == Event::Batch && e.length > 0) {
            ++v.batchCalls;
            v.largestBatch = e.length > v.largestBatch ? e.length : v.largestBatch;
        }
        if (e.kind != Event::Status && e.id == id) {
            v.seqs.push_back(e.seq);
            v.allIntact = v.allIntact && e.intact && e.typeOrCode == kDataType;
        }
    }
    return v;
}

bool InOrderFrom(const std::vector<uint32_t>& seqs, uint32_t first) {
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i] != first + i) {
            return false;
        }
    }
    return true;
}

Event::Kind LastFrameKind(const std::vector<Event>& log) {
    for (auto e = log.rbegin(); e != log.rend(); ++e) {
        if (e->kind != Event::Status) {
            return e->kind;
        }
    }
    return Event::Status;
}

GearlinkStats StatsOf(int32_t id) {
    GearlinkStats s;
    std::memset(&s, 0, sizeof s);
    EXPECT_TRUE(GearlinkGetStats(id, &s, sizeof s));
    return s;
}

class GearlinkBatch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Init()); }
    void TearDown() override { EXPECT_TRUE(GearlinkDestory()); }

    void OpenConnected(int32_t id, FakePeer& peer) {
        ASSERT_TRUE(OpenGearlink(id, kLoopback, peer.Port()));
        ASSERT_TRUE(host.WaitStatus(id, GEARLINK_CONNECTED, 5000));
        ASSERT_TRUE(peer.WaitAccepted(1, 5000));
    }

    BatchHost host;
};

TEST(GearlinkBatchExport, TheBoundIsCheckedAndTheVersionSaysSo) {
    EXPECT_EQ(GEARLINK_VERSION_BATCH, GetGearlinkVersion());
    EXPECT_EQ(size_t{sizeof(void*) == 8 ? 24 : 16}, sizeof(GearlinkFrameRef));
    EXPECT_FALSE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 4097));
    EXPECT_FALSE(GearlinkSetBatchCallback(nullptr, UINT32_MAX));
    EXPECT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 4096));
    EXPECT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 0));
    EXPECT_TRUE(GearlinkSetBatchCallback(nullptr, 0));
    EXPECT_TRUE(GearlinkDestory());
}

// Frames carried in batches of at most maxFrames, each device's in its
// order and whole, between the 2001 before them and the 2003 after the
// device's last frames; counted once each.
TEST_F(GearlinkBatch, FramesComeInBoundedBatchesInOrderBetweenTheNotifications) {
    constexpr uint32_t kMost = 7;
    constexpr uint32_t kFrames = 2000;
    ASSERT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, kMost));
    FakePeer a, b;
    OpenConnected(1, a);
    OpenConnected(2, b);
    std::thread second([&] { b.Send(NumberedRun(0, kFrames)); });
    ASSERT_TRUE(a.Send(NumberedRun(0, kFrames)));
    second.join();
    // The device closes right behind its last frame: they all still come,
    // and its 2003 after them.
    a.CloseConnection();
    ASSERT_TRUE(host.WaitFrames(1, kFrames, 20000));
    ASSERT_TRUE(host.WaitFrames(2, kFrames, 20000));
    ASSERT_TRUE(host.WaitStatus(1, GEARLINK_CLOSING, 10000));

    const std::vector<Event> log = host.Log();
    for (int32_t id : {1, 2}) {
        const DeviceView v = View(log, id);
        EXPECT_EQ(kFrames, v.seqs.size()) << "device " << id;
        EXPECT_TRUE(InOrderFrom(v.seqs, 0)) << "device " << id;
        EXPECT_TRUE(v.allIntact) << "device " << id;
        EXPECT_GT(v.batchCalls, 0u);
        EXPECT_LE(v.largestBatch, kMost);
        const GearlinkStats s = StatsOf(id);
        EXPECT_EQ(kFrames, s.framesDelivered) << "device " << id;
        EXPECT_EQ(uint64_t{kFrames} * 60, s.bytesDelivered) << "device " << id;
        EXPECT_EQ(0u, s.waitingToHostFrames) << "device " << id;
    }
    // Nothing of a device passes its notifications: the 2001 before its
    // first frame, the 2003 after its last.
    size_t frames1 = 0;
    bool connected1 = false;
    for (const Event& e : log) {
        if (e.id != 1) {
            continue;
        }
        if (e.kind == Event::Status && e.typeOrCode == GEARLINK_CONNECTED) {
            connected1 = true;
        } else if (e.kind == Event::Status && e.typeOrCode == GEARLINK_CLOSING) {
            EXPECT_EQ(kFrames, frames1) << "2003 before the device's last frames";
        } else if (e.kind == Event::Batch) {
            EXPECT_TRUE(connected1) << "a frame before the 2001";
            ++frames1;
        }
    }
    EXPECT_TRUE(connected1);
    EXPECT_TRUE(View(log, 1).seqs.size() == kFrames);
    EXPECT_EQ(0u, std::count_if(log.begin(), log.end(),
                                [](const Event& e) { return e.kind == Event::Data; }));
}

// Large frames: a batch holds what its frames cost in memory within a bound
// of its own (about 1 MiB), whatever maxFrames allows, since what a batch
// holds has left the device's queue and its bounds.
TEST_F(GearlinkBatch, ABatchOfLargeFramesStaysWithinItsBytes) {
    constexpr uint32_t kLarge = 40 * 1000;
    constexpr uint32_t kCount = 200;
    ASSERT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 4096));
    std::atomic<uint64_t> largestBatchBytes{0};
    std::atomic<bool> paused{false};
    host.batchHook = [&](const GearlinkFrameRef* frames, uint32_t count) {
        // The first call holds the host up, so that the frames behind it
        // pile up (up to the device's queue, 8 MiB) for the next batch.
        if (!paused.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < count; ++i) {
            bytes += frames[i].length;
        }
        if (bytes > largestBatchBytes) {
            largestBatchBytes = bytes;
        }
    };
    FakePeer peer;
    OpenConnected(4, peer);
    Bytes all;
    for (uint32_t i = 0; i < kCount; ++i) {
        const Bytes f = Numbered(i, kLarge);
        all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.Send(all));
    ASSERT_TRUE(host.WaitFrames(4, kCount, 20000));
    const DeviceView v = View(host.Log(), 4);
    EXPECT_TRUE(InOrderFrom(v.seqs, 0));
    EXPECT_TRUE(v.allIntact);
    EXPECT_LE(largestBatchBytes.load(), uint64_t{1024 * 1024});
    EXPECT_GT(largestBatchBytes.load(), uint64_t{kLarge});
    EXPECT_TRUE(CloseGearlink(4));
}

// Set before GearlinkInit, it holds across it; null gives the frames back
// to the data callback without losing or reordering one; GearlinkDestory
// ends it.
TEST(GearlinkBatchSwitch, HoldsAcrossInitSwitchesBackWithNullAndEndsWithDestroy) {
    BatchHost host;
    ASSERT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 0));
    ASSERT_TRUE(host.Init());
    FakePeer peer;
    ASSERT_TRUE(OpenGearlink(3, kLoopback, peer.Port()));
    ASSERT_TRUE(host.WaitStatus(3, GEARLINK_CONNECTED, 5000));
    ASSERT_TRUE(peer.WaitAccepted(1, 5000));

    // Switched from inside the batch that carries frame 150: from the next
    // frame on the data callback has them.
    std::atomic<bool> switched{false};
    host.batchHook = [&](const GearlinkFrameRef* frames, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (lim::GetWord(frames[i].frame, 4) == 150 && !switched.exchange(true)) {
                EXPECT_TRUE(GearlinkSetBatchCallback(nullptr, 0));
            }
        }
    };
    ASSERT_TRUE(peer.Send(NumberedRun(0, 600)));
    ASSERT_TRUE(host.WaitFrames(3, 600, 10000));
    const std::vector<Event> log = host.Log();
    const DeviceView v = View(log, 3);
    EXPECT_TRUE(InOrderFrom(v.seqs, 0));
    EXPECT_TRUE(v.allIntact);
    EXPECT_TRUE(switched);
    size_t batched = 0, single = 0;
    for (const Event& e : log) {
        if (e.id == 3 && e.kind == Event::Batch) {
            EXPECT_EQ(0u, single) << "a batch after the switch to the data callback";
            ++batched;
        } else if (e.id == 3 && e.kind == Event::Data) {
            ++single;
        }
    }
    EXPECT_GT(batched, 150u);
    EXPECT_GT(single, 0u);
    EXPECT_EQ(600u, StatsOf(3).framesDelivered);

    // Back on: a GearlinkInit keeps it, a GearlinkDestory ends it. Each
    // time a fresh initialisation, a fresh device and ten frames.
    host.batchHook = nullptr;
    ASSERT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 0));
    const struct {
        bool destroyFirst;
        Event::Kind kind;
    } phases[] = {{false, Event::Batch}, {true, Event::Data}};
    size_t frames = 600;
    size_t connects = 1;
    for (const auto& phase : phases) {
        if (phase.destroyFirst) {
            ASSERT_TRUE(GearlinkDestory());
        }
        ASSERT_TRUE(host.Init());
        FakePeer device;
        ASSERT_TRUE(OpenGearlink(3, kLoopback, device.Port()));
        ASSERT_TRUE(host.WaitStatus(3, GEARLINK_CONNECTED, 5000, ++connects));
        ASSERT_TRUE(device.WaitAccepted(1, 5000));
        ASSERT_TRUE(device.Send(NumberedRun(1000 * uint32_t(connects), 10)));
        frames += 10;
        ASSERT_TRUE(host.WaitFrames(3, frames, 10000));
        EXPECT_EQ(phase.kind, LastFrameKind(host.Log())) << "phase " << connects;
        // The device goes before its peer does.
        ASSERT_TRUE(CloseGearlink(3));
    }
    EXPECT_TRUE(GearlinkDestory());
}

// Once CloseGearlink has returned on a host thread, no batch begins that
// carries the device's frames, while another device's go on; closed from
// inside a batch, none of its frames follows.
TEST_F(GearlinkBatch, NoBatchCarriesADeviceItsCloseHasEnded) {
    ASSERT_TRUE(GearlinkSetBatchCallback(&BatchHost::OnBatch, 64));
    FakePeer a, b, c;
    OpenConnected(1, a);
    OpenConnected(2, b);
    OpenConnected(3, c);
    std::atomic<bool> closeReturned{false};
    std::atomic<int> lateBatches{0};
    std::atomic<bool> closeFromInside{false};
    std::atomic<int> afterInsideClose{0};
    host.batchHook = [&](const GearlinkFrameRef* frames, uint32_t count) {
        const bool closedOne = closeReturned.load();
        const bool closedThree = closeFromInside.load();
        for (uint32_t i = 0; i < count; ++i) {
            if (closedOne && frames[i].deviceId == 1) {
                ++lateBatches;
            }
            if (closedThree && frames[i].deviceId == 3) {
                ++afterInsideClose;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (frames[i].deviceId == 3 && lim::GetWord(frames[i].frame, 4) == 300 &&
                !closeFromInside.load()) {
                EXPECT_TRUE(CloseGearlink(3));
                closeFromInside = true;
            }
        }
        // Slow, so that a close meets a batch under way.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    std::atomic<bool> flooding{true};
    // Bounded: a few thousand frames a device, a few seconds at most.
    auto flood = [&](FakePeer& peer) {
        for (uint32_t round = 0; round < 40 && flooding; ++round) {
            if (!peer.Send(NumberedRun(round * 100, 100))) {
                break;
            }
        }
    };
    std::thread fa(flood, std::ref(a)), fb(flood, std::ref(b)), fc(flood, std::ref(c));
    ASSERT_TRUE(host.WaitFrames(1, 500, 10000));
    ASSERT_TRUE(host.WaitFrames(3, 301, 10000));
    EXPECT_TRUE(CloseGearlink(1));
    closeReturned = true;
    const size_t twoBefore = host.Frames(2);
    EXPECT_TRUE(host.WaitFrames(2, twoBefore + 100, 10000)) << "device 2 stopped with 1";
    flooding = false;
    fa.join();
    fb.join();
    fc.join();
    // The hook's state lives on this stack: no batch may begin after this.
    EXPECT_TRUE(CloseGearlink(2));
    EXPECT_EQ(0, lateBatches.load());
    EXPECT_TRUE(closeFromInside);
    EXPECT_EQ(0, afterInsideClose.load());
    EXPECT_FALSE(CloseGearlink(3));
}

} // namespace
