// One JSON-RPC 2.0 endpoint carried over a pair of MQTT channels.
//
// Owns: its worker pool (2 workers), the request-handler table and the
// notification-handler list (both guarded by handlers_mutex_), the wait table
// for synchronous calls (own locks, see wait_table.h), the atomic
// next-request-id counter and the intake budget (own lock, intake_budget.h):
// a message that would take the endpoint past it is dropped before it is
// parsed, and the drops are reported at most once a second.
// Threads: the receive entry runs on the link's delivery thread and never
// throws; handlers run on the pool's workers; send operations and SyncRequest
// may be called from any thread except the delivery thread (SyncRequest).
// The channel settings are written once by AssociationMQTTChannel (under
// association_mutex_) before associated_ is set; senders read them only after
// seeing associated_ set, so they need no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/status_codes.h"
#include "jsonrpc/intake_budget.h"
#include "jsonrpc/thread_pool.h"
#include "jsonrpc/wait_table.h"
#include "link/ex_link_channel.h"

class ExLink;
class JsonRPC;

using JsonPtr = std::shared_ptr<nlohmann::json>;
using RequestHandler = std::function<void(const JsonPtr& request, JsonRPC* endpoint)>;
using NotificationHandler = std::function<void(JsonPtr notification)>;

// A received id as a signed 64-bit number: integers as they are, a
// floating-point id truncated toward zero. False when `value` is not a number
// or has no such value (it cannot be one of ours).
bool IdValue(const nlohmann::json& value, std::int64_t* id);

class JsonRPC {
public:
    // A null link makes an endpoint that receives only what OnReceive is
    // given and whose sends fail with kRpcSendFailed. `clock` times the
    // synchronous calls (response deadlines, waits for a free node).
    JsonRPC(const std::string& name, std::shared_ptr<ExLink> link, Clock& clock = SystemClock());
    ~JsonRPC();

    JsonRPC(const JsonRPC&) = delete;
    JsonRPC& operator=(const JsonRPC&) = delete;

    bool AssociationMQTTChannel(const MQTTChannel& receive, const MQTTChannel& send);
    int RegisterNormalRequestCallback(const std::string& method, RequestHandler handler);
    int RegisterNotificationRequestCallback(const std::string& method, NotificationHandler handler);

    // Sending side. Serialisation errors (invalid UTF-8, a non-object
    // document) throw nlohmann::json exceptions to the caller.
    int SendRequest(nlohmann::json& request, std::int64_t id);
    int SendNotification(nlohmann::json& notification);
    int SendResponse(const nlohmann::json& result, std::int64_t id);
    int SendErrorResponse(const nlohmann::json& error, std::int64_t id);
    // Blocks until the response of the request arrives or every attempt
    // (retries + 2) timed out; empty pointer when none was obtained.
    JsonPtr SyncRequest(nlohmann::json& request, int timeout_ms, int retries);

    // Receive entry bound to the receive channel (the link's ChannelCallback).
    void OnReceive(char* topic, char* payload, int length);

    const std::string& Name() const { return name_; }
    // Wait nodes not held by a synchronous call (diagnostics and tests).
    int FreeWaitNodes() const { return wait_table_.FreeCount(); }
    // Messages taken in and not yet handled, and their estimated weight
    // (diagnostics and tests).
    std::size_t IntakeHeldMessages() const { return intake_.HeldMessages(); }
    std::size_t IntakeHeldBytes() const { return intake_.HeldBytes(); }
    // Liveness: a no-op passes through the worker queue by `deadline` on the
    // endpoint's clock (ThreadPool::Probe). Not from this endpoint's workers.
    bool ProbeWorkers(Clock::SteadyTime deadline) { return pool_.Probe(deadline, clock_); }
    // The workers themselves, for test builds that wedge them on purpose.
    ThreadPool& Workers() { return pool_; }

private:
    // The link keeps the receive callback for its whole life; the callback
    // reaches the endpoint only through this gate, which the destructor
    // closes, so a late message never lands in a destroyed endpoint.
    struct ReceiveGate {
        std::mutex mutex;
        JsonRPC* endpoint = nullptr;  // guarded by mutex
    };

    // `ticket` is the message's share of the intake budget; every task
    // posted for the message holds it until the task is done.
    void Dispatch(const JsonPtr& message, const std::shared_ptr<IntakeBudget::Ticket>& ticket);
    void ReportIntakeDrops();
    // Steps shared by responses and error responses: hand over to the waiter.
    void DispatchResponse(const JsonPtr& message);
    // Waits until a node is free for `id` (20 tries, one second apart).
    bool ObtainWaitNode(std::int64_t id);
    int Publish(const nlohmann::json& message);
    // A response or an error response: `member` is "result" or "error".
    int SendReply(const char* member, const nlohmann::json& value, std::int64_t id);

    // Declaration order matters on destruction: the notification list goes
    // first, then the pool drains while everything else (the intake budget
    // its tasks give back to included) still exists.
    std::string name_;
    std::shared_ptr<ExLink> link_;
    Clock& clock_;
    std::string receive_topic_;  // written once before associated_ is set
    int receive_qos_ = 0;
    int receive_retained_ = 0;
    std::string send_topic_;  // written once before associated_ is set
    int send_qos_ = 0;
    int send_retained_ = 0;
    std::atomic<bool> associated_{false};
    std::mutex association_mutex_;  // serialises AssociationMQTTChannel
    std::atomic<std::int64_t> next_id_{0};
    std::shared_ptr<ReceiveGate> gate_;
    mutable std::mutex handlers_mutex_;
    std::map<std::string, RequestHandler> request_handlers_;  // guarded by handlers_mutex_
    WaitTable wait_table_;
    IntakeBudget intake_;
    ThreadPool pool_{2};
    std::forward_list<NotificationHandler> notification_handlers_;  // guarded by handlers_mutex_
};
