// The receive entry and the dispatch, driven directly (no broker): the entry
// runs synchronously on the calling thread, so every dispatch log line is
// written by the time it returns; destroying the endpoint drains its pool,
// so every posted handler has run by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jsonrpc/json_rpc.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;

// Drives the endpoint's receive entry with raw payloads and checks two traces of each message: the
// log lines it causes and the handler calls it leads to. The fixture builds an endpoint with a
// null link and one "echo" handler, which records the id of the request. Feed pushes one message
// through OnReceive and returns just the log lines that message added. Drain destroys the endpoint
// and returns what the handlers recorded, so it comes after the last Feed of a test. Handlers run
// on pool workers, which is why the records sit behind a mutex and are compared without regard to
// order.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        rpc_ = std::make_unique<JsonRPC>("test", nullptr);
        // The handler keeps the raw pointer taken at registration instead of reading rpc_ when it
        // runs. Drain resets rpc_, which clears the unique_ptr before the endpoint's destructor
        // runs the remaining handlers, so a late handler would compare against null.
        ASSERT_EQ(rpc_->RegisterNormalRequestCallback(
                      "echo",
                      [this, self = rpc_.get()](JsonPtr request, JsonRPC* endpoint) {
                          EXPECT_EQ(endpoint, self);
                          // dump() keeps the JSON type visible: the string id "a" is recorded with
                          // its quotes, the number 2.5 without.
                          Record(request->at("id").dump());
                      }),
                  kRpcOk);
    }

    // Feeds `payload`; only its first `length` bytes belong to the message
    // (all of them when length is negative).
    std::vector<std::string> Feed(const std::string& payload, int length = -1) {
        // log_ gathers lines for the whole test, so the count taken here marks where this
        // message's lines begin.
        const size_t before = log_.Lines().size();
        // The copy gives OnReceive a mutable buffer of exactly the payload's bytes, with no
        // terminating NUL behind them. It dies when Feed returns, while handlers may still be
        // waiting to run.
        std::vector<char> buffer(payload.begin(), payload.end());
        char topic[] = "system/request";
        rpc_->OnReceive(topic, buffer.data(),
                        length < 0 ? static_cast<int>(buffer.size()) : length);
        auto lines = log_.Lines();
        return std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end());
    }

    // Runs every handler posted so far.
    std::vector<std::string> Drain() {
        // The lock is taken only after the reset. Handlers finishing during the destructor call
        // Record, which needs mutex_, so holding it here would block them and the drain with them.
        // Afterwards rpc_ is null and Feed can't be used.
        rpc_.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }

    void Record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        handled_.push_back(what);
    }

    testsupport::LogCapture log_;  // before the endpoint's workers start
    std::unique_ptr<JsonRPC> rpc_;
    std::mutex mutex_;
    std::vector<std::string> handled_;  // guarded by mutex_
};

struct Line {
    const char* level;
    std::string text;  // a substring of the message
};

// One message and its full expected effect. Empty `lines` means the message must be silent, not
// that its lines are unchecked. `length` stays last so that cases which feed the whole payload can
// leave it out.
struct DispatchCase {
    const char* name;
    std::string payload;
    std::vector<Line> lines;           // every line the message produces, in order
    std::vector<std::string> handled;  // ids the "echo" handler sees
    int length = -1;
};

