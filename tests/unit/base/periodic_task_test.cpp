// The periodic task on a test clock: runs exactly when its pauses end, a
// failing run is logged and followed by the failure pause, Schedule and
// Cancel move the next run, and Stop ends a pause at once.
#include "base/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using std::chrono::seconds;
using testsupport::FakeClock;
using testsupport::LogCapture;
using testsupport::WaitFor;

constexpr char kTag[] = "[TEST]";

TEST(PeriodicTask, RunsAtOnceThenAfterEachPauseAndStopsAtOnce) {
    FakeClock clock;
    std::atomic<int> runs{0};
    PeriodicTask task({kTag, "tick failed:"}, seconds(1), clock);
    ASSERT_TRUE(task.Start([&] {
        ++runs;
        return PeriodicTask::Pause(seconds(60));
    }));
    EXPECT_FALSE(task.Start([] { return PeriodicTask::Pause(); }));
    EXPECT_TRUE(task.Started());

    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(clock.AwaitWaiters(1));
        EXPECT_EQ(runs, run);
        clock.Advance(seconds(59));
        EXPECT_EQ(clock.Waiters(), 1);
        EXPECT_EQ(runs, run);
        clock.Advance(seconds(1));
    }
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_TRUE(task.Stop());  // in the middle of a pause, without time passing
    EXPECT_EQ(runs, 4);
    EXPECT_FALSE(task.Stop());
    EXPECT_FALSE(task.Schedule(seconds(1)));
}

// Whatever a run throws is one error line under the task's tag; the next run
// comes after the failure pause, not the last pause the body returned.
TEST(PeriodicTask, AFailedRunIsLoggedAndRetriedAfterTheFailurePause) {
    LogCapture log;
    FakeClock clock;
    std::atomic<int> runs{0};
    PeriodicTask task({kTag, "tick failed:"}, seconds(10), clock);
    task.Start([&]() -> PeriodicTask::Pause {
        const int run = ++runs;
        if (run == 1) {
            throw std::runtime_error("disk gone");
        }
        if (run == 2) {
            throw 42;
        }
        return seconds(60);
    });
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(clock.AwaitWaiters(1));
        EXPECT_EQ(runs, run);
        clock.Advance(seconds(9));
        EXPECT_EQ(runs, run);
        clock.Advance(seconds(1));
    }
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(runs, 3);
    task.Stop();
    EXPECT_EQ(log.Count("[error] [TEST] ["), 2);
    EXPECT_EQ(log.Count("] tick failed: disk gone"), 1);
    EXPECT_EQ(log.Count("] tick failed: unknown exception"), 1);
}

// Started idle, a task runs only when scheduled; a later Schedule replaces
// the due time, Cancel drops it, and a Schedule made during a run stands
// over the pause the run returns.
TEST(PeriodicTask, ScheduleAndCancelMoveTheNextRun) {
    FakeClock clock;
    std::atomic<int> runs{0};
    PeriodicTask task({kTag, "retry failed:"}, std::nullopt, clock);
    ASSERT_FALSE(task.Schedule(seconds(1)));  // not started yet
    task.Start(
        [&]() -> PeriodicTask::Pause {
            if (++runs == 2) {
                task.Schedule(seconds(3));
                return seconds(60);
            }
            return std::nullopt;
        },
        std::nullopt);

    ASSERT_TRUE(task.Schedule(seconds(5)));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    ASSERT_TRUE(task.Schedule(seconds(10)));
    clock.Advance(seconds(5));
    EXPECT_EQ(runs, 0);
    clock.Advance(seconds(5));
    ASSERT_TRUE(WaitFor([&] { return runs == 1 && clock.Waiters() == 0; }));

    task.Schedule(seconds(2));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    task.Cancel();
    ASSERT_TRUE(WaitFor([&] { return clock.Waiters() == 0; }));
    clock.Advance(seconds(2));
    EXPECT_EQ(runs, 1);

    task.Schedule(seconds(1));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(seconds(1));  // run 2 schedules run 3 three seconds on
    ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(seconds(2));
    EXPECT_EQ(runs, 2);
    clock.Advance(seconds(1));
    ASSERT_TRUE(WaitFor([&] { return runs == 3; }));
    EXPECT_TRUE(task.Stop());
}

TEST(PeriodicTask, NeverStartedOrStartedAfterStop) {
    PeriodicTask task({kTag, "never:"}, std::nullopt);
    EXPECT_FALSE(task.Started());
    EXPECT_FALSE(task.Stop());
    EXPECT_FALSE(task.Start([] { return PeriodicTask::Pause(); }));
    EXPECT_FALSE(task.Started());
}

}  // namespace
