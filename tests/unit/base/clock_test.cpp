// The test clock itself: deadlines fire exactly when Advance reaches them,
// and a waited-for condition ends a wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"

namespace {

using std::chrono::seconds;
using testsupport::FakeClock;

// Each wait runs on its own thread while the test thread moves the clock. Starting outcome at -1
// keeps "still waiting" distinct from timed out (0) and condition met (1).
TEST(FakeClock, WaitsEndExactlyAtTheirDeadline) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;  // guarded by mutex
    std::atomic<int> outcome{-1};

    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        outcome = clock.WaitFor(cv, lock, seconds(60), [&] { return flag; }) ? 1 : 0;
    });
    // The waiter must be registered before time moves. An Advance made earlier would not count
    // towards its 60 seconds, and 59 + 1 would fall short of the deadline.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(seconds(59));
    EXPECT_EQ(clock.Waiters(), 1);
    EXPECT_EQ(outcome, -1);
    clock.Advance(seconds(1));
    waiter.join();
    EXPECT_EQ(outcome, 0);  // timed out

    // The condition ends a wait without any time passing.
    std::thread second([&] {
        std::unique_lock<std::mutex> lock(mutex);
        outcome = clock.WaitFor(cv, lock, seconds(60), [&] { return flag; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    {
        // Changing the flag under the waiter's mutex keeps the notification from slipping in
        // between its check of the flag and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
    }
    cv.notify_all();
    second.join();
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClock, SleepsAndWallTime) {
    FakeClock clock;
    const auto wall = clock.WallSeconds();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.SleepFor(seconds(1));
        woke = true;
    });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(woke);
    clock.Advance(std::chrono::milliseconds(1));
    sleeper.join();
    EXPECT_EQ(clock.WallSeconds(), wall + 1);

    // From here SleepFor moves the clock itself, so the test thread can call it with nobody else
    // advancing: 1 + 20 gives wall + 21.
    clock.SetSleepsAdvance(true);
    clock.SleepFor(seconds(20));
    EXPECT_EQ(clock.WallSeconds(), wall + 21);
    EXPECT_EQ(clock.Sleeps(), 2);
}

}  // namespace
