#include "app/service_endpoints.h"

#include "app/constants.h"
#include "app/protocol.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[MAIN]";

// A refused subscribe request does not fail a binding (the link retries it);
// only a topic that is not the endpoint's to take does.
void Bind(JsonRPC& endpoint, const char* receive, const char* send) {
    if (!endpoint.AssociationMQTTChannel(MQTTChannel(receive), MQTTChannel(send))) {
        LOG_ERROR("{} [{}] endpoint {} not bound to {} / {}", endpoint.Name(), receive, send);
    }
}
}  // namespace

ServiceEndpoints BindServiceEndpoints(const std::shared_ptr<ExLinkMQTT>& link) {
    // Receive channel first, send channel second.
    ServiceEndpoints endpoints;
    endpoints.server = std::make_shared<JsonRPC>(kServerEndpointName, link);
    Bind(*endpoints.server, protocol::kRequestTopic, protocol::kResponseTopic);
    endpoints.notify = std::make_shared<JsonRPC>(kNotifyEndpointName, link);
    Bind(*endpoints.notify, protocol::kNotificationTopic, protocol::kNotificationTopic);
    endpoints.agent = std::make_shared<JsonRPC>(kAgentEndpointName, link);
    Bind(*endpoints.agent, protocol::kAgentResponseTopic, protocol::kAgentRequestTopic);
    return endpoints;
}
