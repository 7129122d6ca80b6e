// One JSON-RPC 2.0 endpoint carried over a pair of MQTT channels.
//
// Owns: its worker pool (2 workers), the request-handler table and the
// notification-handler list (both guarded by handlers_mutex_), the wait table
// for synchronous calls (own locks, see wait_table.h) and the atomic
// next-request-id counter.
// Threads: the receive entry runs on the link's delivery thread and never
// throws; handlers run on the pool's workers; send operations and SyncRequest
// may be called from any thread except the delivery thread (SyncRequest).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "link/ex_link_channel.h"

class ExLinkMQTT;
class JsonRPC;

using JsonPtr = std::shared_ptr<nlohmann::json>;
using RequestHandler = std::function<void(JsonPtr request, JsonRPC* endpoint)>;
using NotificationHandler = std::function<void(JsonPtr notification)>;

// Status codes of the endpoint operations.
inline constexpr int kRpcOk = 0;
inline constexpr int kRpcMethodExists = 4;
inline constexpr int kRpcInvalidArgument = 6;
inline constexpr int kRpcSendFailed = 10;

class JsonRPC {
public:
    JsonRPC(const std::string& name, std::shared_ptr<ExLinkMQTT> link);
    ~JsonRPC();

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

private:
    // (The implementation adds its members here: channel settings, pool,
    // wait table, handler tables.)
    std::string name_;
    std::shared_ptr<ExLinkMQTT> link_;
};
