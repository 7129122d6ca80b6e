// The endpoint's waits on the clock seam: the response deadline of a
// synchronous call and the 20 one-second waits for a free node, driven by a
// test clock instead of real time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "broker_endpoint.h"
#include "jsonrpc/wait_table.h"
#include "support/fake_clock.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FakeClock;

TEST(WaitTableClock, AResponseDeadlineIsExact) {
    FakeClock clock;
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

class NodeWait : public BrokerEndpoint {};

TEST_F(NodeWait, ACallGivesUpAfterTwentyOneSecondWaitsForANode) {
    FakeClock clock;
    auto rpc = std::make_unique<JsonRPC>("clocked", link_, clock);
    ASSERT_TRUE(rpc->AssociationMQTTChannel(MQTTChannel("clocked/in"), MQTTChannel("clocked/out")));
    auto call = [&rpc] {
        return std::async(std::launch::async, [&rpc] {
            json request = {{"method", "peer.get"}};
            return rpc->SyncRequest(request, 600000, 0);
        });
    };
    std::vector<std::future<JsonPtr>> holders;
    for (int i = 0; i < WaitTable::kNodeCount; ++i) {
        holders.push_back(call());
    }
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount));
    EXPECT_EQ(rpc->FreeWaitNodes(), 0);

    auto extra = call();
    // Whatever fails below, time runs on until every call has returned, so
    // the futures' destructors never wait for ever.
    struct Release {
        FakeClock& clock;
        std::vector<std::future<JsonPtr>>& calls;
        std::future<JsonPtr>& extra;
        ~Release() {
            auto pending = [this] {
                for (auto& c : calls) {
                    if (c.valid() && c.wait_for(seconds(0)) != std::future_status::ready) {
                        return true;
                    }
                }
                return extra.valid() && extra.wait_for(seconds(0)) != std::future_status::ready;
            };
            for (int i = 0; i < 1000 && pending(); ++i) {
                clock.Advance(std::chrono::hours(1));
            }
        }
    } release{clock, holders, extra};
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount + 1));
    // Each step waits until the call sleeps again, so each second counts.
    for (int second = 1; second < 20; ++second) {
        ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount + 1));
        clock.Advance(seconds(1));
        EXPECT_EQ(extra.wait_for(seconds(0)), std::future_status::timeout) << second;
    }
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount + 1));
    clock.Advance(seconds(1));
    EXPECT_EQ(extra.get(), nullptr);
    EXPECT_EQ(clock.Sleeps(), 20);
    EXPECT_EQ(log_.Count("waiting sync node free"), 20);

    // The holders time out twice (two attempts each) and free every node.
    clock.Advance(seconds(600));
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount));
    clock.Advance(seconds(600));
    for (auto& h : holders) {
        EXPECT_EQ(h.get(), nullptr);
    }
    EXPECT_EQ(rpc->FreeWaitNodes(), WaitTable::kNodeCount);
}

}  // namespace
