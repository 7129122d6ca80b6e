// An endpoint bound to a private mosquitto, and a plain MQTT peer on the far
// side of its two topics.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/wait_for.h"

class BrokerEndpoint : public ::testing::Test {
protected:
    static constexpr char kReceiveTopic[] = "test/in";
    static constexpr char kSendTopic[] = "test/out";

    void SetUp() override {
        broker_.Start();
        link_ = MakeLink("sm-endpoint");
        rpc_ = std::make_unique<JsonRPC>("test_endpoint", link_);
        ASSERT_TRUE(
            rpc_->AssociationMQTTChannel(MQTTChannel(kReceiveTopic), MQTTChannel(kSendTopic)));
        ASSERT_TRUE(log_.WaitFor("success to subscribe"));
        peer_ = std::make_unique<testsupport::MqttPeer>(broker_.address(), "sm-peer");
        peer_->Subscribe(kSendTopic);
    }

    void TearDown() override {
        peer_.reset();
        rpc_.reset();
        link_.reset();
    }

    // A connected link on the test broker.
    std::shared_ptr<ExLinkMQTT> MakeLink(const std::string& client_id) {
        auto link =
            std::make_shared<ExLinkMQTT>("local", broker_.address(), client_id, "", "", "", "", "");
        EXPECT_TRUE(testsupport::WaitFor([&] { return link->IsConnected(); }));
        return link;
    }

    testsupport::LogCapture log_;  // before any thread that logs
    testsupport::MosquittoBroker broker_;
    std::shared_ptr<ExLinkMQTT> link_;
    std::unique_ptr<JsonRPC> rpc_;
    std::unique_ptr<testsupport::MqttPeer> peer_;
};
