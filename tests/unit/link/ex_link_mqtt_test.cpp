#include "link/ex_link_mqtt.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/wait_for.h"

using testsupport::LogCapture;
using testsupport::MosquittoBroker;
using testsupport::MqttPeer;
using testsupport::WaitFor;

namespace {

struct Received {
    std::string topic;
    std::string payload;
    int length;
};

// Collects what a ChannelCallback receives. Declared before the link: the
// link's receive thread may call into it until the link is destroyed.
class Inbox {
public:
    ChannelCallback Callback() {
        return [this](char* topic, char* payload, int length) {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back({topic, std::string(payload, static_cast<size_t>(length)), length});
        };
    }
    std::vector<Received> Items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t Size() const { return Items().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Received> items_;
};

class LinkTest : public ::testing::Test {
protected:
    std::unique_ptr<ExLinkMQTT> MakeLink() {
        return std::make_unique<ExLinkMQTT>("local", broker.address(), "system_mgmt_test", "", "",
                                            "", "", "");
    }

    LogCapture log;  // first in, last out: outlives the link's threads
    MosquittoBroker broker;
};

TEST_F(LinkTest, CallbackRegisteredBeforeBrokerIsSubscribedOnConnect) {
    Inbox inbox;
    auto link = MakeLink();
    MQTTChannel channel("test/in");
    EXPECT_TRUE(link->RegisterChannelCallback(inbox.Callback(), channel));
    EXPECT_TRUE(log.Contains("local: connection doesn't establish"));

    broker.Start();
    ASSERT_TRUE(log.WaitFor("MQTT reconnected"));
    ASSERT_TRUE(log.WaitFor("success to subscribe"));
    MqttPeer peer(broker.address(), "peer");
    peer.Publish("test/in", "hello");
    ASSERT_TRUE(WaitFor([&] { return inbox.Size() == 1; }));
    EXPECT_EQ(inbox.Items()[0].payload, "hello");
    EXPECT_EQ(inbox.Items()[0].length, 5);
}

TEST_F(LinkTest, RoutesByExactTopicAndKeepsFirstCallback) {
    broker.Start();
    Inbox first, second, wildcard;
    auto link = MakeLink();
    MQTTChannel in("test/in");
    MQTTChannel in_again("test/in");
    MQTTChannel wild("w/#");
    ASSERT_TRUE(link->RegisterChannelCallback(first.Callback(), in));
    EXPECT_FALSE(link->RegisterChannelCallback(second.Callback(), in_again));
    EXPECT_TRUE(log.Contains("local: topic test/in has been subscribed!"));
    ASSERT_TRUE(link->RegisterChannelCallback(wildcard.Callback(), wild));
    ASSERT_TRUE(log.WaitFor("success to subscribe", 2));

    MqttPeer peer(broker.address(), "peer");
    peer.Publish("test/in", "");  // zero-length payload
    peer.Publish("w/b", "dropped");
    peer.Publish("test/in", "x");
    ASSERT_TRUE(WaitFor([&] { return first.Size() == 2; }));
    // The broker delivers "w/b" through the "w/#" subscription, but routing
    // is by exact topic: no callback has "w/b", so it is logged and dropped.
    ASSERT_TRUE(log.WaitFor("local: no callback for above topic"));
    EXPECT_EQ(first.Items()[0].length, 0);
    EXPECT_EQ(first.Items()[1].payload, "x");
    EXPECT_EQ(second.Size(), 0u);
    EXPECT_EQ(wildcard.Size(), 0u);
}

TEST_F(LinkTest, WriteFailsWhileDisconnectedAndSucceedsAfterReconnect) {
    auto link = MakeLink();
    MQTTChannel out("test/out");
    EXPECT_EQ(link->Write("payload", &out), 10);
    EXPECT_TRUE(log.Contains("local: no connection!"));

    broker.Start();
    ASSERT_TRUE(WaitFor([&] { return link->IsConnected(); }));
    MqttPeer peer(broker.address(), "peer");
    peer.Subscribe("test/out");
    EXPECT_EQ(link->Write("payload", &out), 0);
    std::vector<std::uint8_t> bytes{'a', 0, 'b'};
    EXPECT_EQ(link->Write(bytes, &out), 0);
    ASSERT_TRUE(peer.WaitCount("test/out", 2));
    EXPECT_EQ(peer.Payloads("test/out")[0], "payload");
    EXPECT_EQ(peer.Payloads("test/out")[1], std::string("a\0b", 3));

    MQTTChannel no_topic("");
    EXPECT_EQ(link->Write("x", &no_topic), 10);
    EXPECT_TRUE(log.Contains("local: must specify topic for MQTT writing!"));
    ExLinkChannel wrong_kind(7);
    EXPECT_EQ(link->Write("x", &wrong_kind), 10);
    EXPECT_TRUE(log.Contains("local: invalid channel type: 7"));

    link->SetDefaultTopic("test/out", 0, 0);
    EXPECT_EQ(link->Write("default", nullptr), 0);
    ASSERT_TRUE(peer.WaitCount("test/out", 3));
}

TEST_F(LinkTest, BrokerRestartResubscribesEveryTopicInOrder) {
    broker.Start();
    Inbox a, b, c;
    auto link = MakeLink();
    MQTTChannel ca("t/a"), cb("t/b"), cc("t/c");
    ASSERT_TRUE(link->RegisterChannelCallback(a.Callback(), ca));
    ASSERT_TRUE(link->RegisterChannelCallback(b.Callback(), cb));
    ASSERT_TRUE(WaitFor([&] { return link->IsConnected(); }));
    ASSERT_TRUE(link->RegisterChannelCallback(c.Callback(), cc));
    // All three acknowledged before the broker goes: a subscription still in
    // flight when it stops is never acknowledged (on a slow machine the
    // broker can stop before the request is even sent).
    ASSERT_TRUE(WaitFor([&] { return link->AcknowledgedSubscriptions() == 3; }));

    broker.Stop();
    ASSERT_TRUE(log.WaitFor("ConnectionLost!"));
    MQTTChannel out("t/a");
    EXPECT_EQ(link->Write("lost", &out), 10);

    const size_t before = log.Lines().size();
    broker.Start();
    ASSERT_TRUE(log.WaitFor("MQTT reconnected", 2, 20000));
    ASSERT_TRUE(WaitFor([&] { return link->IsConnected(); }));
    std::vector<std::string> order;
    auto lines = log.Lines();
    // The first pass after the restart; a failed subscription would start
    // another pass, which is allowed to repeat the list.
    for (size_t i = before; i < lines.size() && order.size() < 3; ++i) {
        auto pos = lines[i].find("subscribe: topic: ");
        if (pos != std::string::npos) {
            order.push_back(lines[i].substr(pos + 18, 3));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"t/a", "t/b", "t/c"}));

