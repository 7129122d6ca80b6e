#include "app/service_endpoints.h"

#include "app/constants.h"

ServiceEndpoints BindServiceEndpoints(const std::shared_ptr<ExLinkMQTT>& link) {
    // Receive channel first, send channel second.
    ServiceEndpoints endpoints;
    endpoints.server = std::make_shared<JsonRPC>(kServerEndpointName, link);
    endpoints.server->AssociationMQTTChannel(MQTTChannel(kServerRequestTopic),
                                             MQTTChannel(kServerResponseTopic));
    endpoints.notify = std::make_shared<JsonRPC>(kNotifyEndpointName, link);
    endpoints.notify->AssociationMQTTChannel(MQTTChannel(kNotifyTopic), MQTTChannel(kNotifyTopic));
    endpoints.agent = std::make_shared<JsonRPC>(kAgentEndpointName, link);
    endpoints.agent->AssociationMQTTChannel(MQTTChannel(kAgentResponseTopic),
                                            MQTTChannel(kAgentRequestTopic));
    return endpoints;
}
