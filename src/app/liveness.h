// Whether the service still serves, for the service manager's watchdog: each
// endpoint's workers take a no-op within the bound, the link's delivery
// thread is not stuck in a receive callback, and the link is connected or
// still trying with its back-off moving.
// Threads: the watchdog's thread (never an endpoint's worker, nor paho's).
#pragma once

#include <chrono>
#include <string>

#include "app/service_endpoints.h"
#include "base/clock.h"
#include "link/ex_link_mqtt.h"

struct Liveness {
    bool alive = false;
    // "serving", "waiting for the broker" or "not serving: <why>".
    std::string state;
};

// A receive callback may run this long: it only posts to the workers.
inline constexpr std::chrono::seconds kDeliveryBound{10};
// paho's longest pause between two reconnect attempts (10 s) and its connect
// timeout (30 s), with room for a slow board.
inline constexpr std::chrono::seconds kReconnectBound{45};

// The link's part alone, at `now`.
Liveness LinkLiveness(const LinkHealth& health, Clock::SteadyTime now);

// The whole probe: waits for the workers until `deadline` at most.
Liveness ProbeLiveness(const ServiceEndpoints& endpoints, const ExLinkMQTT& link, Clock& clock,
                       Clock::SteadyTime deadline);