// The object around "params" adds a level of its own: Nested(500) is 501 levels deep, still within
// the limit of 512.
std::string Nested(int depth) {
    return R"({"jsonrpc":"2.0","method":"n","params":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

TEST_F(Dispatch, EachMessageGivesExactlyItsLogLinesAndHandlers) {
    // Byte positions in parse errors count from 1. In "trailing_garbage" the message takes 40
    // bytes and a space follows, so the x is byte 42; "truncated" has 23 bytes and fails at 24,
    // one past its end. Logged messages are the parsed document written out again, hence the
    // sorted keys. Request lines show at most 64 characters of it, and the "..." follows even when
    // nothing was cut, as "notification_without_handlers" shows.
    const std::vector<DispatchCase> cases = {
        {"not_json", "hello", {{"error", "parse error at byte 1"}}, {}},
        {"empty", "", {{"error", "parse error at byte 1"}}, {}},
        {"trailing_garbage",
         R"({"jsonrpc":"2.0","id":1,"method":"echo"} x)",
         {{"error", "parse error at byte 42"}},
         {}},
        {"comment",
         R"(/*c*/{"jsonrpc":"2.0","id":1,"method":"echo"})",
         {{"error", "parse error at byte 1"}},
         {}},
        {"truncated", R"({"jsonrpc":"2.0","id":1)", {{"error", "parse error at byte 24"}}, {}},
        {"invalid_utf8",
         "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}",
         {{"error", "parse error at byte"}},
         {}},
        {"only_length_bytes",
         R"({"jsonrpc":"2.0","id":9,"method":"echo"}garbage after the message)",
         {{"info", "Receive normal request"}},
         {"9"},
         40},
        {"nested_too_deep",
         std::string(100000, '['),
         {{"error", "json exception nesting deeper than 512 levels at byte 513"}},
         {}},
        {"nested_deep_but_allowed", Nested(500), {{"info", "Receive notification request"}}, {}},
        {"not_object", "[1,2]", {{"error", "Receive an invalid message: [1,2]"}}, {}},
        {"jsonrpc_number_2",
         R"({"id":1,"jsonrpc":2,"method":"echo"})",
         {{"error", R"(Receive an invalid message: {"id":1,"jsonrpc":2,"method":"echo"})"}},
         {}},
        {"jsonrpc_number_2_0",
         R"({"id":1,"jsonrpc":2.0,"method":"echo"})",
         {{"error", "Receive an invalid message"}},
         {}},
        {"jsonrpc_missing",
         R"({"id":1,"method":"echo"})",
         {{"error", "Receive an invalid message"}},
         {}},
        {"string_id",
         R"({"jsonrpc":"2.0","id":"a","method":"echo"})",
         {{"info", "Receive normal request"}, {"error", "id is not number!"}},
         {"\"a\""}},
        {"float_id",
         R"({"jsonrpc":"2.0","id":2.5,"method":"echo"})",
         {{"info", "Receive normal request"}},
         {"2.5"}},
        {"numeric_method",
         R"({"jsonrpc":"2.0","id":1,"method":5})",
         {{"info", "Receive normal request"}, {"error", "method is not string!"}},
         {}},
        {"unknown_method",
         R"({"jsonrpc":"2.0","id":1,"method":"nosuch"})",
         {{"info", "Receive normal request"}},
         {}},
        {"no_id_no_method", R"({"jsonrpc":"2.0","result":1})", {}, {}},
        {"notification_without_handlers",
         R"({"jsonrpc":"2.0","method":"n"})",
         {{"info", R"(Receive notification request: {"jsonrpc":"2.0","method":"n"}...)"}},
         {}},
        {"response_nobody_waits",
         R"({"jsonrpc":"2.0","id":5,"result":{"a":1}})",
         {{"warning", R"(No handler for resp: {"id":5,"jsonrpc":"2.0","result":{"a":1}})"}},
         {}},
        {"error_response_nobody_waits",
         R"({"jsonrpc":"2.0","id":5,"error":1})",
         {{"warning", "No handler for resp"}},
         {}},
        {"response_string_id",
         R"({"jsonrpc":"2.0","id":"5","result":1})",
         {{"error", "id is not number!"}},
         {}},
        {"response_id_out_of_range",
         R"({"jsonrpc":"2.0","id":1e300,"result":1})",
         {{"warning", "No handler for resp"}},
         {}},
        {"response_id_above_int64",
         R"({"jsonrpc":"2.0","id":18446744073709551615,"result":1})",
         {{"warning", "No handler for resp"}},
         {}},
        {"request_and_response",
         R"({"jsonrpc":"2.0","id":3,"method":"echo","result":1})",
         {{"info", "Receive normal request"}, {"warning", "No handler for resp"}},
         {"3"}},
        {"long_request_truncated",
         R"({"id":4,"jsonrpc":"2.0","method":"echo","params":{"text":"0123456789012345678901234567890123456789"}})",
         {{"info",
           R"(Receive normal request: {"id":4,"jsonrpc":"2.0","method":"echo","params":{"text":"012345...)"}},
         {"4"}},
    };

    // Collected over all cases, because the handlers' records can be read only once, when the
    // endpoint is gone.
    std::vector<std::string> expected_handled;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = Feed(c.payload, c.length);
        // Fatal on a mismatch, since the loop below indexes both lists with the same i. The exact
        // count also catches extra lines.
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string prefix = std::string("[") + c.lines[i].level + "] [JRPC] [";
            // rfind with position 0 can match only at the start, so this is a prefix test: level
            // and tag must open the line, while the expected text may stand anywhere in it.
            EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find(c.lines[i].text), std::string::npos) << lines[i];
        }
        expected_handled.insert(expected_handled.end(), c.handled.begin(), c.handled.end());
    }

    auto handled = Drain();
    // Workers may finish in any order. Sorting both sides compares them as multisets, so a handler
    // that ran twice or for the wrong message still fails the test.
    std::sort(handled.begin(), handled.end());
    std::sort(expected_handled.begin(), expected_handled.end());
    EXPECT_EQ(handled, expected_handled);
}

TEST_F(Dispatch, EveryNotificationHandlerReceivesEveryNotification) {
    for (const char* name : {"first", "second"}) {
        // `name` is captured as a pointer, which stays valid after the loop because it points to a
        // string literal.
        ASSERT_EQ(rpc_->RegisterNotificationRequestCallback(
                      name,
                      [this, name](JsonPtr n) {
                          // The parentheses matter: the inner sum yields a std::string, whereas
                          // adding ":" directly to `name` would add two char pointers and not
                          // compile.
                          Record(name + (":" + n->at("method").get<std::string>()));
                      }),
                  kRpcOk);
    }
    Feed(R"({"jsonrpc":"2.0","method":"a"})");
    Feed(R"({"jsonrpc":"2.0","method":"b","params":[{}]})");
    // Not notifications: a request and a response.
    Feed(R"({"jsonrpc":"2.0","id":1,"method":"c"})");
    Feed(R"({"jsonrpc":"2.0","id":1,"result":{}})");

    auto handled = Drain();
    std::sort(handled.begin(), handled.end());
    // Two handlers times two notifications give four records; an entry ending in ":c" would mean
    // that the request had reached the notification handlers.
    EXPECT_EQ(handled, (std::vector<std::string>{"first:a", "first:b", "second:a", "second:b"}));
}

TEST_F(Dispatch, SecondRegistrationOfAMethodIsRefusedAndTheFirstKeepsAnswering) {
    EXPECT_EQ(rpc_->RegisterNormalRequestCallback("echo",
                                                  [this](JsonPtr, JsonRPC*) { Record("second"); }),
              kRpcMethodExists);
    EXPECT_TRUE(log_.Contains("callback of method echo has been registered"));
    Feed(R"({"jsonrpc":"2.0","id":11,"method":"echo"})");
    // The exact list rules out both a replaced handler, which would record "second", and both
    // handlers running for one request.
    EXPECT_EQ(Drain(), (std::vector<std::string>{"11"}));
}

}  // namespace
