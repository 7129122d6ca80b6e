// The shared service rig: its scripted mqtt_agent, asked as the service asks
// it, and the client side of the service's topics.
#include "support/service_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/constants.h"
#include "app/protocol.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using testsupport::AgentReply;

// Drives the rig from both sides over its broker. An asker peer publishes requests to the agent
// topic and collects what the scripted agent sends back, while the last test registers a method on
// the rig's server and reads its response and notification as a client. Answers arrive
// asynchronously, so each test waits for a count or an id before it compares.
class ServiceRigTest : public ::testing::Test {
protected:
    void SetUp() override { asker_ = rig_.MakePeer("asker", {protocol::kAgentResponseTopic}); }

    void Ask(int id, const std::string& method) {
        asker_->Publish(protocol::kAgentRequestTopic,
                        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}.dump());
    }

    // The answers so far, each reduced to its id and its result or error.
    std::vector<json> Answers() const {
        // The version member is checked here and then dropped, so the expected lists hold only
        // what differs between answers.
        std::vector<json> out;
        for (const auto& payload : asker_->Payloads(protocol::kAgentResponseTopic)) {
            json answer = json::parse(payload);
            EXPECT_EQ(answer.value("jsonrpc", ""), "2.0") << payload;
            answer.erase("jsonrpc");
            out.push_back(answer);
        }
        return out;
    }

    testsupport::LogCapture log_;  // before any thread that logs
    testsupport::ServiceRig rig_;
    // Declared after rig_, so it is destroyed first, while the rig it came from still exists.
    std::unique_ptr<testsupport::MqttPeer> asker_;
};

TEST_F(ServiceRigTest, AgentRepliesAsScriptedPerMethodAndRepeatsTheLastReply) {
    // Each method has its own queue of replies. Here agent.a is asked with ids 1, 3, 4, 5 and 8:
    // it gives n 1, the error, silence, n 2 after the delay, and n 2 again because the queue has
    // run down to its last reply.
    rig_.mqtt_agent->Script(
        "agent.a",
        {AgentReply::Result({{"n", 1}}), AgentReply::Error(-1, "offline"), AgentReply::Silence(),
         AgentReply::Result({{"n", 2}}).After(std::chrono::milliseconds(50))});
    rig_.mqtt_agent->Script("agent.b", {AgentReply::Result("b")});

    const std::vector<std::string> methods = {"agent.a", "agent.b", "agent.a",       "agent.a",
                                              "agent.a", "agent.b", "agent.unknown", "agent.a"};
    for (size_t i = 0; i < methods.size(); ++i) {
        // Ids start at 1 to match the agent's request numbers, so id 7 is also Request(7).
        Ask(static_cast<int>(i) + 1, methods[i]);
    }
    // Requests are answered in order, so once the last answer is in, the
    // silent ones stay silent.
    ASSERT_TRUE(asker_->WaitCount(protocol::kAgentResponseTopic, 6));
    const std::vector<json> expected = {
        {{"id", 1}, {"result", {{"n", 1}}}},
        {{"id", 2}, {"result", "b"}},
        {{"id", 3}, {"error", {{"code", -1}, {"message", "offline"}}}},
        {{"id", 5}, {"result", {{"n", 2}}}},
        {{"id", 6}, {"result", "b"}},
        {{"id", 8}, {"result", {{"n", 2}}}},
    };
    EXPECT_EQ(Answers(), expected);
    ASSERT_EQ(rig_.mqtt_agent->Requests(), 8);
    // Unanswered requests are logged too: eight arrive though only six are answered, ids 4 and 7
    // being silent. A number past the end gives null.
    EXPECT_EQ(rig_.mqtt_agent->Request(7).value("method", ""), "agent.unknown");
    EXPECT_TRUE(rig_.mqtt_agent->Request(9).is_null());
}

TEST_F(ServiceRigTest, AgentAnswersThroughAFunctionOrByHandOnceSilent) {
    rig_.mqtt_agent->Script("agent.a", {AgentReply::Result("scripted")});
    // An answer function replaces the scripts.
    rig_.mqtt_agent->SetAnswer([](const json& request) {
        return json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", "any"}}.dump();
    });
    Ask(1, "agent.a");
    // The first answer must be in before Silent takes over, or request 1 might go unanswered.
    ASSERT_TRUE(asker_->WaitCount(protocol::kAgentResponseTopic, 1));

    rig_.mqtt_agent->Silent();
    Ask(2, "agent.a");
    // Reply needs a request that has already arrived, so the test waits for the second one first.
    ASSERT_TRUE(rig_.mqtt_agent->WaitRequests(2));
    rig_.mqtt_agent->Reply(2, {{"result", "by hand"}});
    ASSERT_TRUE(asker_->WaitCount(protocol::kAgentResponseTopic, 2));
    const std::vector<json> expected = {{{"id", 1}, {"result", "any"}},
                                        {{"id", 2}, {"result", "by hand"}}};
    EXPECT_EQ(Answers(), expected);
}

TEST_F(ServiceRigTest, ClientSeesTheServicesResponsesAndNotifications) {
    rig_.server->RegisterNormalRequestCallback("test.echo", [](JsonPtr request, JsonRPC* endpoint) {
        endpoint->SendResponse(request->at("params"), request->at("id").get<std::int64_t>());
    });
    rig_.Send("test.echo", {{"k", 1}}, 4);
    const json response = rig_.WaitResponse(4);
    // If the response carries an error instead, the default null makes the comparison fail with
    // the response printed, where at() would throw.
    EXPECT_EQ(response.value("result", json()), json({{"k", 1}})) << response;

    json note = {{"method", "notify_test"}, {"params", json::array({{{"n", 1}}})}};
    rig_.notify->SendNotification(note);
    rig_.Drain();
    // Notes gives the objects inside the params array, not the whole message, so one object sent
    // means one entry.
    EXPECT_EQ(rig_.Notes("notify_test"), std::vector<json>{json({{"n", 1}})});
}

}  // namespace
