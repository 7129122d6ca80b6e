/*
 * Gives a test the service's end of the bus and the far end at once. The constructor starts the
 * broker, connects the link, binds the endpoints to it and then attaches a recording peer, whose
 * subscriptions cover the response, notification and agent request topics. Queries reparse what
 * the peer has recorded on each call, so nothing is cached here and payloads stay readable in any
 * order. Requests and agent answers travel the other way, published by the same peer.
 */
#include "service_bus.h"

#include <stdexcept>

#include "app/constants.h"
#include "app/service_endpoints.h"
#include "support/wait_for.h"

using testsupport::MqttPeer;

namespace {
constexpr char kNotifyMethod[] = "notify_collect_sysinfo";
constexpr char kDrainMethod[] = "test.drain";

nlohmann::json Parse(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing here.
    return nlohmann::json::parse(text, nullptr, false);
}
}  // namespace

ServiceBus::ServiceBus(const testsupport::LogCapture& log) {
    broker_.Start();
    link_ = std::make_shared<ExLinkMQTT>(kLinkName, broker_.address(), "system_mgmt_test", "", "",
                                         "", "", "");
    if (!testsupport::WaitFor([this] { return link_->IsConnected(); })) {
        throw std::runtime_error("link did not connect");
    }
    ServiceEndpoints endpoints = BindServiceEndpoints(link_);
    server = std::move(endpoints.server);
    notify = std::move(endpoints.notify);
    agent = std::move(endpoints.agent);
    // A request published before the endpoints' subscriptions are in place would be lost, so three
    // subscribe lines must appear first.
    if (!log.WaitFor("success to subscribe", 3)) {
        throw std::runtime_error("endpoints did not subscribe");
    }
    peer_ = std::make_unique<MqttPeer>(broker_.address(), "collection_test_peer");
    peer_->Subscribe(kServerResponseTopic);
    peer_->Subscribe(kNotifyTopic);
    peer_->Subscribe(kAgentRequestTopic);
}

ServiceBus::~ServiceBus() {
    // Endpoints are released before the link they were bound to; broker_ is declared first and so
    // is destroyed last.
    peer_.reset();
    server.reset();
    notify.reset();
    agent.reset();
    link_.reset();
}

bool ServiceBus::WaitAgentRequests(size_t n) {
    return peer_->WaitCount(kAgentRequestTopic, n);
}

size_t ServiceBus::AgentRequestCount() const {
    return peer_->Payloads(kAgentRequestTopic).size();
}

nlohmann::json ServiceBus::AgentRequest(size_t n) const {
    const auto payloads = peer_->Payloads(kAgentRequestTopic);
    // Outside 1..size the result is a null value. AnswerAgent calls value() on it, which throws on
    // null, so wait for request n before answering it.
    return n >= 1 && n <= payloads.size() ? Parse(payloads[n - 1]) : nlohmann::json();
}

void ServiceBus::AnswerAgent(size_t n, const nlohmann::json& members) {
    nlohmann::json response = members;
    response["jsonrpc"] = "2.0";
    response["id"] = AgentRequest(n).value("id", -1);
    peer_->Publish(kAgentResponseTopic, response.dump());
}

void ServiceBus::Request(const nlohmann::json& request) {
    peer_->Publish(kServerRequestTopic, request.dump());
}

std::vector<nlohmann::json> ServiceBus::Responses() const {
    std::vector<nlohmann::json> out;
    for (const auto& payload : peer_->Payloads(kServerResponseTopic)) {
        out.push_back(Parse(payload));
    }
    return out;
}

std::vector<nlohmann::json> ServiceBus::Notifications() const {
    std::vector<nlohmann::json> out;
    for (const auto& payload : peer_->Payloads(kNotifyTopic)) {
        const nlohmann::json message = Parse(payload);
        // Drain markers share this topic and are left out by their method name.
        if (message.value("method", "") == kNotifyMethod) {
            out.push_back(message["params"][0]);
        }
    }
    return out;
}

bool ServiceBus::WaitNotifications(size_t n) {
    return testsupport::WaitFor([&] { return Notifications().size() >= n; });
}

void ServiceBus::Drain() {
    // A fresh number per call keeps an old marker from ending a new wait: the second call sends 2
    // and ignores the recorded 1.
    ++drains_;
    nlohmann::json marker = {{"method", kDrainMethod}, {"params", drains_}};
    notify->SendNotification(marker);
    const bool drained = testsupport::WaitFor([&] {
        for (const auto& payload : peer_->Payloads(kNotifyTopic)) {
            const nlohmann::json message = Parse(payload);
            if (message.value("method", "") == kDrainMethod && message["params"] == drains_) {
                return true;
            }
        }
        return false;
    });
    if (!drained) {
        throw std::runtime_error("drain marker did not arrive");
    }
}
