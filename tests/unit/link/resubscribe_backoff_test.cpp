// The re-subscribe back-off as bookkeeping: the delays it hands out and when
// a success brings it back to the first delay.
#include "link/resubscribe_backoff.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A pass of the given outcomes, answered in order after all were issued.
void Pass(ResubscribeBackoff& backoff, const std::vector<bool>& outcomes,
          std::vector<std::optional<milliseconds>>* delays = nullptr) {
    backoff.PassStarted();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        backoff.Issued();
    }
    backoff.PassIssued();
    for (bool ok : outcomes) {
        if (ok) {
            backoff.Succeeded(true);
        } else {
            auto delay = backoff.Failed(true);
            if (delays) {
                delays->push_back(delay);
            }
        }
    }
}

TEST(ResubscribeBackoff, DoublesFromOneSecondToThirtyAndStaysThere) {
    ResubscribeBackoff backoff;
    std::vector<milliseconds> delays{*backoff.Failed(false)};
    for (int i = 0; i < 7; ++i) {
        std::vector<std::optional<milliseconds>> got;
        Pass(backoff, {true, false, true}, &got);
        ASSERT_EQ(got.size(), 1u);
        delays.push_back(got[0].value());
    }
    EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                 milliseconds(4000), milliseconds(8000),
                                                 milliseconds(16000), milliseconds(30000),
                                                 milliseconds(30000), milliseconds(30000)}));
}

TEST(ResubscribeBackoff, FailuresWhileAPassIsScheduledShareIt) {
    ResubscribeBackoff backoff;
    EXPECT_EQ(backoff.Failed(false), milliseconds(1000));
    EXPECT_EQ(backoff.Failed(false), std::nullopt);
    std::vector<std::optional<milliseconds>> got;
    Pass(backoff, {false, false, false}, &got);
    EXPECT_EQ(got, (std::vector<std::optional<milliseconds>>{milliseconds(2000), std::nullopt,
                                                             std::nullopt}));
}

// A due pass that finds the link down does not run; the next failure is
// scheduled again (the delay keeps growing), and is not lost as "already
// scheduled".
TEST(ResubscribeBackoff, ADuePassIsTakenEvenWhenItDoesNotRun) {
    ResubscribeBackoff backoff;
    EXPECT_EQ(backoff.Failed(false), milliseconds(1000));
    backoff.RetryDue();
    EXPECT_FALSE(backoff.Pending());
    EXPECT_EQ(backoff.Failed(false), milliseconds(2000));
}

// What brings the next delay back to one second, after three failures.
TEST(ResubscribeBackoff, OnlyAWholeAcknowledgedPassResets) {
    struct Case {
        const char* name;
        std::function<void(ResubscribeBackoff&)> events;
        milliseconds next;
    };
    const Case cases[] = {
        {"every subscription of the pass acknowledged",
         [](ResubscribeBackoff& b) {
             Pass(b, {true, true});
         },
         milliseconds(1000)},
        {"one refused among acknowledged ones",
         [](ResubscribeBackoff& b) {
             Pass(b, {true, false});
         },
         milliseconds(16000)},
        {"an acknowledgement while the pass is still issuing",
         [](ResubscribeBackoff& b) {
             b.PassStarted();
             b.Issued();
             b.Succeeded(true);  // answered before the second request went out
             b.Issued();
             b.PassIssued();
         },
         milliseconds(8000)},
        {"a single subscription acknowledged outside a pass",
         [](ResubscribeBackoff& b) { b.Succeeded(false); }, milliseconds(8000)},
        {"a connection's pass acknowledged in full",
         [](ResubscribeBackoff& b) {
             b.PassStarted();
             b.Issued();
             b.Issued();
             b.Succeeded(true);
             b.PassIssued();
             b.Succeeded(true);
         },
         milliseconds(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResubscribeBackoff backoff;
        backoff.Failed(false);
        Pass(backoff, {false});
        Pass(backoff, {false});  // scheduled: 1 s, 2 s, 4 s; next 8 s
        c.events(backoff);
        EXPECT_EQ(backoff.NextDelay(), c.next);
    }
}

}  // namespace
