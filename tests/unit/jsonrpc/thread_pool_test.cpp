#include "jsonrpc/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/wait_for.h"

namespace {

// Blocks tasks until the test opens it.
class Gate {
public:
    void Open() { promise_.set_value(); }
    void Pass() const { future_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_{promise_.get_future().share()};
};

TEST(ThreadPool, ThirdTaskStartsOnlyWhenABlockedWorkerReturns) {
    ThreadPool pool(2);
    Gate first_gate;
    Gate second_gate;
    std::promise<void> first_started;
    std::promise<void> second_started;
    std::atomic<bool> second_done{false};

    auto first = pool.Post([&] {
        first_started.set_value();
        first_gate.Pass();
    });
    auto second = pool.Post([&] {
        second_started.set_value();
        second_gate.Pass();
        second_done = true;
    });
    auto third = pool.Post([](int a, const std::string& b) { return b + std::to_string(a); }, 7,
                           std::string("x"));
    first_started.get_future().wait();
    second_started.get_future().wait();
    // Both workers are held: the third task cannot have started.
    EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    first_gate.Open();
    EXPECT_EQ(third.get(), "x7");
    EXPECT_FALSE(second_done);  // it ran on the worker the first task freed
    second_gate.Open();
    second.get();
    first.get();
}

// Idle workers are woken one per task, never more than are asleep: each time
// the pool has fallen idle both must wake for two tasks that wait for each
// other, and tasks from many threads at once must all run (a lost wake-up
// hangs here).
TEST(ThreadPool, WorkersWokenFromIdleServeEveryTask) {
    ThreadPool pool(2);
    for (int round = 0; round < 300; ++round) {
        Gate both;
        std::atomic<int> in{0};
        auto meet = [&] {
            if (++in == 2) {
                both.Open();
            }
            both.Pass();
        };
        auto a = pool.Post(meet);
        auto b = pool.Post(meet);
        a.get();
        b.get();
    }

    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                pool.Enqueue([&] { ++ran; });
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return ran.load() == 8000; }));
}

TEST(ThreadPool, DestructionRunsEveryQueuedTaskInOrderAndRefusesNewOnes) {
    auto pool = std::make_unique<ThreadPool>(1);
    std::mutex mutex;
    std::vector<int> order;  // guarded by mutex
    std::promise<void> blocker_running;
    std::string refusal;

    // Holds the only worker until the destructor has set the stop flag,
    // which it notices when its own Post is refused.
    ThreadPool* raw = pool.get();
    pool->Post([&, raw] {
        blocker_running.set_value();
        testsupport::WaitFor([&] {
            try {
                raw->Post([] {});
                return false;
            } catch (const std::runtime_error& e) {
                refusal = e.what();
                return true;
            }
        });
    });
    blocker_running.get_future().wait();
    for (int i = 0; i < 20; ++i) {
        pool->Post([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    }
    pool.reset();

    EXPECT_EQ(refusal, "enqueue on stopped ThreadPool");
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
}

TEST(ThreadPool, ThrowingTaskLeavesItsWorkerRunning) {
    ThreadPool pool(1);
    auto failing = pool.Post([]() -> int { throw std::logic_error("boom"); });
    auto next = pool.Post([] { return 42; });
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        std::logic_error);
    EXPECT_EQ(next.get(), 42);
}

TEST(ThreadPool, TaskPostingToItsOwnPoolRunsAfterTasksAlreadyQueued) {
    ThreadPool pool(1);
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;  // guarded by mutex
    auto record = [&](const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
    };
    std::promise<std::future<void>> inner;

    pool.Post([&] {
        gate.Pass();
        record("outer");
        inner.set_value(pool.Post([&] { record("inner"); }));
    });
    pool.Post([&] { record("queued"); });
    gate.Open();
    inner.get_future().get().get();

    EXPECT_EQ(order, (std::vector<std::string>{"outer", "queued", "inner"}));
}

// The watchdog's probe: a no-op behind the queued tasks. While every worker is
// held it fails at its deadline, however often it is asked, and the first
// freed worker lets it through.
TEST(ThreadPool, ProbeFailsWhileEveryWorkerIsHeldAndPassesOnceOneIsFree) {
    ThreadPool pool(2);
    Gate gate;
    std::promise<void> first_started;
    std::promise<void> second_started;
    auto first = pool.Post([&] {
        first_started.set_value();
        gate.Pass();
    });
    auto second = pool.Post([&] {
        second_started.set_value();
        gate.Pass();
    });
    first_started.get_future().wait();
    second_started.get_future().wait();

    testsupport::FakeClock clock;
    for (int probe = 0; probe < 3; ++probe) {
        EXPECT_FALSE(pool.Probe(clock.SteadyNow(), clock)) << probe;
    }
    gate.Open();
    EXPECT_TRUE(pool.Probe(SystemClock().SteadyNow() + std::chrono::minutes(1), SystemClock()));
    first.get();
    second.get();
}

// A probe waits behind what was queued before it, not only for a free worker.
TEST(ThreadPool, ProbeWaitsForTheTasksQueuedBeforeIt) {
    ThreadPool pool(1);
    Gate gate;
    std::promise<void> started;
    auto holder = pool.Post([&] {
        started.set_value();
        gate.Pass();
    });
    started.get_future().wait();
    std::atomic<bool> queued_ran{false};
    auto queued = pool.Post([&] { queued_ran = true; });

    testsupport::FakeClock clock;
    EXPECT_FALSE(pool.Probe(clock.SteadyNow(), clock));
    gate.Open();
    EXPECT_TRUE(pool.Probe(SystemClock().SteadyNow() + std::chrono::minutes(1), SystemClock()));
    EXPECT_TRUE(queued_ran);
    holder.get();
    queued.get();
}

}  // namespace
