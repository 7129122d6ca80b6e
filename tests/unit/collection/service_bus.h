// The service's side of the bus as start-up builds it: a private broker, the
// link, and the "system_srv", "system_cli" and "system_cli_mqtt_agent"
// endpoints bound to their topics; plus one peer that plays both the client
// of the service and mqtt_agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"

class ServiceBus {
public:
    // `log` must already capture: the bus waits for the link's subscribe lines.
    explicit ServiceBus(const testsupport::LogCapture& log);
    ~ServiceBus();

    std::shared_ptr<JsonRPC> server;
    std::shared_ptr<JsonRPC> notify;
    std::shared_ptr<JsonRPC> agent;

    // Requests mqtt_agent received, in order; n is 1-based.
    bool WaitAgentRequests(size_t n);
    size_t AgentRequestCount() const;
    nlohmann::json AgentRequest(size_t n) const;
    // Answers request n with `members` ({"result": ...} or {"error": ...}).
    void AnswerAgent(size_t n, const nlohmann::json& members);

    // Publishes a request on "system/request".
    void Request(const nlohmann::json& request);
    std::vector<nlohmann::json> Responses() const;
    // The one object in "params" of every "notify_collect_sysinfo", in order.
    std::vector<nlohmann::json> Notifications() const;
    bool WaitNotifications(size_t n);
    // Returns once everything the link published before this call reached
    // the peer (a marker notification through the same link).
    void Drain();

private:
    testsupport::MosquittoBroker broker_;
    std::shared_ptr<ExLinkMQTT> link_;
    std::unique_ptr<testsupport::MqttPeer> peer_;
    int drains_ = 0;
};
