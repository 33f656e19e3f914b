// The pool's timers: workers that ask for waits from a millisecond to beyond
// one turn of the timer wheel, several at a time on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/IoPool.h"
#include "platform/platform.h"

namespace {

// A worker that asks for the waits of its plan in turn, then for a long
// one, and ends at the first step after `end` was set.
class Planned {
public:
    explicit Planned(std::vector<int> plan) : plan_(std::move(plan)) {}

    PoolEntry entry{&Planned::StepCall, this};
    std::atomic<bool> end{false};

    std::vector<int64_t> StepTimes() {
        std::lock_guard<std::mutex> hold(lock_);
        return at_;
    }
    const std::vector<int>& Plan() const { return plan_; }

private:
    static bool StepCall(void* self, uint32_t, int* waitMs) {
        Planned* p = static_cast<Planned*>(self);
        if (p->end.load()) {
            return false;
        }
        std::lock_guard<std::mutex> hold(p->lock_);
        p->at_.push_back(plat::SteadyMs());
        const size_t step = p->at_.size() - 1;
        *waitMs = step < p->plan_.size() ? p->plan_[step] : 60000;
        return true;
    }

    const std::vector<int> plan_;
    std::mutex lock_;
    std::vector<int64_t> at_;
};

bool WaitSteps(Planned& p, size_t steps, int timeoutMs) {
    const int64_t until = plat::SteadyMs() + timeoutMs;
    while (p.StepTimes().size() < steps && plat::SteadyMs() < until) {
        plat::SleepMs(10);
    }
    return p.StepTimes().size() >= steps;
}

void End(IoPool& pool, Planned& p) {
    p.end = true;
    IoPoolWake(&p.entry);
    pool.WaitDetached(&p.entry);
}

// Generous: the machine may be busy with other tests.
constexpr int64_t kLateMs = 1500;

TEST(IoPool, StepsEachWorkerNoEarlierThanItAskedAndSoonAfter) {
    // 9000 ms lies beyond one turn of the wheel; the plans are rotated so
    // that short and long waits share the wheel.
    const std::vector<int> waits{1, 30, 700, 2500, 9000};
    IoPool pool(1);
    std::vector<std::unique_ptr<Planned>> workers;
    for (size_t k = 0; k < 3; ++k) {
        std::vector<int> plan;
        for (size_t i = 0; i < waits.size(); ++i) {
            plan.push_back(waits[(i + k) % waits.size()]);
        }
        workers.emplace_back(new Planned(plan));
        ASSERT_TRUE(pool.Attach(&workers.back()->entry));
    }
    for (auto& w : workers) {
        ASSERT_TRUE(WaitSteps(*w, waits.size() + 1, 30000));
    }
    for (auto& w : workers) {
        const std::vector<int64_t> at = w->StepTimes();
        for (size_t i = 0; i < w->Plan().size(); ++i) {
            const int64_t gap = at[i + 1] - at[i];
            EXPECT_GE(gap, w->Plan()[i]) << "wait " << i << " of " << w->Plan()[i] << " ms";
            EXPECT_LE(gap, w->Plan()[i] + kLateMs) << "wait " << i << " of " << w->Plan()[i];
        }
        End(pool, *w);
    }
}

TEST(IoPool, AWorkerThatLeavesEarlyTakesOnlyItsOwnTimer) {
    // Three workers whose timers likely share a slot of the wheel; the one
    // in the middle is woken and ends before its time.
    IoPool pool(1);
    std::vector<std::unique_ptr<Planned>> workers;
    for (int k = 0; k < 3; ++k) {
        workers.emplace_back(new Planned({800}));
        ASSERT_TRUE(pool.Attach(&workers.back()->entry));
    }
    for (auto& w : workers) {
        ASSERT_TRUE(WaitSteps(*w, 1, 5000));
    }
    const int64_t woken = plat::SteadyMs();
    End(pool, *workers[1]);
    EXPECT_LT(plat::SteadyMs() - woken, kLateMs) << "a wake ends the wait at once";
    for (int k : {0, 2}) {
        Planned& w = *workers[static_cast<size_t>(k)];
        ASSERT_TRUE(WaitSteps(w, 2, 5000)) << "worker " << k;
        const std::vector<int64_t> at = w.StepTimes();
        EXPECT_GE(at[1] - at[0], 800);
        EXPECT_LE(at[1] - at[0], 800 + kLateMs);
        End(pool, w);
    }
}

} // namespace