    ASSERT_TRUE(WaitFor([&] { return link->AcknowledgedSubscriptions() >= 6; }));
    MqttPeer peer(broker.address(), "peer");
    peer.Publish("t/c", "back");
    ASSERT_TRUE(WaitFor([&] { return c.Size() == 1; }));
    EXPECT_EQ(link->Write("again", &out), 0);
}

// Subscriptions that keep failing are asked for again 1 s after the first
// failure, then 2, 4, 8, 16 and 30 s, and every 30 s from then on; never
// earlier. Timed on a fake clock; the broker is real. (A qos the client
// refuses at once stands in for a broker that keeps refusing.)
TEST_F(LinkTest, RefusedSubscriptionIsRetriedOnTheBackoffSchedule) {
    broker.Start();
    testsupport::FakeClock clock;
    Inbox ok, refused;
    auto link = std::make_unique<ExLinkMQTT>("local", broker.address(), "system_mgmt_test", "", "",
                                             "", "", "", clock);
    ASSERT_TRUE(WaitFor([&] { return link->IsConnected(); }));
    MQTTChannel good("t/ok"), bad("t/bad", /*qos=*/3);
    ASSERT_TRUE(link->RegisterChannelCallback(ok.Callback(), good));
    EXPECT_TRUE(link->RegisterChannelCallback(refused.Callback(), bad));
    EXPECT_TRUE(log.Contains("] Failed!"));
    ASSERT_TRUE(log.WaitFor("local: re-subscribe in ", 1));

    const std::vector<long> schedule{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    auto scheduled = [&] {
        std::vector<long> delays;
        for (const auto& line : log.Lines()) {
            const auto pos = line.find("local: re-subscribe in ");
            if (pos != std::string::npos) {
                delays.push_back(std::stol(line.substr(pos + 23)));
            }
        }
        return delays;
    };
    for (size_t i = 0; i + 1 < schedule.size(); ++i) {
        SCOPED_TRACE(i);
        const int passes = log.Count("subscribe: topic: t/bad");
        ASSERT_TRUE(clock.AwaitWaiters(1));
        clock.Advance(std::chrono::milliseconds(schedule[i] - 1));
        EXPECT_EQ(log.Count("subscribe: topic: t/bad"), passes) << "retried early";
        clock.Advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(log.WaitFor("local: re-subscribe in ", static_cast<int>(i) + 2));
        EXPECT_EQ(log.Count("subscribe: topic: t/bad"), passes + 1);
    }
    EXPECT_EQ(scheduled(), schedule);

    // Every pass asks for all recorded topics: the good one keeps working.
    MqttPeer peer(broker.address(), "peer");
    peer.Publish("t/ok", "still here");
    ASSERT_TRUE(WaitFor([&] { return ok.Size() == 1; }));
    link.reset();  // ends the retry thread while the clock still exists
}

// The watchdog reads whether the delivery thread is inside a receive callback
// (and since when, on the link's clock) and how many messages it handed over.
TEST_F(LinkTest, HealthShowsTheCallbackInProgressAndCountsHandedOverMessages) {
    broker.Start();
    testsupport::FakeClock clock;
    auto link = std::make_unique<ExLinkMQTT>("local", broker.address(), "system_mgmt_test", "", "",
                                             "", "", "", clock);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    MQTTChannel in("test/in");
    ASSERT_TRUE(
        link->RegisterChannelCallback([released](char*, char*, int) { released.wait(); }, in));
    ASSERT_TRUE(log.WaitFor("success to subscribe"));
    EXPECT_TRUE(link->Health().connected);
    EXPECT_FALSE(link->Health().delivering_since);

    MqttPeer peer(broker.address(), "peer");
    peer.Publish("test/in", "held");
    ASSERT_TRUE(WaitFor([&] { return link->Health().delivering_since.has_value(); }));
    const Clock::SteadyTime started = clock.SteadyNow();
    clock.Advance(std::chrono::seconds(30));
    EXPECT_EQ(*link->Health().delivering_since, started);
    EXPECT_EQ(link->Health().delivered, 0u);

    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return link->Health().delivered == 1; }));
    EXPECT_FALSE(link->Health().delivering_since);
    link.reset();  // ends the retry thread while the clock still exists
}

