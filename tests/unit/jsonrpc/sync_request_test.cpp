// Synchronous calls: the test's MQTT peer plays the called service, reading
// the requests the endpoint publishes and answering on its receive topic; the
// waits for a node run on a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_endpoint.h"
#include "jsonrpc/wait_table.h"
#include "support/fake_clock.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;
using testsupport::FakeClock;

std::int64_t IdOf(const std::string& payload) {
    return json::parse(payload).at("id").get<std::int64_t>();
}

std::string Response(std::int64_t id, const std::string& member = "result") {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {member, {{"for", id}}}}.dump();
}

class SyncRequest : public BrokerEndpoint {
protected:
    void SetUp() override {
        BrokerEndpoint::SetUp();
        ASSERT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);
    }

    std::future<JsonPtr> Call(json request, int timeout_ms, int retries) {
        return std::async(std::launch::async, [this, request, timeout_ms, retries]() mutable {
            return rpc_->SyncRequest(request, timeout_ms, retries);
        });
    }
};

TEST_F(SyncRequest, IdsCountFromZeroAndTheAnswerOrErrorIsReturned) {
    auto first = Call({{"method", "peer.get"}, {"params", {{"k", 1}}}}, 5000, 1);
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 1));
    EXPECT_EQ(peer_->Payloads(kSendTopic)[0],
              R"({"id":0,"jsonrpc":"2.0","method":"peer.get","params":{"k":1}})");
    peer_->Publish(kReceiveTopic, Response(0));
    JsonPtr answer = first.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::parse(Response(0)));

    auto second = Call({{"method", "peer.get"}}, 5000, 1);
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 2));
    EXPECT_EQ(IdOf(peer_->Payloads(kSendTopic)[1]), 1);
    peer_->Publish(kReceiveTopic, Response(1, "error"));
    answer = second.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::parse(Response(1, "error")));

    // A request without an id of its own draws from the same counter.
    json plain = {{"method", "peer.set"}};
    EXPECT_EQ(rpc_->SendRequest(plain, -1), kRpcOk);
    EXPECT_EQ(plain.at("id"), 2);
    EXPECT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);
}

TEST_F(SyncRequest, UnansweredCallSendsTheSameIdThreeTimesThenGivesUp) {
    // A timeout of 0 is raised to the 100 ms floor.
    json request = {{"method", "peer.get"}};
    EXPECT_EQ(rpc_->SyncRequest(request, 0, 1), nullptr);

    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 3));
    const auto sent = peer_->Payloads(kSendTopic);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& payload : sent) {
        EXPECT_EQ(IdOf(payload), 0);
    }
    EXPECT_EQ(log_.Count("timeout to wait message id 0"), 3);
    EXPECT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);

    // The answer that comes too late finds nobody.
    peer_->Publish(kReceiveTopic, Response(0));
    EXPECT_TRUE(log_.WaitFor("No handler for resp"));
}

TEST_F(SyncRequest, AnswerToTheFirstAttemptEndsTheSecond) {
    auto call = Call({{"method", "peer.get"}}, 1000, 1);
    // Answer only once the retry is out: the answer is for the same id.
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 2));
    peer_->Publish(kReceiveTopic, Response(0));
    JsonPtr answer = call.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("id"), 0);
    for (const auto& payload : peer_->Payloads(kSendTopic)) {
        EXPECT_EQ(IdOf(payload), 0);
    }
    EXPECT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);
}

TEST_F(SyncRequest, InvalidUtf8ThrowsToTheCallerAndFreesTheNode) {
    json request = {{"method", "peer.get"}, {"params", {{"name", "\xc3"}}}};
    EXPECT_THROW(rpc_->SyncRequest(request, 5000, 1), json::exception);
    EXPECT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);

    // Nothing went out before the next message.
    json next = {{"method", "next"}};
    ASSERT_EQ(rpc_->SendRequest(next, 99), kRpcOk);
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 1));
    EXPECT_EQ(peer_->Payloads(kSendTopic),
              std::vector<std::string>{R"({"id":99,"jsonrpc":"2.0","method":"next"})"});
}

TEST_F(SyncRequest, LinkDownMakesEveryAttemptAtOnceAndFreesTheNode) {
    testsupport::MosquittoBroker absent;  // never started
    auto link =
        std::make_shared<ExLinkMQTT>("down", absent.address(), "sm-down", "", "", "", "", "");
    JsonRPC offline("offline", link);
    // Binding is deferred until a connection exists.
    ASSERT_TRUE(offline.AssociationMQTTChannel(MQTTChannel("down/in"), MQTTChannel("down/out")));

    json request = {{"method", "peer.get"}};
    // Long timeout: a call that waited instead of moving on would show a
    // "timeout to wait" line.
    EXPECT_EQ(offline.SyncRequest(request, 30000, 1), nullptr);
    EXPECT_EQ(log_.Count("down: no connection!"), 3);
    EXPECT_EQ(log_.Count("timeout to wait message"), 0);
    EXPECT_EQ(offline.FreeWaitNodes(), WaitTable::kNodeCount);
}

