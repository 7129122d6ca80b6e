// smctl's session with the broker: one link with a client id of its own, a
// JSON-RPC endpoint for requests (system/request -> system/response) and the
// queue of the notifications seen on system/notification since Connect.
//
// Owns: the link, the endpoint and the notification queue.
// Threads: the caller's thread makes every call; the link's delivery thread
// fills the queue; Interrupt may be called from any thread (the signal
// thread). Notifications are queued on the delivery thread itself, so they
// keep their arrival order (an endpoint's worker pool would not). Responses
// are parsed by the endpoint, within the same bounds as the queue's.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "smctl/notification_queue.h"

class ExLinkMQTT;
class JsonRPC;

class SmctlClient {
public:
    using Clock = std::chrono::steady_clock;

    SmctlClient(const std::string& host, int port);
    ~SmctlClient();

    SmctlClient(const SmctlClient&) = delete;
    SmctlClient& operator=(const SmctlClient&) = delete;

    // Connects and subscribes; false when the broker does not accept the
    // connection within the timeout.
    bool Connect(std::chrono::milliseconds timeout);
    bool Connected() const;

    // Sends one request (never repeated: a repeated collection or download
    // request would start the work twice) and waits for its response;
    // nullopt when none arrives in time.
    std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json* params,
                                       std::chrono::milliseconds timeout);

    // The oldest notification not yet taken; nullopt when the deadline
    // passes first or after Interrupt.
    std::optional<SmctlNotification> NextNotification(Clock::time_point deadline) {
        return notifications_.Next(deadline);
    }
    std::size_t DroppedNotifications() const { return notifications_.Dropped(); }

    void Interrupt() { notifications_.Interrupt(); }
    bool Interrupted() const { return notifications_.Interrupted(); }
    // True while Call waits; such a wait cannot be cut short.
    bool Calling() const { return calling_.load(); }

    const std::string& Address() const { return address_; }

private:
    std::string address_;
    std::string client_id_;
    std::shared_ptr<ExLinkMQTT> link_;
    std::shared_ptr<JsonRPC> endpoint_;
    NotificationQueue notifications_;  // locks itself
    std::atomic<bool> calling_{false};
};
