/*
 * Turns the endpoints' worker probes and the link's health into one verdict, decided by the first
 * failure found. The workers are asked first; the link is then judged at a time read after those
 * waits.
 */
#include "app/liveness.h"

#include <memory>

Liveness LinkLiveness(const LinkHealth& health, Clock::SteadyTime now) {
    // Tested before the connection, because a connected link can still have a stuck callback; one
    // of exactly 10 s passes.
    if (health.delivering_since && now - *health.delivering_since > kDeliveryBound) {
        return {false, "not serving: the link's delivery is stuck"};
    }
    if (health.connected) {
        return {true, "serving"};
    }
    if (now - health.last_connect_event > kReconnectBound) {
        return {false, "not serving: the link no longer reconnects"};
    }
    return {true, "waiting for the broker"};
}

Liveness ProbeLiveness(const ServiceEndpoints& endpoints, const ExLinkMQTT& link, Clock& clock,
                       Clock::SteadyTime deadline) {
    // All three run on this thread, so their waits share the one deadline.
    for (const std::shared_ptr<JsonRPC>& endpoint :
         {endpoints.server, endpoints.notify, endpoints.agent}) {
        if (endpoint && !endpoint->ProbeWorkers(deadline)) {
            return {false, "not serving: the workers of " + endpoint->Name() + " are stuck"};
        }
    }
    return LinkLiveness(link.Health(), clock.SteadyNow());
}
