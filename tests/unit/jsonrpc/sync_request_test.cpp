// Synchronous calls: the test's MQTT peer plays the called service, reading
// the requests the endpoint publishes and answering on its receive topic.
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

namespace {

using nlohmann::json;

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

TEST_F(SyncRequest, ThirtyThirdCallWaitsForANodeAndProceedsWhenOneFrees) {
    std::vector<std::future<JsonPtr>> calls;
    for (int i = 0; i < WaitTable::kNodeCount; ++i) {
        calls.push_back(Call({{"method", "peer.get"}}, 30000, 0));
    }
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, WaitTable::kNodeCount));
    EXPECT_EQ(rpc_->FreeWaitNodes(), 0);

    auto extra = Call({{"method", "peer.get"}}, 30000, 0);
    ASSERT_TRUE(log_.WaitFor("no free node for id 32"));
    peer_->Publish(kReceiveTopic, Response(0));
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, WaitTable::kNodeCount + 1));
    EXPECT_EQ(IdOf(peer_->Payloads(kSendTopic).back()), 32);
    EXPECT_GE(log_.Count("waiting sync node free"), 1);

    for (std::int64_t id = 1; id <= 32; ++id) {
        peer_->Publish(kReceiveTopic, Response(id));
    }
    std::set<std::int64_t> answered;
    calls.push_back(std::move(extra));
    for (auto& call : calls) {
        JsonPtr answer = call.get();
        ASSERT_TRUE(answer);
        answered.insert(answer->at("id").get<std::int64_t>());
    }
    EXPECT_EQ(answered.size(), 33u);
    EXPECT_EQ(rpc_->FreeWaitNodes(), WaitTable::kNodeCount);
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
