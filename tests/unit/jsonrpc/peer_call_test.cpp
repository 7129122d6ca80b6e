// Calls to a peer: each reason a call gives no usable "result", first on
// answers as documents, then through a real endpoint to the fake mqtt_agent.
#include "jsonrpc/peer_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jsonrpc/json_rpc.h"
#include "jsonrpc/method_kit.h"
#include "support/service_rig.h"

namespace {

using nlohmann::json;
using rpckit::PeerFailure;

// Checks that a call to a peer ends in one classified outcome: a usable result, or a failure kind
// with a null result. StateCall supplies the shared request, and each test changes only what it
// needs. The first test feeds parsed documents straight to ReadPeerResponse. The others go through
// CallPeer, first without an endpoint or link, then over the rig, where a script is set before the
// call and the request log is checked after it.
rpckit::PeerCall StateCall() {
    rpckit::PeerCall call;
    call.method = "peer.get";
    call.members = {"state", "data"};
    call.state_success = true;
    return call;
}

TEST(PeerCall, ReadsEachAnswer) {
    struct Case {
        const char* response;
        bool state_success;
        PeerFailure failure;
    };
    // Rows follow the answer from its outer shape inwards. A state of 1 is present, so it is not
    // incomplete, but reading it as text fails and gives kMalformed. A result wins over an error
    // member beside it, and data only has to exist, so the number 1 passes. With state_success
    // off, even "failed" is accepted.
    const Case cases[] = {
        {R"([1])", true, PeerFailure::kInvalidResponse},
        {R"({"id":1})", true, PeerFailure::kInvalidResponse},
        {R"({"id":1,"error":{"code":-1}})", true, PeerFailure::kErrorResponse},
        {R"({"result":"text"})", true, PeerFailure::kIncomplete},
        {R"({"result":{"data":{}}})", true, PeerFailure::kIncomplete},
        {R"({"result":{"state":"success"}})", true, PeerFailure::kIncomplete},
        {R"({"result":{"state":1,"data":{}}})", true, PeerFailure::kMalformed},
        {R"({"result":{"state":"failed","data":{}}})", true, PeerFailure::kNotSuccess},
        {R"({"result":{"state":"success","data":{"url":"u"}}})", true, PeerFailure::kNone},
        {R"({"result":{"state":"success","data":1},"error":{}})", true, PeerFailure::kNone},
        {R"({"result":{"state":"failed","data":1}})", false, PeerFailure::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        rpckit::PeerCall call = StateCall();
        call.state_success = c.state_success;
        const json response = json::parse(c.response);
        const rpckit::PeerReply reply = rpckit::ReadPeerResponse(response, call);
        EXPECT_EQ(reply.failure, c.failure);
        EXPECT_EQ(reply.Ok(), c.failure == PeerFailure::kNone);
        if (reply.Ok()) {
            EXPECT_EQ(reply.result, response.at("result"));
        } else {
            // A failed call must not leave a partial result behind, even where the answer had one,
            // as with the state "failed".
            EXPECT_TRUE(reply.result.is_null());
        }
        // The JSON library names its wrong-type exception type_error, so finding that text shows
        // the exception's message was kept in detail.
        if (c.failure == PeerFailure::kMalformed) {
            EXPECT_NE(reply.detail.find("type_error"), std::string::npos) << reply.detail;
        }
    }
}

TEST(PeerCall, NoEndpointNoLinkNothingToSend) {
    EXPECT_EQ(rpckit::CallPeer(nullptr, StateCall()).failure, PeerFailure::kNoEndpoint);
    rpckit::EndpointBindings bindings("[TEST]");
    EXPECT_EQ(bindings.CallPeer("mqtt_agent", StateCall()).failure, PeerFailure::kNoEndpoint);

    // Without a link every attempt fails to send at once: no wait, no answer,
    // and no wait node kept.
    auto offline = std::make_shared<JsonRPC>("offline", nullptr);
    ASSERT_TRUE(bindings.AddClient("mqtt_agent", offline));
    EXPECT_EQ(bindings.CallPeer("mqtt_agent", StateCall()).failure, PeerFailure::kNoResponse);
    EXPECT_EQ(offline->FreeWaitNodes(), 32);

    rpckit::PeerCall unsendable = StateCall();
    // The byte 0xff never occurs in valid UTF-8, so the request cannot be serialized. That must
    // come back as kNotSent with the reason in detail, not as an exception, and differs from
    // kNoResponse, where the request was well formed.
    unsendable.method = "peer.\xff";
    const rpckit::PeerReply reply = rpckit::CallPeer(offline.get(), unsendable);
    EXPECT_EQ(reply.failure, PeerFailure::kNotSent);
    EXPECT_NE(reply.detail.find("UTF-8"), std::string::npos) << reply.detail;
    EXPECT_EQ(offline->FreeWaitNodes(), 32);
}

TEST(PeerCallOnBroker, ThroughTheAgentEndpoint) {
    using testsupport::AgentReply;
    struct Case {
        const char* name;
        AgentReply reply;
        PeerFailure failure;
    };
    const Case cases[] = {
        {"answer", AgentReply::Result({{"state", "success"}, {"data", {{"url", "u"}}}}),
         PeerFailure::kNone},
        {"error", AgentReply::Error(-32000, "no cloud"), PeerFailure::kErrorResponse},
        {"failed", AgentReply::Result({{"state", "failed"}, {"data", {}}}),
         PeerFailure::kNotSuccess},
        {"not an object", AgentReply::Result("busy"), PeerFailure::kIncomplete},
        {"silence", AgentReply::Silence(), PeerFailure::kNoResponse},
    };
    testsupport::ServiceRig rig;
    rpckit::EndpointBindings bindings("[TEST]");
    ASSERT_TRUE(bindings.AddClient("mqtt_agent", rig.agent));
    int asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig serves all cases, so each gets its own method name and cannot pick up a reply
        // scripted for another.
        const std::string method = std::string("peer.") + c.name;
        rig.mqtt_agent->Script(method, {c.reply});
        rpckit::PeerCall call = StateCall();
        call.method = method;
        // One attempt; only silence waits out its timeout, the shortest there is.
        call.timeout_ms = c.failure == PeerFailure::kNoResponse ? 100 : 20000;
        // The number of attempts is retries plus two: 1 gives three, 0 gives two and -1 gives one.
        // A second attempt would add a request and shift the numbering that asked relies on.
        call.retries = -1;
        const rpckit::PeerReply reply = bindings.CallPeer("mqtt_agent", call);
        EXPECT_EQ(reply.failure, c.failure);
        // Requests are counted from 1 across all cases, so the third case waits for three and then
        // reads number 3. The check is fatal because the next line needs that request to be there.
        ASSERT_TRUE(rig.mqtt_agent->WaitRequests(++asked));
        EXPECT_EQ(rig.mqtt_agent->Request(asked).value("method", ""), method);
        if (reply.Ok()) {
            EXPECT_EQ(reply.result.at("data").at("url"), "u");
        }
    }
}

}  // namespace
