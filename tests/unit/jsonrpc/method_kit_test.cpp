// The handler toolkit: the id rule, the "params" check, the fence and the
// notification wrapper.
#include "jsonrpc/method_kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "support/log_capture.h"

namespace {

using nlohmann::json;

// Checks the helpers that request handlers are built from: reading the id, fetching required
// params, fencing a handler body against exceptions, and sending through bound endpoints. No
// broker is involved; endpoints are either null or built with a null link, so each send here ends
// in kRpcSendFailed. Where several failures share one result, the captured log tells them apart.
TEST(MethodKit, IdRule) {
    struct Case {
        const char* request;
        bool ok;
        std::int64_t id;
    };
    // Fractions are cut toward zero, so 7.9 gives 7, -7.9 gives -7 and -0.5 gives 0. INT64_MAX is
    // accepted and the next integer refused. The parser stores 7 as unsigned, -3 as signed and 7.9
    // as floating point, so the rule has to hold for each of these number types.
    const Case cases[] = {
        {R"({"id":7})", true, 7},
        {R"({"id":-3})", true, -3},
        {R"({"id":9223372036854775807})", true, INT64_MAX},
        {R"({"id":9223372036854775808})", false, 0},
        {R"({"id":7.9})", true, 7},
        {R"({"id":-7.9})", true, -7},
        {R"({"id":-0.5})", true, 0},
        {R"({"id":1e300})", false, 0},
        {R"({"id":"7"})", false, 0},
        {R"({"id":null})", false, 0},
        {R"({"id":[7]})", false, 0},
        {R"({})", false, 0},
        {R"([7])", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const json request = json::parse(c.request);
        std::int64_t id = 0;
        // ReadId reports a bad id through its result, RequestId by throwing Refused; both must
        // agree on every case.
        EXPECT_EQ(rpckit::ReadId(request, &id), c.ok);
        if (c.ok) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(rpckit::RequestId(request), c.id);
        } else {
            EXPECT_THROW(rpckit::RequestId(request), rpckit::Refused);
        }
    }
}

TEST(MethodKit, RequiredParamsLogTheRefusal) {
    struct Case {
        const char* request;
        bool ok;
        const char* line;  // the err line of a refusal
    };
    // A request without "params" gets a line naming the method. When "params" is there but lacks a
    // member, or is an array or null, the caller's own text is logged instead.
    const Case cases[] = {
        {R"({"params":{"a":1,"b":false}})", true, ""},
        {R"({"params":{"a":1,"b":false,"c":2}})", true, ""},
        {R"({"id":1})", false, "] method: test.m, invalid parameter"},
        {R"({"params":{"a":1}})", false, "] miss a or b parameter."},
        {R"({"params":[1,2]})", false, "] miss a or b parameter."},
        {R"({"params":null})", false, "] miss a or b parameter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A new capture for each case keeps the counts below from including earlier refusals.
        testsupport::LogCapture log;
        const json request = json::parse(c.request);
        const json* params = rpckit::RequiredParams("[TEST]", "test.m", request, {"a", "b"},
                                                    "miss a or b parameter.");
        EXPECT_EQ(params != nullptr, c.ok);
        if (c.ok) {
            // Compares addresses: the result points into `request` rather than to a copy, so it is
            // usable only while `request` lives.
            EXPECT_EQ(params, &request["params"]);
            EXPECT_TRUE(log.Lines().empty());
        } else {
            // Together the two counts say that a refusal logs a single error line under this tag,
            // and that it is the expected one.
            EXPECT_EQ(log.Count("[error] [TEST] ["), 1);
            EXPECT_EQ(log.Count(c.line), 1);
        }
    }
}

TEST(MethodKit, FencedHandlersNeverThrow) {
    testsupport::LogCapture log;
    int runs = 0;
    RequestHandler handler = [&](const JsonPtr& message, JsonRPC*) {
        rpckit::Serve("[TEST]", "test.m", message, [&](const json& request) {
            // Counted before anything can throw, so `runs` tells how often the body was entered,
            // not how often it finished.
            ++runs;
            rpckit::RequestId(request);
            rpckit::Member<std::string>(request.at("params"), "name");
            throw std::logic_error("late");
        });
    };
    // Each call gets one step further: the string id stops at RequestId, the numeric name at
    // Member, and the valid request reaches the logic_error.
    EXPECT_NO_THROW(handler(std::make_shared<json>(json{{"id", "x"}}), nullptr));
    EXPECT_NO_THROW(
        handler(std::make_shared<json>(json{{"id", 1}, {"params", {{"name", 5}}}}), nullptr));
    EXPECT_NO_THROW(
        handler(std::make_shared<json>(json{{"id", 1}, {"params", {{"name", "n"}}}}), nullptr));
    // With a null message the body is not entered, so `runs` stays at 3, and no fourth error line
    // appears.
    EXPECT_NO_THROW(handler(nullptr, nullptr));
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(log.Count("[error] [TEST] ["), 3);
    EXPECT_EQ(log.Count("] test.m not answered: id is not a number: \"x\""), 1);
    EXPECT_EQ(log.Count("] test.m not answered: [json.exception.type_error"), 1);
    EXPECT_EQ(log.Count("] test.m not answered: late"), 1);
}

TEST(MethodKit, NotifyAndBindings) {
    testsupport::LogCapture log;
    EXPECT_EQ(rpckit::Notify("[TEST]", nullptr, "notify_x", json{{"state", "ok"}}), kRpcSendFailed);

    // An endpoint without a link: the document is built and serialised, the
    // send fails; an unserialisable document fails before that, with a line.
    auto offline = std::make_shared<JsonRPC>("offline", nullptr);
    EXPECT_EQ(rpckit::Notify("[TEST]", offline.get(), "notify_x", json{{"state", "ok"}}),
              kRpcSendFailed);
    // The byte 0xff is not valid UTF-8, so serialising throws. The status equals that of a failed
    // send; only the log line counted below shows the difference.
    EXPECT_EQ(rpckit::Notify("[TEST]", offline.get(), "notify_x", json{{"bad", "\xff"}}),
              kRpcSendFailed);
    EXPECT_EQ(log.Count("] notify_x: cannot serialise the notification: "), 1);

    rpckit::EndpointBindings bindings("[TEST]");
    // Nothing is bound yet, so both calls fail by status instead of dereferencing an absent
    // endpoint.
    EXPECT_EQ(bindings.Notify("notify_x", json::object()), kRpcSendFailed);
    EXPECT_EQ(bindings.Respond(json::object(), 1), kRpcSendFailed);
    EXPECT_EQ(bindings.Respond(json::object(), 1, offline.get()), kRpcSendFailed);
    auto first = std::make_shared<JsonRPC>("first", nullptr);
    EXPECT_TRUE(bindings.AddClient("mqtt_agent", first));
    // A name already taken is refused and keeps its first endpoint, as the lookup below confirms.
    EXPECT_FALSE(bindings.AddClient("mqtt_agent", offline));
    EXPECT_EQ(bindings.NamedClient("mqtt_agent"), first);
    EXPECT_EQ(bindings.NamedClient("other"), nullptr);
    // Server and client are separate slots: setting one leaves the other alone, and `first` can be
    // the client while also registered by name.
    bindings.SetServer(offline);
    bindings.SetClient(first);
    EXPECT_EQ(bindings.Server(), offline);
    EXPECT_EQ(bindings.Client(), first);
}

}  // namespace
