#include "jsonrpc/wait_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;

std::shared_ptr<json> Message(int id) {
    return std::make_shared<json>(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", id}});
}

TEST(WaitTable, MessageDeliveredBeforeTheWaitIsTakenAtOnce) {
    WaitTable table;
    ASSERT_TRUE(table.Acquire(5));
    auto message = Message(5);
    EXPECT_TRUE(table.Deliver(5, message));
    // A wait that ignored the filled slot would sit out ten minutes, past
    // the test's own time limit.
    EXPECT_EQ(table.Wait(5, 600000), message);
    EXPECT_EQ(table.FreeCount(), WaitTable::kNodeCount);
    EXPECT_FALSE(table.Deliver(5, Message(5)));
}

TEST(WaitTable, NodesAreHandedOutOnceAndComeBackWhenTheirCallEnds) {
    testsupport::LogCapture log;
    WaitTable table;
    for (int id = 0; id < WaitTable::kNodeCount; ++id) {
        ASSERT_TRUE(table.Acquire(id));
    }
    EXPECT_EQ(table.FreeCount(), 0);
    EXPECT_FALSE(table.Acquire(32));
    EXPECT_TRUE(log.Contains("[warning]  [") && log.Contains("] no free node for id 32"));

    // A retry of a registered id keeps its node.
    EXPECT_TRUE(table.Acquire(3));
    EXPECT_TRUE(log.Contains("id 3 is in the wait queue aleady."));
    EXPECT_EQ(table.FreeCount(), 0);

    // The node of a finished call goes to the next caller; the finished
    // call's late answer must not reach it.
    table.Release(0);
    ASSERT_TRUE(table.Acquire(32));
    EXPECT_FALSE(table.Deliver(0, Message(0)));
    auto answer = Message(32);
    EXPECT_TRUE(table.Deliver(32, answer));
    EXPECT_EQ(table.Wait(32, 0), answer);
    EXPECT_EQ(table.Wait(0, 0), nullptr);
    EXPECT_TRUE(log.Contains("id 0 is not int the wait queue."));

    // A timed-out wait frees its node too.
    EXPECT_EQ(table.Wait(1, 0), nullptr);
    EXPECT_TRUE(log.Contains("timeout to wait message id 1"));
    for (int id = 2; id < WaitTable::kNodeCount; ++id) {
        table.Release(id);
    }
    EXPECT_EQ(table.FreeCount(), WaitTable::kNodeCount);
}

TEST(WaitTableClock, AResponseDeadlineIsExact) {
    using std::chrono::milliseconds;
    testsupport::FakeClock clock;
    WaitTable table(clock);
    ASSERT_TRUE(table.Acquire(4));
    auto wait = std::async(std::launch::async, [&] { return table.Wait(4, 5000); });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(milliseconds(4999));
    EXPECT_EQ(clock.Waiters(), 1);
    clock.Advance(milliseconds(1));
    EXPECT_EQ(wait.get(), nullptr);
    EXPECT_EQ(table.FreeCount(), WaitTable::kNodeCount);
}

}  // namespace
