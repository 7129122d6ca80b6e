// The intake bound: the weight of a message is an upper bound of what its
// parse takes, the budget refuses what does not fit and counts it, and an
// endpoint whose workers are held drops a flood unparsed, reports the drops
// at most once a second and gives everything back once the handlers are done.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "jsonrpc/intake_budget.h"
#include "jsonrpc/json_bounds.h"
#include "jsonrpc/json_rpc.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

// Heap use of the current thread while `tally` is on, as glibc's chunks
// (usable size plus the header), with its peak.
namespace {
struct Tally {
    bool on = false;
    long long live = 0;
    long long peak = 0;
};
thread_local Tally tally;

void* Allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (tally.on) {
        tally.live += static_cast<long long>(malloc_usable_size(p) + 8);
        tally.peak = std::max(tally.peak, tally.live);
    }
    return p;
}

void Free(void* p) {
    if (p != nullptr && tally.on) {
        tally.live -= static_cast<long long>(malloc_usable_size(p) + 8);
    }
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    Free(p);
}
void operator delete[](void* p) noexcept {
    Free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Free(p);
}

namespace {

using nlohmann::json;

// The peak heap of parsing `text` into a shared document and dropping it.
long long ParsePeak(const std::string& text) {
    tally = Tally{};
    tally.on = true;
    {
        auto doc =
            std::make_shared<json>(ParseBounded(text.data(), text.size(), kMaxMessageNesting));
    }
    tally.on = false;
    EXPECT_EQ(tally.live, 0);
    return tally.peak;
}

// `count` copies of `item`, comma-separated, between `open` and `close`.
std::string Repeat(const std::string& open, const std::string& item, std::size_t count,
                   const std::string& close) {
    std::string text = open;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i ? "," : "") + item;
    }
    return text + close;
}

std::string Members(const std::string& key_prefix, const std::string& value, std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        text += (i ? ",\"" : "\"") + key_prefix + std::to_string(i) + "\":" + value;
    }
    return text + "}";
}

std::string Request(int id, const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":)" + params + "}";
}

TEST(EstimateParsedBytes, BoundsThePeakHeapOfTheParseWithoutWastingTheBudget) {
    const std::size_t n = 90000;  // about 256 KiB of the densest shapes
    std::string padded = Request(1, "echo", "{}");
    padded.resize(kMaxMessageBytes, ' ');
    std::string deep;
    for (int i = 0; i < kMaxMessageNesting; ++i) {
        deep += "[";
    }
    deep += std::string(kMaxMessageNesting, ']');
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"empty objects", Repeat("[", "{}", n, "]")},
        {"empty objects, 1 MiB",
         Request(1, "echo", Repeat("[", "{}", kMaxMessageBytes / 3 - 20, "]"))},
        {"empty arrays", Repeat("[", "[]", n, "]")},
        {"one-element arrays", Repeat("[", "[0]", n, "]")},
        {"zeros", Repeat("[", "0", n, "]")},
        {"long numbers", Repeat("[", "-1.2345678901234e-300", n / 8, "]")},
        {"literals", Repeat("[", "true,null", n / 2, "]")},
        {"empty strings", Repeat("[", "\"\"", n, "]")},
        {"sixteen-byte strings", Repeat("[", "\"aaaaaaaaaaaaaaaa\"", n / 4, "]")},
        {"escaped strings", Repeat("[", R"("\u00e9\u00e9\u00e9\u00e9\n\t")", n / 8, "]")},
        {"members with empty objects", Members("k", "{}", n / 3)},
        {"members with zeros", Members("k", "0", n / 3)},
        {"members with long keys", Members("a_key_longer_than_fifteen_", "null", n / 8)},
        {"members with string values", Members("k", "\"v\"", n / 3)},
        {"one long string", "[\"" + std::string(kMaxMessageBytes - 8, 'x') + "\"]"},
        {"one long number", "[0." + std::string(200000, '1') + "]"},
        {"request padded with spaces", padded},
        {"deepest nesting", deep},
        {"nested mixture",
         Repeat("[", R"({"a":[1,{"b":"ccccccccccccccccccc"}],"d":[[],{}]})", n / 12, "]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.text.size(), kMaxMessageBytes);
        const long long peak = ParsePeak(c.text);
        const auto estimate =
            static_cast<long long>(EstimateParsedBytes(c.text.data(), c.text.size()));
        EXPECT_GE(estimate, peak) << "estimate " << estimate << ", peak " << peak;
        EXPECT_LE(estimate, 4 * peak + 64 * 1024) << "estimate " << estimate << ", peak " << peak;
    }
}

