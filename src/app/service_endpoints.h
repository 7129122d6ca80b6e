// The service's three JSON-RPC endpoints on its link, each bound to its
// receive and send topics. Start-up and the tests that stand in for it
// build them here, so both follow one channel table.
#pragma once

#include <memory>

#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"

struct ServiceEndpoints {
    // One receive topic each: the subscriptions the first round makes.
    static constexpr int kReceiveTopics = 3;

    std::shared_ptr<JsonRPC> server;  // "system_srv": requests in, responses out
    std::shared_ptr<JsonRPC> notify;  // "system_cli": notifications out
    std::shared_ptr<JsonRPC> agent;   // "system_cli_mqtt_agent": calls to mqtt_agent
};

// Creates the endpoints in that order and binds each as it is created.
// Binding subscribes the receive topic, so requests may arrive at once.
ServiceEndpoints BindServiceEndpoints(const std::shared_ptr<ExLinkMQTT>& link);
