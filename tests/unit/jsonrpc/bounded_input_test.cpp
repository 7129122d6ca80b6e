// Hostile input at the receive entry: oversize and deeply nested messages
// are dropped before parsing, and no log line carries more than an excerpt
// of what a peer sent.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jsonrpc/json_bounds.h"
#include "jsonrpc/json_rpc.h"
#include "log/log_excerpt.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;

// Longest line the capture may see: the tag, the line number and the fixed
// words of the longest message around one excerpt.
constexpr std::size_t kLongestLine = kLogExcerptBytes + 120;

class BoundedInput : public ::testing::Test {
protected:
    void SetUp() override {
        // No link is needed, as Feed calls OnReceive directly.
        rpc_ = std::make_unique<JsonRPC>("test", nullptr);
        ASSERT_EQ(rpc_->RegisterNormalRequestCallback("echo",
                                                      [this](JsonPtr request, JsonRPC*) {
                                                          std::lock_guard<std::mutex> lock(mutex_);
                                                          handled_.push_back(
                                                              request->at("id").get<int>());
                                                      }),
                  kRpcOk);
    }

    // Returns only the lines this message added, since the capture keeps growing during a test. It
    // sees lines logged before OnReceive returns. The buffer has no closing NUL, so the length
    // passed is the only bound.
    std::vector<std::string> Feed(const std::string& payload) {
        const size_t before = log_.Lines().size();
        std::vector<char> buffer(payload.begin(), payload.end());
        char topic[] = "system/request";
        rpc_->OnReceive(topic, buffer.data(), static_cast<int>(buffer.size()));
        auto lines = log_.Lines();
        return std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end());
    }

    // The endpoint is destroyed first because the tests rely on accepted requests having been
    // handled by then. Feed must not be called afterwards, as rpc_ is null.
    std::vector<int> Drain() {
        rpc_.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }

    testsupport::LogCapture log_;
    std::unique_ptr<JsonRPC> rpc_;
    std::mutex mutex_;
    std::vector<int> handled_;  // guarded by mutex_
};

// A request for "echo" with `id`, padded with spaces to exactly `size` bytes.
std::string RequestOfSize(int id, std::size_t size) {
    // JSON allows trailing spaces, so the padded text stays valid. `size` must not be below the
    // text's own length, or resize would cut it.
    std::string text = R"({"jsonrpc":"2.0","method":"echo","id":)" + std::to_string(id) + "}";
    text.resize(size, ' ');
    return text;
}

TEST_F(BoundedInput, MessagesAboveTheLimitAreDroppedWithOneLine) {
    struct Case {
        const char* what;
        std::string payload;
        const char* line;  // the one err line, or null when dispatched
    };
    // The second payload is a valid request, so only its size can get it dropped. The third would
    // fail in the parser, so a line about its size shows that the length is checked first. 16 *
    // 1048576 gives the 16777216 in its message.
    const Case cases[] = {
        {"exactly at the limit", RequestOfSize(1, kMaxMessageBytes), nullptr},
        {"one byte over", RequestOfSize(2, kMaxMessageBytes + 1),
         "message of 1048577 bytes dropped, the limit is 1048576 bytes"},
        {"far over, not JSON at all", std::string(16 * kMaxMessageBytes, '['),
         "message of 16777216 bytes dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines = Feed(c.payload);
        ASSERT_EQ(lines.size(), 1u);
        if (c.line) {
            EXPECT_NE(lines[0].find("[error] [JRPC]"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        } else {
            EXPECT_NE(lines[0].find("Receive normal request"), std::string::npos) << lines[0];
        }
    }
    // Id 2 never reached the handler.
    EXPECT_EQ(Drain(), std::vector<int>{1});
}

TEST_F(BoundedInput, LogLinesQuoteOnlyAnEscapedExcerpt) {
    const std::string big(kMaxMessageBytes / 2, 'x');
    const std::string forged = "\n[2026-01-01 00:00:00.000] [info] forged\x1b[0m";
    // Each payload puts peer text in a different member or message kind, so different log paths
    // are tried. dump() escapes the newline and the escape character and parsing restores them, so
    // the logger meets the real control characters.
    const std::vector<std::string> payloads = {
        json::array({big, forged}).dump(),                                   // invalid message
        json({{"jsonrpc", "2.0"}, {"id", 123456}, {"result", big}}).dump(),  // no waiter
        json({{"jsonrpc", "2.0"}, {"id", 7}, {"error", forged + big}}).dump(),
        json({{"jsonrpc", "2.0"}, {"method", forged + "\x7f"}}).dump(),  // notification
        json({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "echo\x7f" + forged}}).dump(),
        json({{"jsonrpc", 2}, {"params", forged + "\xc2\x9b"}}).dump(),
    };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p.substr(0, 80));
        const auto lines = Feed(p);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 200);
            // unsigned char keeps bytes from 0x80 up positive, so UTF-8 text passes the test for
            // control characters.
            for (const unsigned char c : line) {
                ASSERT_TRUE(c >= 0x20 && c != 0x7f) << line;
            }
            // U+009B is a control character made of the bytes 0xc2 and 0x9b. Both pass the loop
            // above, so it needs its own check.
            EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
        }
    }
}

TEST_F(BoundedInput, DeepNestingIsRefusedBeforeParsing) {
    // Deep enough to overflow any stack if a copy or a dump ever recursed.
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" +
                             std::string(kMaxMessageBytes - 100, '[');
    // The text before the brackets is shorter than 100 bytes, so the message stays under the size
    // limit and only its depth can stop it. The brackets are never closed, yet the line reports
    // nesting and not a syntax error.
    const auto lines = Feed(deep);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("json exception nesting deeper than 512 levels"), std::string::npos)
        << lines[0];
    // Brackets inside strings do not count.
    const std::string quoted =
        R"({"jsonrpc":"2.0","id":2,"method":"echo","params":")" + std::string(10000, '[') + R"("})";
    EXPECT_NE(Feed(quoted).at(0).find("Receive normal request"), std::string::npos);
    // Only the quoted request was handled; id 1 was refused.
    EXPECT_EQ(Drain(), std::vector<int>{2});
}

// The arguments are text, length and deepest level allowed. Objects and arrays count alike:
// {"a":{"b":[1]}} has three levels, and an object in place of the 1 adds a fourth. In the
// sixth-bracket string case the escaped quote does not end the string, so only the outer array
// counts. Empty text and anything after the first value are parse errors, not depth errors.
TEST(ParseBounded, DepthLimitIsExact) {
    EXPECT_NO_THROW(ParseBounded("[[[]]]", 6, 3));
    EXPECT_THROW(ParseBounded("[[[[]]]]", 8, 3), JsonTooDeep);
    EXPECT_NO_THROW(ParseBounded(R"({"a":{"b":[1]}})", 15, 3));
    EXPECT_THROW(ParseBounded(R"({"a":{"b":[{}]}})", 16, 3), JsonTooDeep);
    EXPECT_NO_THROW(ParseBounded(R"(["\"[[[[[["])", 12, 1));
    EXPECT_THROW(ParseBounded("", 0, 3), json::parse_error);
    EXPECT_THROW(ParseBounded("[1] x", 5, 3), json::parse_error);
}

}  // namespace
