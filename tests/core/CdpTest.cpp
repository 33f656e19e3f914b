#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/CDP.h"
#include "core/LimFrame.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A worker that records what it was given. Its destructor stops it first, as
// every most-derived worker must.
class RecordingWorker : public CDP {
public:
    explicit RecordingWorker(int32_t period, bool keepFrames = false)
        : CDP(7, nullptr, period), keepFrames_(keepFrames) {}
    ~RecordingWorker() override {
        Stop();
        for (uint8_t* f : kept_) {
            lim::DeleteFrame(f);
        }
    }

    bool OnThreadStart() override {
        ++threadStarts;
        return true;
    }
    void Step() override {
        ++steps;
        CDP::Step();
        lastTick.store(Tick());
    }
    bool HandleMessage(uint8_t* frame) override {
        std::lock_guard<std::mutex> hold(lock);
        handled.push_back(lim::Route(frame));
        if (keepFrames_) {
            kept_.push_back(frame);
            return false;
        }
        return true;
    }

    void PushSerial(uint32_t serial) {
        uint8_t* f = nullptr;
        ASSERT_TRUE(lim::NewHeaderFrame(&f, serial, 1000));
        Inbox().Push(f);
    }

    std::atomic<int> threadStarts{0};
    std::atomic<int> steps{0};
    std::atomic<uint32_t> lastTick{0};
    std::mutex lock;
    std::vector<uint32_t> handled;

private:
    bool keepFrames_;
    std::vector<uint8_t*> kept_;
};

TEST(Cdp, StartTwiceRunsOneThreadAndStopOnStoppedReturnsAtOnce) {
    RecordingWorker w(20);
    auto t0 = Clock::now();
    EXPECT_TRUE(w.Stop());
    EXPECT_LT(SecondsSince(t0), 0.1);
    EXPECT_EQ(0u, w.Tick());
    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(w.Start());
    plat::SleepMs(200);
    EXPECT_EQ(1, w.threadStarts.load());
    t0 = Clock::now();
    EXPECT_TRUE(w.Stop());
    // The stop wakes the worker instead of waiting out its sleeps.
    EXPECT_LT(SecondsSince(t0), 0.5);
    EXPECT_FALSE(w.IsRunning());
}

TEST(Cdp, APushWakesTheWorkerLongBeforeItsPeriodIsOver) {
    // A period far longer than the test: only the wake-up can explain a
    // prompt hand-over.
    RecordingWorker w(30000);
    ASSERT_TRUE(w.Start());
    plat::SleepMs(100);
    for (uint32_t serial = 1; serial <= 3; ++serial) {
        auto t0 = Clock::now();
        w.PushSerial(serial);
        bool handled = false;
        for (int i = 0; i < 2000 && !handled; ++i) {
            {
                std::lock_guard<std::mutex> hold(w.lock);
                handled = w.handled.size() == serial;
            }
            if (!handled) {
                plat::SleepMs(1);
            }
        }
        EXPECT_TRUE(handled) << serial;
        EXPECT_LT(SecondsSince(t0), 1.0) << serial;
    }
    auto t0 = Clock::now();
    EXPECT_TRUE(w.Stop());
    EXPECT_LT(SecondsSince(t0), 1.0);
}

// Pushes a follower for every frame it handles, as a producer that never
// stops would.
class EchoingWorker : public RecordingWorker {
public:
    EchoingWorker() : RecordingWorker(20) {}
    bool HandleMessage(uint8_t* frame) override {
        RecordingWorker::HandleMessage(frame);
        if (lim::Route(frame) < 100) {
            PushSerial(lim::Route(frame) + 100);
        }
        return true;
    }
};

TEST(Cdp, OneStepHandlesOnlyWhatWasThereWhenItsPassBegan) {
    EchoingWorker w;
    for (uint32_t serial = 1; serial <= 3; ++serial) {
        w.PushSerial(serial);
    }
    w.Step();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), w.handled);
    }
    EXPECT_EQ(3u, w.Inbox().Count());
    w.Step();
    std::lock_guard<std::mutex> hold(w.lock);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 101, 102, 103}), w.handled);
}

TEST(Cdp, StopDrainsTheInboxFirst) {
    RecordingWorker w(20);
    ASSERT_TRUE(w.Start());
    for (uint32_t i = 0; i < 50; ++i) {
        w.PushSerial(i);
    }
    w.Stop();
    std::lock_guard<std::mutex> hold(w.lock);
    ASSERT_EQ(50u, w.handled.size());
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(i, w.handled[i]);
    }
}

// A handler that keeps its frames owns them: the worker must not delete them
// (ASan reports a double free otherwise, when the test deletes them).
TEST(Cdp, HandlerThatReturnsFalseKeepsTheFrame) {
    RecordingWorker w(20, /*keepFrames=*/true);
    ASSERT_TRUE(w.Start());
    w.PushSerial(1);
    w.PushSerial(2);
    w.Stop();
    std::lock_guard<std::mutex> hold(w.lock);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), w.handled);
}

