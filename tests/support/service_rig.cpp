/*
 * Brings up a private broker, a link on it, the service's endpoints and then the peers that talk
 * to them, waiting for connections and subscriptions before going on. Requests leave through
 * client; answers and notifications come back into client's record, which Responses, Notes and
 * Drain parse anew on every poll. Reading does not consume that record, so earlier messages stay
 * visible to later calls. Require turns a setup step that fails or times out into an exception.
 */
#include "support/service_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/constants.h"
#include "app/protocol.h"
#include "app/service_endpoints.h"
#include "support/wait_for.h"

namespace testsupport {

namespace {
constexpr char kDrainMethod[] = "test.drain";

// Malformed text gives a discarded value instead of an exception; is_object() is false for it, so
// the callers that test this skip it.
nlohmann::json Parse(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false);
}

void Require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("service rig: " + what);
    }
}
}  // namespace

bool WaitSubscriptions(const ExLinkMQTT& link, int count, std::chrono::milliseconds limit) {
    return WaitFor([&] { return link.AcknowledgedSubscriptions() >= count; }, limit);
}

BrokerLink::BrokerLink(const std::string& client_id) {
    broker.Start();
    link = MakeLink(client_id);
}

BrokerLink::~BrokerLink() = default;

std::shared_ptr<ExLinkMQTT> BrokerLink::MakeLink(const std::string& client_id) {
    auto made =
        std::make_shared<ExLinkMQTT>("local", broker.address(), client_id, "", "", "", "", "");
    Require(WaitFor([&] { return made->IsConnected(); }), "link " + client_id + " did not connect");
    return made;
}

void BrokerLink::Bind(JsonRPC& rpc, const std::string& receive_topic,
                      const std::string& send_topic) {
    // Read before binding: with 2 acknowledged so far, the wait is for 3. Read afterwards, it
    // might already include the new one, and the wait would be for one too many.
    const int before = link->AcknowledgedSubscriptions();
    Require(rpc.AssociationMQTTChannel(MQTTChannel(receive_topic), MQTTChannel(send_topic)),
            "binding " + receive_topic + " failed");
    Require(WaitSubscriptions(*link, before + 1), receive_topic + " was not acknowledged");
}

std::unique_ptr<MqttPeer> BrokerLink::MakePeer(const std::string& client_id,
                                               const std::vector<std::string>& topics) {
    auto peer = std::make_unique<MqttPeer>(broker.address(), client_id);
    for (const auto& topic : topics) {
        peer->Subscribe(topic);  // synchronous: returns on the acknowledgement
    }
    return peer;
}

ServiceRig::ServiceRig() : BrokerLink(kClientId) {
    const int before = link->AcknowledgedSubscriptions();
    ServiceEndpoints endpoints = BindServiceEndpoints(link);
    server = std::move(endpoints.server);
    notify = std::move(endpoints.notify);
    agent = std::move(endpoints.agent);
    // One receive topic per endpoint.
    Require(WaitSubscriptions(*link, before + 3),
            "the endpoints' subscriptions were not acknowledged");
    client = MakePeer("test_client", {protocol::kResponseTopic, protocol::kNotificationTopic});
    mqtt_agent = std::make_unique<FakeAgent>(broker.address());
}

// The peers go first, then the endpoints. The base class then releases link before broker, in
// reverse order of declaration, so the broker object still exists while the rig's own reference to
// the link goes.
ServiceRig::~ServiceRig() {
    mqtt_agent.reset();
    client.reset();
    server.reset();
    notify.reset();
    agent.reset();
}

void ServiceRig::Request(const nlohmann::json& request) {
    client->Publish(protocol::kRequestTopic, request.dump());
}

void ServiceRig::Send(const std::string& method, const nlohmann::json& params, int id) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // Null alone drops the key; an empty object or array is still sent as params.
    if (!params.is_null()) {
        request["params"] = params;
    }
    Request(request);
}

std::vector<nlohmann::json> ServiceRig::Responses() const {
    std::vector<nlohmann::json> out;
    for (const auto& payload : client->Payloads(protocol::kResponseTopic)) {
        out.push_back(Parse(payload));
    }
    return out;
}

nlohmann::json ServiceRig::WaitResponse(int id, std::chrono::milliseconds limit) {
    nlohmann::json found;
    WaitFor(
        [&] {
            // The oldest match wins, so an id used twice in one test finds its first answer again.
            // A response with no id reads as -1.
            for (const auto& response : Responses()) {
                if (response.is_object() && response.value("id", -1) == id) {
                    found = response;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::vector<nlohmann::json> ServiceRig::Notes(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& payload : client->Payloads(protocol::kNotificationTopic)) {
        const nlohmann::json message = Parse(payload);
        if (!message.is_object() || message.value("method", "") != method) {
            continue;
        }
        // Every notification carries exactly one object in an array.
        EXPECT_TRUE(message["params"].is_array() && message["params"].size() == 1 &&
                    message["params"][0].is_object())
            << payload;
        // A params value that is not an array, or is empty, still adds a null entry, so the count
        // and positions match what arrived while the expectation above fails the test.
        out.push_back(message["params"].is_array() && !message["params"].empty()
                          ? message["params"][0]
                          : nlohmann::json());
    }
    return out;
}

bool ServiceRig::WaitNotes(const std::string& method, size_t count,
                           std::chrono::milliseconds limit) const {
    return WaitFor([&] { return Notes(method).size() >= count; }, limit);
}

void ServiceRig::Drain() {
    // Each call gets its own number: the second Drain waits for 2 and is not satisfied by the 1
    // still in the client's record.
    ++drains_;
    const int marker = drains_;
    nlohmann::json note = {{"method", kDrainMethod}, {"params", marker}};
    notify->SendNotification(note);
    const bool drained = WaitFor([&] {
        for (const auto& payload : client->Payloads(protocol::kNotificationTopic)) {
            const nlohmann::json message = Parse(payload);
            if (message.is_object() && message.value("method", "") == kDrainMethod &&
                message["params"] == marker) {
                return true;
            }
        }
        return false;
    });
    Require(drained, "drain marker did not arrive");
}

}  // namespace testsupport
