/*
 * Checks what a NotificationQueue accepts, what it gives up when full and how it hands
 * notifications out. Each test pushes raw JSON text and takes it back with Next, whose argument is
 * the time until which it may wait. The tests mostly pass the current time, so an empty queue
 * answers at once instead of blocking. Refused payloads are told from dropped ones: a refusal
 * shows in the result of Push, a drop only in the Dropped counter.
 */
#include "smctl/notification_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "jsonrpc/json_bounds.h"

namespace {

using Clock = NotificationQueue::Clock;

// The frame around a one-digit number is 42 bytes, so the text is 42 + pad bytes long; the size
// cases below rely on this being exact.
std::string Note(int n, std::size_t pad = 0) {
    return R"({"method":"n","params":[{"n":)" + std::to_string(n) + R"(,"pad":")" +
           std::string(pad, 'x') + "\"}]}";
}

bool Push(NotificationQueue& q, const std::string& text) {
    return q.Push(text.data(), text.size());
}

TEST(NotificationQueueTest, TakesOnlyBoundedObjects) {
    // An object holding `levels - 1` nested arrays: `levels` in all.
    const auto nested = [](int levels) {
        // The object itself is the first level, so nested(3) gives {"p":[[]]}: one object and two
        // arrays.
        const auto n = static_cast<std::size_t>(levels - 1);
        return R"({"p":)" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    // The two size cases pad the same note to exactly kMaxMessageBytes and to one byte more, which
    // shows that the limit itself is still accepted.
    const struct {
        const char* name;
        std::string payload;
        bool kept;
    } cases[] = {
        {"object", Note(1), true},
        {"nested to the limit", nested(kMaxMessageNesting), true},
        {"nested past the limit", nested(kMaxMessageNesting + 1), false},
        {"largest message", Note(1, kMaxMessageBytes - Note(1).size()), true},
        {"one byte over", Note(1, kMaxMessageBytes - Note(1).size() + 1), false},
        {"array", "[1,2]", false},
        {"string", "\"text\"", false},
        {"truncated", R"({"method":"n")", false},
        {"two values", "{}{}", false},
        {"comment", "{} // no", false},
        {"invalid UTF-8", "{\"m\":\"\xff\"}", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        NotificationQueue q;
        EXPECT_EQ(Push(q, c.payload), c.kept) << c.name;
        // A refused payload must also leave nothing behind in the queue, not merely return false.
        EXPECT_EQ(q.Next(Clock::now()).has_value(), c.kept) << c.name;
    }
}

TEST(NotificationQueueTest, KeepsTheNewestWithinCountAndBytes) {
    NotificationQueue q;
    const int pushed = static_cast<int>(NotificationQueue::kMaxKeptNotifications) + 10;
    for (int i = 0; i < pushed; ++i) {
        ASSERT_TRUE(Push(q, Note(i)));
    }
    // Ten more than the queue holds were pushed, and Push still returned true: a full queue makes
    // room by dropping its oldest entry, so numbers 0 to 9 are gone.
    EXPECT_EQ(q.Dropped(), 10u);
    for (int i = 10; i < pushed; ++i) {  // the oldest went, the rest in order
        auto next = q.Next(Clock::now());
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Params()["n"], i);
    }
    EXPECT_FALSE(q.Next(Clock::now()));

    // Large notifications: the byte bound holds first.
    const std::size_t pad = 1024 * 1024 - 100;
    // A note with a one-digit number is 1048576 - 100 + 42 = 1048518 bytes here, so the division
    // gives how many fit by bytes alone.
    const std::size_t fit = NotificationQueue::kMaxKeptBytes / Note(0, pad).size();
    for (std::size_t i = 0; i < fit + 2; ++i) {
        ASSERT_TRUE(Push(q, Note(static_cast<int>(i), pad)));
    }
    // The counter runs on over the queue's life: 10 from the first half and 2 from this one. Notes
    // 0 and 1 went, so number 2 is now the oldest.
    EXPECT_EQ(q.Dropped(), 12u);
    auto oldest = q.Next(Clock::now());
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->Params()["n"], 2);
}

TEST(NotificationQueueTest, InterruptEndsAWaitAndEveryLaterOne) {
    NotificationQueue q;
    ASSERT_TRUE(Push(q, Note(1)));
    q.Interrupt();
    EXPECT_TRUE(q.Interrupted());
    // With an unlimited wait, a queue that forgot the interrupt after reporting it would hang
    // here.
    EXPECT_FALSE(q.Next(Clock::time_point::max()));  // returns at once although one waits
}

// Params gives the object only when params is an array of exactly one object; for other shapes it
// gives an empty object, and a method that is not a string reads as empty, so callers need no type
// checks.
TEST(NotificationQueueTest, ParamsOnlyOfTheOneObjectShape) {
    const struct {
        const char* payload;
        const char* method;
        const char* params;
    } cases[] = {
        {R"({"method":"m","params":[{"a":1}]})", "m", R"({"a":1})"},
        {R"({"method":"m","params":[{"a":1},{"b":2}]})", "m", "{}"},
        {R"({"method":"m","params":{"a":1}})", "m", "{}"},
        {R"({"method":7,"params":[1]})", "", "{}"},
    };
    for (const auto& c : cases) {
        NotificationQueue q;
        ASSERT_TRUE(Push(q, c.payload)) << c.payload;
        auto n = q.Next(Clock::now());
        ASSERT_TRUE(n);
        EXPECT_EQ(n->Method(), c.method) << c.payload;
        EXPECT_EQ(n->Params().dump(), c.params) << c.payload;
    }
}

}  // namespace