TEST(Cdp, TickCountsWallSecondsAndSurvivesRestart) {
    RecordingWorker w(20);
    ASSERT_TRUE(w.Start());
    auto t0 = Clock::now();
    while (w.steps.load() < 1 && SecondsSince(t0) < 2) {
        plat::SleepMs(5);
    }
    plat::SleepMs(50);
    EXPECT_GE(w.lastTick.load(), 1u);
    EXPECT_LE(w.lastTick.load(), 2u);
    plat::SleepMs(3000);
    uint32_t afterThree = w.lastTick.load();
    EXPECT_GE(afterThree, 3u);
    EXPECT_LE(afterThree, 5u);
    w.Stop();
    uint32_t atStop = w.Tick();
    ASSERT_TRUE(w.Start());
    plat::SleepMs(100);
    EXPECT_GE(w.lastTick.load(), atStop);
    // The first step after the restart counts the second that passed while
    // stopped; another may pass during the sleep.
    EXPECT_LE(w.lastTick.load(), atStop + 2);
}

TEST(Cdp, StoppedWorkerDestroyedWithFramesDeletesThemUnhandled) {
    auto* w = new RecordingWorker(20);
    w->PushSerial(1);
    w->PushSerial(2);
    delete w; // never started: the frames are freed with the inbox
}

// The fixed-rate schedule, driven through a clock that the test can shift.
std::atomic<int64_t> g_clockShiftMs{0};

plat::WallTime ShiftedClock() {
    plat::WallTime t = plat::Now();
    int64_t ms = t.seconds * 1000 + t.milliseconds + g_clockShiftMs.load();
    return plat::WallTime{ms / 1000, static_cast<uint16_t>(ms % 1000)};
}

// About ten steps a second. A late wake-up is made good by the schedule, so
// only a starved process strays far from thirty steps in three seconds.
void ExpectHundredMillisecondPace(RecordingWorker& w) {
    int before = w.steps.load();
    plat::SleepMs(3000);
    int steps = w.steps.load() - before;
    EXPECT_GE(steps, 20);
    EXPECT_LE(steps, 40);
}

TEST(Cdp, FixedRateCatchesUpThenKeepsHundredMilliseconds) {
    g_clockShiftMs = 0;
    RecordingWorker w(0);
    w.SetClock(&ShiftedClock);
    g_clockShiftMs = 5000; // as if started five seconds after construction
    auto t0 = Clock::now();
    ASSERT_TRUE(w.Start());
    // Fifty cycles are owed: they run back to back, far faster than the five
    // seconds they would take at the normal pace.
    while (w.steps.load() < 50 && SecondsSince(t0) < 5) {
        plat::SleepMs(5);
    }
    EXPECT_GE(w.steps.load(), 50);
    EXPECT_LT(SecondsSince(t0), 2.5);
    ExpectHundredMillisecondPace(w);
}

TEST(Cdp, FixedRateRecoversWhenTheClockStepsBack) {
    g_clockShiftMs = 0;
    RecordingWorker w(0);
    w.SetClock(&ShiftedClock);
    ASSERT_TRUE(w.Start());
    plat::SleepMs(300);
    g_clockShiftMs = -60000;
    plat::SleepMs(300);
    // Left alone the schedule would lie a minute ahead for good and the
    // worker would never pause again.
    ExpectHundredMillisecondPace(w);
}

// A worker class that forgets to stop itself in its destructor is a bug that
// must show at once, not as a rare race on a half-destroyed object.
class ForgetfulWorker : public CDP {
public:
    ForgetfulWorker() : CDP(0, nullptr, 20) {}
};

// A library never ends its host, not even for its own mistake: the message
// shows the missed stop, and the worker is stopped before its base goes.
TEST(Cdp, DestroyingARunningWorkerSaysSoAndStopsIt) {
#if defined(__SANITIZE_THREAD__)
    // The mistake this catches is itself a race on the object's vtable, which
    // ThreadSanitizer reports before the check can speak.
    GTEST_SKIP() << "the race under test is reported by ThreadSanitizer itself";
#endif
    auto* w = new ForgetfulWorker();
    ASSERT_TRUE(w->Start());
    plat::SleepMs(50);
    ::testing::internal::CaptureStderr();
    delete w;
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(
                                     "worker destroyed while its thread runs"));
}

TEST(Cdp, ThreadEntryWithoutWorkerReturns) {
    CDP::ThreadEntry(nullptr);
}

TEST(Cdp, TheTickCountsSecondsThatPassedButNotAClockSetForward) {
    g_clockShiftMs = 0;
    RecordingWorker w(20);
    w.SetClock(&ShiftedClock);
    w.Step();
    EXPECT_EQ(1u, w.Tick());
    // An hour forward, then back: each change counts one, not the hour.
    g_clockShiftMs = 3600000;
    w.Step();
    EXPECT_EQ(2u, w.Tick());
    g_clockShiftMs = 0;
    w.Step();
    EXPECT_EQ(3u, w.Tick());
    // Seconds that really passed between two steps all count, as they would
    // have with a step in each of them.
    plat::SleepMs(2100);
    w.Step();
    EXPECT_GE(w.Tick(), 5u);
    EXPECT_LE(w.Tick(), 6u);
}

TEST(Cdp, AClockSetBackDuringALongWaitLosesNoSecond) {
    g_clockShiftMs = 0;
    RecordingWorker w(20);
    w.SetClock(&ShiftedClock);
    w.Step();
    const uint32_t before = w.Tick();
    // Two seconds pass while the clock goes three back: the steady clock
    // still counts both.
    g_clockShiftMs = -3000;
    plat::SleepMs(2100);
    w.Step();
    EXPECT_GE(w.Tick() - before, 2u);
    EXPECT_LE(w.Tick() - before, 3u);
    g_clockShiftMs = 0;
}

} // namespace
