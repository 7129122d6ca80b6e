/*
 * Feeds LinkLiveness a table of link states built relative to a fixed time and checks both the
 * verdict and the status text.
 */
#include "app/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using std::chrono::seconds;

TEST(LinkLiveness, TellsAStuckDeliveryOrAGivenUpLinkFromOneThatServesOrWaits) {
    // Far enough from zero that subtracting 3600 seconds stays positive.
    const Clock::SteadyTime now = Clock::SteadyTime(std::chrono::hours(100));
    struct Case {
        const char* name;
        bool connected;
        std::optional<seconds> delivering_for;  // nothing: idle
        seconds since_connect_event;
        bool alive;
        std::string state;
    };
    // Rows come in pairs just either side of a limit: a delivery of 9 s passes and 11 s fails;
    // while disconnected, a connect event 44 s old passes and 46 s fails. In the last row that
    // event is 1 s old, so the stuck delivery alone decides.
    const Case cases[] = {
        {"connected-idle", true, std::nullopt, seconds(3600), true, "serving"},
        {"connected-short-callback", true, seconds(9), seconds(3600), true, "serving"},
        {"connected-callback-stuck", true, seconds(11), seconds(3600), false,
         "not serving: the link's delivery is stuck"},
        {"reconnecting", false, std::nullopt, seconds(44), true, "waiting for the broker"},
        {"no-longer-reconnecting", false, std::nullopt, seconds(46), false,
         "not serving: the link no longer reconnects"},
        {"reconnecting-callback-stuck", false, seconds(11), seconds(1), false,
         "not serving: the link's delivery is stuck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkHealth health;
        health.connected = c.connected;
        if (c.delivering_for) {
            // An idle case leaves delivering_since at its default.
            health.delivering_since = now - *c.delivering_for;
        }
        health.last_connect_event = now - c.since_connect_event;
        const Liveness liveness = LinkLiveness(health, now);
        EXPECT_EQ(liveness.alive, c.alive);
        EXPECT_EQ(liveness.state, c.state);
    }
}

}  // namespace