// The weighing pass is also the depth check of the parse; it must refuse
// exactly what NestingExceedsAt refuses, strings and escapes included.
TEST(EstimateParsedBytes, FindsTheSameTooDeepMessagesAsTheNestingCheck) {
    const std::string deepest = std::string(kMaxMessageNesting, '[');
    const std::string cases[] = {
        deepest + std::string(kMaxMessageNesting, ']'),
        deepest + "[" + std::string(kMaxMessageNesting + 1, ']'),
        deepest + "]{}",
        "[\"" + std::string(600, '[') + "\"]",
        "[\"\\\"" + std::string(600, '{') + "\"]",
        std::string(300, '[') + "{\"a\":" + std::string(300, '[') + "1",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        bool too_deep = false;
        EstimateParsedBytes(text.data(), text.size(), &too_deep);
        EXPECT_EQ(too_deep, NestingExceedsAt(text.data(), text.size(), kMaxMessageNesting) != 0);
    }
}

TEST(IntakeBudget, RefusesPastEitherLimitCountsDropsAndReportsAtMostOnceASecond) {
    IntakeBudget budget(IntakeBudget::Limits{3, 10 * kIntakeMessageOverhead});
    std::vector<IntakeBudget::Ticket> held;
    held.push_back(budget.Take(10, 0));
    held.push_back(budget.Take(10, 4 * kIntakeMessageOverhead));
    EXPECT_TRUE(held[0] && held[1]);
    EXPECT_EQ(budget.HeldBytes(), 6 * kIntakeMessageOverhead);
    EXPECT_FALSE(budget.Take(100, 4 * kIntakeMessageOverhead));    // bytes
    EXPECT_FALSE(budget.Take(1000, 99 * kIntakeMessageOverhead));  // alone over the limit
    held.push_back(budget.Take(10, 0));
    EXPECT_FALSE(budget.Take(10000, 0));  // count
    EXPECT_EQ(budget.HeldMessages(), 3u);

    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto report = budget.DueReport(t0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->messages, 3u);
    EXPECT_EQ(report->bytes, 11100u);
    EXPECT_FALSE(budget.DueReport(t0 + std::chrono::seconds(5)));  // nothing new

    EXPECT_FALSE(budget.Take(7, 0));
    EXPECT_FALSE(budget.DueReport(t0 + std::chrono::milliseconds(500)));
    EXPECT_FALSE(budget.Take(7, 0));
    EXPECT_FALSE(budget.DueReport(t0 + std::chrono::milliseconds(999)));
    report = budget.DueReport(t0 + std::chrono::seconds(1));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->messages, 2u);
    EXPECT_EQ(report->bytes, 14u);
    // After a quiet spell a drop is reported at once.
    EXPECT_FALSE(budget.Take(5, 0));
    report = budget.DueReport(t0 + std::chrono::seconds(10));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->messages, 1u);

    IntakeBudget::Ticket moved = std::move(held[1]);
    held.clear();
    EXPECT_EQ(budget.HeldMessages(), 1u);
    EXPECT_EQ(budget.HeldBytes(), 5 * kIntakeMessageOverhead);
    moved = IntakeBudget::Ticket();
    EXPECT_EQ(budget.HeldMessages(), 0u);
    EXPECT_EQ(budget.HeldBytes(), 0u);
}