// A call that finds every node taken waits for one in one-second steps on
// the endpoint's clock: it goes ahead as soon as a node frees and gives up
// after the twentieth step. Calls nobody answers free their nodes at their
// deadline.
TEST_F(SyncRequest, ThirtyThirdCallWaitsForANodeInOneSecondSteps) {
    constexpr char kIn[] = "clocked/in";
    constexpr char kOut[] = "clocked/out";
    FakeClock clock;
    JsonRPC rpc("clocked", link_, clock);
    bus_->Bind(rpc, kIn, kOut);
    const auto peer = bus_->MakePeer("sm-clocked-peer", {kOut});
    auto call = [&rpc] {
        return std::async(std::launch::async, [&rpc] {
            json request = {{"method", "peer.get"}};
            return rpc.SyncRequest(request, 600000, 0);
        });
    };
    std::vector<std::future<JsonPtr>> calls;
    std::future<JsonPtr> extra;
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
    } release{clock, calls, extra};
    for (int i = 0; i < WaitTable::kNodeCount; ++i) {
        calls.push_back(call());
    }
    ASSERT_TRUE(peer->WaitCount(kOut, WaitTable::kNodeCount));
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount));
    EXPECT_EQ(rpc.FreeWaitNodes(), 0);

    // The 33rd goes ahead one step after a node frees.
    calls.push_back(call());
    ASSERT_TRUE(log_.WaitFor("no free node for id 32"));
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount + 1));
    peer->Publish(kIn, Response(0));
    ASSERT_TRUE(testsupport::WaitFor([&] { return rpc.FreeWaitNodes() == 1; }));
    clock.Advance(seconds(1));
    ASSERT_TRUE(peer->WaitCount(kOut, WaitTable::kNodeCount + 1));
    EXPECT_EQ(IdOf(peer->Payloads(kOut).back()), 32);
    EXPECT_GE(log_.Count("waiting sync node free"), 1);

    // The 34th finds no node in twenty steps and gives up.
    const int sleeps = clock.Sleeps();
    const int waits = log_.Count("waiting sync node free");
    extra = call();
    for (int second = 1; second < 20; ++second) {
        ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount + 1));
        clock.Advance(seconds(1));
        EXPECT_EQ(extra.wait_for(seconds(0)), std::future_status::timeout) << second;
    }
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount + 1));
    clock.Advance(seconds(1));
    EXPECT_EQ(extra.get(), nullptr);
    EXPECT_EQ(clock.Sleeps() - sleeps, 20);
    EXPECT_EQ(log_.Count("waiting sync node free") - waits, 20);

    // Every other call gets its own answer.
    for (std::int64_t id = 1; id <= 32; ++id) {
        peer->Publish(kIn, Response(id));
    }
    std::set<std::int64_t> answered;
    for (auto& c : calls) {
        JsonPtr answer = c.get();
        ASSERT_TRUE(answer);
        answered.insert(answer->at("id").get<std::int64_t>());
    }
    EXPECT_EQ(answered.size(), 33u);
    EXPECT_EQ(rpc.FreeWaitNodes(), WaitTable::kNodeCount);

    // Unanswered calls time out twice (two attempts each) and free every node.
    calls.clear();
    for (int i = 0; i < WaitTable::kNodeCount; ++i) {
        calls.push_back(call());
    }
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount));
    clock.Advance(seconds(600));
    ASSERT_TRUE(clock.AwaitWaiters(WaitTable::kNodeCount));
    clock.Advance(seconds(600));
    for (auto& c : calls) {
        EXPECT_EQ(c.get(), nullptr);
    }
    EXPECT_EQ(rpc.FreeWaitNodes(), WaitTable::kNodeCount);
}

// Answers every request after a delay chosen from its tag, on a thread of its
// own, so that answers overlap timeouts, retries and calls that gave up.
class LateResponder {
public:
    LateResponder(std::shared_ptr<ExLinkMQTT> link, const std::string& in, const std::string& out)
        : rpc_("responder", std::move(link)) {
        rpc_.RegisterNormalRequestCallback("peer.echo", [this](JsonPtr request, JsonRPC*) {
            const int tag = request->at("params").at("tag").get<int>();
            static constexpr int kDelaysMs[] = {0, 60, 140, 260, 500};
            const auto due =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kDelaysMs[tag % 5]);
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.emplace(due, *request);
            ++received_;
            cv_.notify_all();
        });
        EXPECT_TRUE(rpc_.AssociationMQTTChannel(MQTTChannel(in), MQTTChannel(out)));
        sender_ = std::thread([this] { Run(); });
    }

    ~LateResponder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        sender_.join();
    }

    int Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int Answered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answered_;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const auto due = pending_.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            json request = pending_.begin()->second;
            pending_.erase(pending_.begin());
            lock.unlock();
            rpc_.SendResponse({{"tag", request.at("params").at("tag")}},
                              request.at("id").get<std::int64_t>());
            lock.lock();
            ++answered_;
        }
    }

    JsonRPC rpc_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, json> pending_;  // guarded by mutex_
    int received_ = 0;                                                    // guarded by mutex_
    int answered_ = 0;                                                    // guarded by mutex_
    bool stop_ = false;                                                   // guarded by mutex_
    std::thread sender_;
};

TEST_F(SyncRequest, StressNeverHandsAnAnswerToTheWrongCaller) {
    constexpr int kThreads = 16;
    constexpr int kCallsPerThread = 12;
    const auto responder_link = MakeLink("sm-responder");
    LateResponder responder(responder_link, kSendTopic, kReceiveTopic);
    ASSERT_TRUE(testsupport::WaitSubscriptions(*responder_link, 1));

    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const int tag = t * 1000 + i;
                json request = {{"method", "peer.echo"}, {"params", {{"tag", tag}}}};
                JsonPtr answer = rpc_->SyncRequest(request, 100, i % 2);
                if (!answer) {
                    continue;
                }
                ++answered;
                if (answer->at("id") != request.at("id") || answer->at("result").at("tag") != tag) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }

    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, kThreads * kCallsPerThread);  // some callers gave up first
    // Every request, retries included, is answered; the late answers find
    // their nodes gone.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return responder.Received() == responder.Answered() && responder.Answered() > 0 &&
               peer_->Payloads(kSendTopic).size() == static_cast<size_t>(responder.Received());
    }));
    EXPECT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);
}

}  // namespace
