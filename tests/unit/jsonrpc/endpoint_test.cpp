// Requests in and messages out through a real broker: the wire form, the
// send statuses and the binding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "broker_endpoint.h"

namespace {

using nlohmann::json;

class Endpoint : public BrokerEndpoint {};

TEST_F(Endpoint, RequestIsAnsweredWithCompactSortedRawUtf8Response) {
    ASSERT_EQ(rpc_->RegisterNormalRequestCallback(
                  "system.echo",
                  [](JsonPtr request, JsonRPC* endpoint) {
                      json result = {{"zeta", 1},
                                     {"alpha", {{"b", true}, {"a", nullptr}}},
                                     {"text", "h\xc3\xa9llo \xe2\x9c\x93"}};
                      endpoint->SendResponse(result, request->at("id").get<std::int64_t>());
                  }),
              kRpcOk);
    peer_->Publish(kReceiveTopic, R"({"jsonrpc":"2.0","id":7,"method":"system.echo"})");

    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 1));
    EXPECT_EQ(peer_->Payloads(kSendTopic)[0],
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"alpha\":{\"a\":null,\"b\":true},"
              "\"text\":\"h\xc3\xa9llo \xe2\x9c\x93\",\"zeta\":1}}");
}

struct SendCase {
    const char* name;
    std::function<int(JsonRPC&)> send;
    int status;           // ignored when the operation must throw
    bool throws;          // nlohmann::json exception to the caller
    std::string payload;  // what the peer receives; empty when nothing goes out
};

TEST_F(Endpoint, SendOperationsStampStatusAndPublishExactly) {
    const std::string bad_utf8 = "\xff\xfe";
    const std::vector<SendCase> cases = {
        {"response",
         [](JsonRPC& r) {
             return r.SendResponse(json{{"ok", 1}}, 7);
         },
         kRpcOk, false, R"({"id":7,"jsonrpc":"2.0","result":{"ok":1}})"},
        {"response_negative_id",
         [](JsonRPC& r) {
             return r.SendResponse(json{{"ok", 1}}, -1);
         },
         kRpcInvalidArgument, false, ""},
        {"error_response",
         [](JsonRPC& r) {
             return r.SendErrorResponse(json{{"code", -32601}, {"message", "x"}}, 3);
         },
         kRpcOk, false, R"({"error":{"code":-32601,"message":"x"},"id":3,"jsonrpc":"2.0"})"},
        {"error_response_negative_id", [](JsonRPC& r) { return r.SendErrorResponse(1, -5); },
         kRpcInvalidArgument, false, ""},
        {"notification_gets_jsonrpc",
         [](JsonRPC& r) {
             json n = {{"method", "notify_x"}, {"params", json::array({{{"state", "ok"}}})}};
             return r.SendNotification(n);
         },
         kRpcOk, false, R"({"jsonrpc":"2.0","method":"notify_x","params":[{"state":"ok"}]})"},
        {"notification_with_id",
         [](JsonRPC& r) {
             json n = {{"method", "notify_x"}, {"id", 1}};
             return r.SendNotification(n);
         },
         kRpcInvalidArgument, false, ""},
        {"request_replaces_id",
         [](JsonRPC& r) {
             json q = {{"method", "m"}, {"id", "old"}};
             return r.SendRequest(q, 5);
         },
         kRpcOk, false, R"({"id":5,"jsonrpc":"2.0","method":"m"})"},
        {"request_keeps_its_jsonrpc",
         [](JsonRPC& r) {
             json q = {{"jsonrpc", "1.0"}, {"method", "m"}};
             return r.SendRequest(q, 6);
         },
         kRpcOk, false, R"({"id":6,"jsonrpc":"1.0","method":"m"})"},
        {"response_invalid_utf8", [&](JsonRPC& r) { return r.SendResponse(bad_utf8, 8); }, 0, true,
         ""},
        {"notification_invalid_utf8",
         [&](JsonRPC& r) {
             json n = {{"method", "n"}, {"params", {bad_utf8}}};
             return r.SendNotification(n);
         },
         0, true, ""},
        {"request_not_an_object",
         [](JsonRPC& r) {
             json q = json::array();
             return r.SendRequest(q, 9);
         },
         0, true, ""},
    };

    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.throws) {
            EXPECT_THROW(c.send(*rpc_), json::exception);
        } else {
            EXPECT_EQ(c.send(*rpc_), c.status);
        }
        if (!c.payload.empty()) {
            expected.push_back(c.payload);
        }
    }
    EXPECT_EQ(log_.Count("invalid id: -1"), 1);
    EXPECT_EQ(log_.Count("invalid id: -5"), 1);
    EXPECT_EQ(log_.Count("invalid message which contains 'id' field"), 1);

    // Messages of one publisher arrive in order: once the last one is in,
    // nothing else was published.
    json last = {{"method", "last"}};
    ASSERT_EQ(rpc_->SendNotification(last), kRpcOk);
    expected.push_back(R"({"jsonrpc":"2.0","method":"last"})");
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, expected.size()));
    EXPECT_EQ(peer_->Payloads(kSendTopic), expected);
}

TEST_F(Endpoint, BindingHappensOnceAndAFailedBindingCannotSend) {
    // A second binding of the same endpoint is refused; the first one stays.
    EXPECT_FALSE(rpc_->AssociationMQTTChannel(MQTTChannel("other/in"), MQTTChannel("other/out")));
    ASSERT_EQ(rpc_->RegisterNormalRequestCallback("m",
                                                  [](JsonPtr request, JsonRPC* endpoint) {
                                                      endpoint->SendResponse(
                                                          "first", request->at("id").get<int>());
                                                  }),
              kRpcOk);

    // Another endpoint cannot take a receive topic the link already routes;
    // it stays unbound and its sends have no topic.
    JsonRPC unbound("unbound", link_);
    EXPECT_FALSE(
        unbound.AssociationMQTTChannel(MQTTChannel(kReceiveTopic), MQTTChannel(kSendTopic)));
    json notification = {{"method", "n"}};
    EXPECT_EQ(unbound.SendNotification(notification), kRpcSendFailed);
    EXPECT_EQ(unbound.SendResponse(1, 1), kRpcSendFailed);

    peer_->Publish(kReceiveTopic, R"({"jsonrpc":"2.0","id":2,"method":"m"})");
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 1));
    EXPECT_EQ(peer_->Payloads(kSendTopic),
              std::vector<std::string>{R"({"id":2,"jsonrpc":"2.0","result":"first"})"});
}

// A subscribe request the client refuses while the link is up (here: a qos
// the client rejects at once; on a board, a connection that drops under the
// request) must not leave an endpoint that receives later but can never
// answer: the binding completes and the link retries the subscription.
TEST_F(Endpoint, RefusedSubscribeRequestStillBindsTheEndpoint) {
    JsonRPC refused("refused", link_);
    EXPECT_TRUE(refused.AssociationMQTTChannel(MQTTChannel("refused/in", /*qos=*/3),
                                               MQTTChannel(kSendTopic)));
    EXPECT_TRUE(log_.Contains("] Failed!"));
    EXPECT_TRUE(log_.WaitFor("local: re-subscribe in 1000 ms"));
    EXPECT_EQ(refused.SendResponse("answer", 5), kRpcOk);
    ASSERT_TRUE(peer_->WaitCount(kSendTopic, 1));
    EXPECT_EQ(peer_->Payloads(kSendTopic),
              std::vector<std::string>{R"({"id":5,"jsonrpc":"2.0","result":"answer"})"});
}

}  // namespace
