#include "smctl/smctl_client.h"

#include <unistd.h>

#include <random>
#include <thread>
#include <utility>

#include "app/protocol.h"
#include "jsonrpc/json_rpc.h"
#include "link/ex_link_channel.h"
#include "link/ex_link_mqtt.h"

namespace {

// Every client of the broker needs an id of its own: a second connection
// with the same id would push the first one off.
std::string UniqueClientId() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digits(0, 0xffffff);
    char text[48];
    std::snprintf(text, sizeof text, "smctl-%ld-%06x", static_cast<long>(::getpid()),
                  digits(device));
    return text;
}

}  // namespace

SmctlClient::SmctlClient(const std::string& host, int port)
    : address_("mqtt://" + host + ":" + std::to_string(port)), client_id_(UniqueClientId()) {}

SmctlClient::~SmctlClient() {
    // The endpoint's pool and gate go before the link they are bound to.
    endpoint_.reset();
    link_.reset();
}

bool SmctlClient::Connect(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    link_ = std::make_shared<ExLinkMQTT>("smctl", address_, client_id_, "", "", "", "", "");
    // Bound before the connection is up: the link subscribes both topics as
    // it connects, before it reports itself connected, so no answer to a
    // request sent afterwards can be missed.
    MQTTChannel notifications(protocol::kNotificationTopic);
    link_->RegisterChannelCallback(
        [this](char*, char* payload, int length) {
            notifications_.Push(payload, length > 0 ? static_cast<std::size_t>(length) : 0);
        },
        notifications);
    endpoint_ = std::make_shared<JsonRPC>("smctl", link_);
    endpoint_->AssociationMQTTChannel(MQTTChannel(protocol::kResponseTopic),
                                      MQTTChannel(protocol::kRequestTopic));
    while (!link_->IsConnected()) {
        if (Clock::now() >= deadline || Interrupted()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool SmctlClient::Connected() const {
    return link_ && link_->IsConnected();
}

std::optional<nlohmann::json> SmctlClient::Call(const std::string& method,
                                                const nlohmann::json* params,
                                                std::chrono::milliseconds timeout) {
    nlohmann::json request = {{"method", method}};
    if (params) {
        request["params"] = *params;
    }
    JsonPtr response;
    calling_ = true;
    if (Interrupted()) {  // a stop that came just before calling_ was set
        calling_ = false;
        return std::nullopt;
    }
    try {
        // retries -1: one attempt only.
        response = endpoint_->SyncRequest(request, static_cast<int>(timeout.count()), -1);
    } catch (const std::exception&) {
        response.reset();  // not serialisable (invalid UTF-8): nothing was sent
    }
    calling_ = false;
    if (!response) {
        return std::nullopt;
    }
    return *response;
}
