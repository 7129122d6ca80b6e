// smctl's session with the broker: one link with a client id of its own, a
// JSON-RPC endpoint for requests (system/request -> system/response) and a
// queue of the notifications seen on system/notification since Connect.
//
// Owns: the link, the endpoint and the notification queue (guarded by
// mutex_, with interrupted_).
// Threads: the caller's thread makes every call; the link's delivery thread
// fills the queue; Interrupt may be called from any thread (the signal
// thread). Notifications are queued on the delivery thread itself, so they
// keep their arrival order (an endpoint's worker pool would not).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class ExLinkMQTT;
class JsonRPC;

// One notification: the payload exactly as published, and its parsed form
// (an object; shared, so that moving a notification cannot throw).
struct SmctlNotification {
    std::string text;
    std::shared_ptr<const nlohmann::json> doc;
    std::string Method() const;
    // The one object of "params" (an empty object when the shape differs).
    nlohmann::json Params() const;
};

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
    std::optional<SmctlNotification> NextNotification(Clock::time_point deadline);

    void Interrupt();
    bool Interrupted() const;
    // True while Call waits; such a wait cannot be cut short.
    bool Calling() const { return calling_.load(); }

    const std::string& Address() const { return address_; }

private:
    void OnNotification(const char* payload, int length);

    std::string address_;
    std::string client_id_;
    std::shared_ptr<ExLinkMQTT> link_;
    std::shared_ptr<JsonRPC> endpoint_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;              // signalled under mutex_
    std::deque<SmctlNotification> notifications_;  // guarded by mutex_
    bool interrupted_ = false;                     // guarded by mutex_
    std::atomic<bool> calling_{false};
};