// Both workers held by slow handlers, then a flood: what fits waits, the
// rest is dropped unparsed and counted, the err line comes at most once a
// (fake) second, and once the workers are free every accepted request is
// served with its usual log line and the budget is empty again.
class FloodedEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        rpc_ = std::make_unique<JsonRPC>("test", nullptr, clock_);
        rpc_->RegisterNormalRequestCallback("hold", [this](JsonPtr, JsonRPC*) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++holding_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
        rpc_->RegisterNormalRequestCallback("echo", [this](JsonPtr request, JsonRPC*) {
            std::lock_guard<std::mutex> lock(mutex_);
            served_.push_back(request->at("id").get<int>());
        });
        Feed(Request(1, "hold", "{}"));
        Feed(Request(2, "hold", "{}"));
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_ == 2; }));
    }

    void TearDown() override { Release(); }

    void Feed(const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        char topic[] = "system/request";
        rpc_->OnReceive(topic, buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_LE(rpc_->IntakeHeldBytes(), kIntakeMaxBytes);
        EXPECT_LE(rpc_->IntakeHeldMessages(), kIntakeMaxMessages);
    }

    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    std::vector<int> Served(std::size_t count) {
        EXPECT_TRUE(testsupport::WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return served_.size() >= count;
        }));
        std::lock_guard<std::mutex> lock(mutex_);
        return served_;
    }

    testsupport::LogCapture log_;
    testsupport::FakeClock clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;          // guarded by mutex_
    bool released_ = false;    // guarded by mutex_
    std::vector<int> served_;  // guarded by mutex_
    std::unique_ptr<JsonRPC> rpc_;
};

TEST_F(FloodedEndpoint, LargeMessagesAreDroppedUnparsedAndCounted) {
    // About 270 KiB of text that parses to about 9 MiB.
    const std::string params = Repeat("[", "{}", 90000, "]");
    const int flood = 20;
    for (int id = 100; id < 100 + flood; ++id) {
        Feed(Request(id, "echo", params));
    }
    const std::size_t waiting = rpc_->IntakeHeldMessages() - 2;
    EXPECT_GE(waiting, 1u);
    EXPECT_LT(waiting, 4u);
    EXPECT_EQ(log_.Count("Receive normal request"), 2 + static_cast<int>(waiting));
    EXPECT_EQ(log_.Count("parse error"), 0);
    // One report so far: the first drop, at once.
    EXPECT_EQ(log_.Count("too much waiting for a worker"), 1);
    EXPECT_TRUE(log_.Contains("too much waiting for a worker: 1 message(s) of"));

    clock_.Advance(std::chrono::seconds(1));
    Feed(Request(200, "echo", params));
    const std::size_t later = flood - waiting;  // every drop after the first, this one included
    EXPECT_EQ(log_.Count("too much waiting for a worker"), 2);
    EXPECT_TRUE(log_.Contains("too much waiting for a worker: " + std::to_string(later) +
                              " message(s) of"));

    Release();
    auto served = Served(waiting);
    std::sort(served.begin(), served.end());  // two workers: any order
    ASSERT_EQ(served.size(), waiting);
    for (std::size_t i = 0; i < served.size(); ++i) {
        EXPECT_EQ(served[i], 100 + static_cast<int>(i));
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return rpc_->IntakeHeldMessages() == 0; }));
    EXPECT_EQ(rpc_->IntakeHeldBytes(), 0u);
    Feed(Request(300, "echo", "{}"));
    EXPECT_EQ(Served(waiting + 1).back(), 300);
}

TEST_F(FloodedEndpoint, SmallMessagesAreBoundedByCount) {
    const int flood = static_cast<int>(kIntakeMaxMessages) + 40;
    for (int id = 100; id < 100 + flood; ++id) {
        Feed(Request(id, "echo", "[]"));
    }
    const std::size_t accepted = kIntakeMaxMessages - 2;
    EXPECT_EQ(rpc_->IntakeHeldMessages(), kIntakeMaxMessages);
    EXPECT_EQ(log_.Count("too much waiting for a worker"), 1);

    Release();
    EXPECT_EQ(Served(accepted).size(), accepted);
    EXPECT_TRUE(testsupport::WaitFor([&] { return rpc_->IntakeHeldMessages() == 0; }));
    EXPECT_EQ(rpc_->IntakeHeldBytes(), 0u);
}

}  // namespace