// With the broker away, every reconnect attempt moves the stamp the watchdog
// reads, so a link that keeps trying is told from one that gave up.
TEST_F(LinkTest, HealthStampsEachReconnectAttemptWhileTheBrokerIsDown) {
    testsupport::FakeClock clock;
    auto link = std::make_unique<ExLinkMQTT>("local", broker.address(), "system_mgmt_test", "", "",
                                             "", "", "", clock);
    EXPECT_FALSE(link->Health().connected);
    EXPECT_EQ(link->Health().last_connect_event, clock.SteadyNow());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        clock.Advance(std::chrono::minutes(1));
        const Clock::SteadyTime now = clock.SteadyNow();
        // paho retries 1 s after the first failure, then 2 s.
        ASSERT_TRUE(WaitFor([&] { return link->Health().last_connect_event == now; }));
    }
    broker.Start();
    ASSERT_TRUE(WaitFor([&] { return link->Health().connected; }, std::chrono::seconds(20)));
    link.reset();
}

// paho reports each publish only when the report would be logged; at debug
// level every publish still gets its line.
TEST(LinkPublishReport, LoggedAtDebugLevel) {
    LogCapture log(spdlog::level::debug);
    MosquittoBroker broker;
    broker.Start();
    auto link = std::make_unique<ExLinkMQTT>("local", broker.address(), "system_mgmt_test", "",
                                             "", "", "", "");
    ASSERT_TRUE(WaitFor([&] { return link->IsConnected(); }));
    MQTTChannel out("test/out");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(link->Write("payload", &out), 0);
    }
    EXPECT_TRUE(log.WaitFor("local, success to publish msg on test/out", 3));
    link.reset();
}

TEST(LinkConstruction, NeverLogsThePasswordAndRefusesEmptyClientId) {
    LogCapture log;
    MosquittoBroker broker;  // not started: the link only tries to connect
    {
        ExLinkMQTT link("local", broker.address(), "cid", "user", "s3cret-pass", "", "", "");
        EXPECT_TRUE(log.Contains("user: user, password: ***"));
        EXPECT_FALSE(log.Contains("s3cret-pass"));
    }
    {
        ExLinkMQTT link("local", broker.address(), "", "", "", "", "", "");
        EXPECT_TRUE(log.Contains("client_id must be set."));
        MQTTChannel out("t");
        EXPECT_EQ(link.Write("x", &out), 10);
    }
}

}  // namespace
