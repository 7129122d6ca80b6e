// The bus of the service, on a private broker, for tests at unit level.
//
// BrokerLink: a mosquitto on a free loopback port and a connected link on it.
// ServiceRig: that, plus the service's endpoints bound through the real
// channel table (BindServiceEndpoints), a client on the service's topics and
// a scripted fake mqtt_agent.
//
// Ready means acknowledged: a rig is returned only once the broker has
// acknowledged every subscription of the link and of the peers, so no early
// message can be lost. Anything that does not come up throws.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"
#include "support/fake_agent.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"

namespace testsupport {

// Waits (bounded) until the broker has acknowledged `count` subscriptions of `link`.
bool WaitSubscriptions(const ExLinkMQTT& link, int count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

class BrokerLink {
public:
    explicit BrokerLink(const std::string& client_id = "system_mgmt_test");
    virtual ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Another connected link on the same broker.
    std::shared_ptr<ExLinkMQTT> MakeLink(const std::string& client_id);
    // Binds `rpc` to its topics and waits until its subscription is acknowledged.
    void Bind(JsonRPC& rpc, const std::string& receive_topic, const std::string& send_topic);
    // A peer on the broker, subscribed (acknowledged) to `topics`.
    std::unique_ptr<MqttPeer> MakePeer(const std::string& client_id,
                                       const std::vector<std::string>& topics);

    MosquittoBroker broker;
    std::shared_ptr<ExLinkMQTT> link;
};

class ServiceRig : public BrokerLink {
public:
    ServiceRig();
    ~ServiceRig() override;

    std::shared_ptr<JsonRPC> server;  // "system_srv"
    std::shared_ptr<JsonRPC> notify;  // "system_cli"
    std::shared_ptr<JsonRPC> agent;   // "system_cli_mqtt_agent"
    // The far sides: a client of the service and mqtt_agent.
    std::unique_ptr<MqttPeer> client;
    std::unique_ptr<FakeAgent> mqtt_agent;

    // Publishes a request on "system/request"; Send builds it (params left
    // out when null).
    void Request(const nlohmann::json& request);
    void Send(const std::string& method, const nlohmann::json& params, int id);
    std::vector<nlohmann::json> Responses() const;
    // The response with `id` (null if none arrives within `limit`).
    nlohmann::json WaitResponse(int id, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The one object in "params" of each notification named `method`, in order.
    std::vector<nlohmann::json> Notes(const std::string& method) const;
    bool WaitNotes(const std::string& method, size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Returns once everything the link published before this call reached
    // the client (a marker notification through the same link).
    void Drain();

private:
    int drains_ = 0;
};

}  // namespace testsupport
