// An endpoint bound to two test topics on the shared broker rig, and a plain
// MQTT peer on the far side of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"
#include "support/log_capture.h"
#include "support/mqtt_peer.h"
#include "support/service_rig.h"
#include "support/wait_for.h"

class BrokerEndpoint : public ::testing::Test {
protected:
    static constexpr char kReceiveTopic[] = "test/in";
    static constexpr char kSendTopic[] = "test/out";

    void SetUp() override {
        bus_ = std::make_unique<testsupport::BrokerLink>("sm-endpoint");
        link_ = bus_->link;
        rpc_ = std::make_unique<JsonRPC>("test_endpoint", link_);
        bus_->Bind(*rpc_, kReceiveTopic, kSendTopic);
        peer_ = bus_->MakePeer("sm-peer", {kSendTopic});
    }

    void TearDown() override {
        peer_.reset();
        rpc_.reset();
        link_.reset();
        bus_.reset();
    }

    // Another connected link on the test broker.
    std::shared_ptr<ExLinkMQTT> MakeLink(const std::string& client_id) {
        return bus_->MakeLink(client_id);
    }

    testsupport::LogCapture log_;  // before any thread that logs
    std::unique_ptr<testsupport::BrokerLink> bus_;
    std::shared_ptr<ExLinkMQTT> link_;
    std::unique_ptr<JsonRPC> rpc_;
    std::unique_ptr<testsupport::MqttPeer> peer_;
};
