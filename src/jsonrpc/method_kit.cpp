/*
 * Wraps request handlers so that what they throw ends as a log line, and keeps the endpoints
 * through which responses, notifications and peer calls leave. Serve runs a handler body inside
 * Fence, so a throw from RequestId or Member in that body abandons the request without unwinding
 * into the endpoint. EndpointBindings copies a shared_ptr out under mutex_ and uses it after
 * unlocking: a slow send does not block other readers, and the endpoint outlives the call even if
 * it is rebound meanwhile.
 */
#include "jsonrpc/method_kit.h"

#include <utility>

#include "log/fence.h"
#include "log/log_excerpt.h"

namespace rpckit {

using nlohmann::json;

bool ReadId(const json& request, std::int64_t* id) {
    if (!request.is_object()) {
        return false;
    }
    const auto it = request.find("id");
    return it != request.end() && IdValue(*it, id);
}

// Repeats the lookup after a failed ReadId only to quote the offending value; a request without an
// id gives "id is not a number: none".
std::int64_t RequestId(const json& request) {
    std::int64_t id = 0;
    if (!ReadId(request, &id)) {
        const auto it = request.is_object() ? request.find("id") : request.end();
        // The replace handler substitutes invalid UTF-8. The default one would throw from dump,
        // and the caller would get that error instead of Refused.
        const std::string shown = (request.is_object() && it != request.end())
                                      ? it->dump(-1, ' ', false, json::error_handler_t::replace)
                                      : std::string("none");
        throw Refused("id is not a number: " + shown);
    }
    return id;
}

// The returned pointer points into `request`, so it is valid only while that document lives
// unchanged.
const json* RequiredParams(const char* tag, const char* method, const json& request,
                           std::initializer_list<const char*> members, const char* missing) {
    if (!request.is_object() || !request.contains("params")) {
        LOG_ERROR_T(tag, "{} [{}] method: {}, invalid parameter", method);
        return nullptr;
    }
    // On a const json, operator[] with an absent key is undefined behaviour, so the contains check
    // above must come first.
    const json& params = request["params"];
    // Starting from is_object makes "params": [1] fail with the `missing` text even when `members`
    // is empty.
    bool complete = params.is_object();
    for (const char* name : members) {
        complete = complete && params.contains(name);
    }
    if (!complete) {
        LOG_ERROR_T(tag, "{} [{}] {}", missing);
        return nullptr;
    }
    return &params;
}

// Being noexcept, this would end the process if an exception got past Fenced.
void Fence(const char* tag, const char* method, const std::function<void()>& body) noexcept {
    Fenced({tag, method, " not answered:"}, body);
}

void Serve(const char* tag, const char* method, const JsonPtr& request,
           const MethodBody& body) noexcept {
    if (!request) {
        return;
    }
    // The lambda captures by reference, which relies on the fence running it before Serve returns.
    // The dump for the log line is inside too, so a failure there is caught like one of the body.
    Fence(tag, method, [&] {
        if (spdlog::should_log(spdlog::level::debug)) {  // spare the dump when not logged
            LOG_DEBUG_T(tag, "{} [{}] receive JSON-RPC message: {}",
                        LogExcerpt(request->dump(-1, ' ', false, json::error_handler_t::replace)));
        }
        body(*request);
    });
}

int Notify(const char* tag, JsonRPC* client, const char* method, json object) {
    if (client == nullptr) {
        return kRpcSendFailed;
    }
    try {
        // For method "m" and object {"a":1} this builds {"method":"m","params":[{"a":1}]}.
        // json::array is spelled out because plain braces around a single value may be taken as
        // that value and not as an array.
        json notification = {{"method", method}, {"params", json::array({std::move(object)})}};
        return client->SendNotification(notification);
    } catch (const std::exception& e) {
        LOG_ERROR_T(tag, "{} [{}] {}: cannot serialise the notification: {}", method,
                    LogExcerpt(e.what()));
        return kRpcSendFailed;
    }
}

EndpointBindings::EndpointBindings(const char* tag, AssociationTexts texts)
    : tag_(tag), texts_(texts) {}

// Runs without mutex_, which is not recursive and which SetServer and SetClient take themselves.
// An empty endpoint leaves the earlier binding as it was.
void EndpointBindings::Associate(
    std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client,
    const std::vector<std::pair<const char*, RequestHandler>>& handlers) {
    if (server) {
        // Stored before its methods are registered, since a request can arrive as soon as a
        // callback is in place and its handler may then ask for Server().
        SetServer(server);
        for (const auto& [method, handler] : handlers) {
            server->RegisterNormalRequestCallback(method, handler);
        }
        LOG_INFO_T(tag_, "{} [{}] {}", texts_.server);
    }
    if (client) {
        SetClient(std::move(client));
        LOG_INFO_T(tag_, "{} [{}] {}", texts_.client);
    }
}

bool EndpointBindings::AssociatePeer(const std::string& name, std::shared_ptr<JsonRPC> peer) {
    if (!peer) {
        LOG_ERROR_T(tag_, "{} [{}] Association {} JRPC failed, input parameter is null.", name);
        return false;
    }
    // The test for a taken name and the insertion happen under one lock in AddClient, so of two
    // concurrent calls with the same name exactly one succeeds.
    if (!AddClient(name, std::move(peer))) {
        // The pattern is a run-time member, so fmt::runtime is needed and a malformed pattern
        // throws here instead of failing to compile. "{} is bound" with the name "a" gives "a is
        // bound".
        LOG_WARN_T(tag_, "{} [{}] {}", fmt::format(fmt::runtime(texts_.peer_exists), name));
        return false;
    }
    LOG_INFO_T(tag_, "{} [{}] {}", fmt::format(fmt::runtime(texts_.peer_bound), name));
    return true;
}

void EndpointBindings::SetServer(std::shared_ptr<JsonRPC> server) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = std::move(server);
}

void EndpointBindings::SetClient(std::shared_ptr<JsonRPC> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = std::move(client);
}

bool EndpointBindings::AddClient(const std::string& name, std::shared_ptr<JsonRPC> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.emplace(name, std::move(client)).second;
}

void EndpointBindings::ReplaceClient(const std::string& name, std::shared_ptr<JsonRPC> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_[name] = std::move(client);
}

std::shared_ptr<JsonRPC> EndpointBindings::Server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

std::shared_ptr<JsonRPC> EndpointBindings::Client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

// Uses find because operator[] would insert an empty entry for an unknown name, and AddClient
// would then take that name as bound.
std::shared_ptr<JsonRPC> EndpointBindings::NamedClient(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(name);
    return it == clients_.end() ? nullptr : it->second;
}

int EndpointBindings::Notify(const char* method, json object) const {
    const std::shared_ptr<JsonRPC> client = Client();
    // The qualification is required: inside the class the member Notify hides the free function.
    return rpckit::Notify(tag_, client.get(), method, std::move(object));
}

// A bound server wins over `fallback`, which is borrowed and must stay alive until this returns.
int EndpointBindings::Respond(const json& result, std::int64_t id, JsonRPC* fallback) const {
    const std::shared_ptr<JsonRPC> server = Server();
    JsonRPC* responder = server ? server.get() : fallback;
    if (responder == nullptr) {
        return kRpcSendFailed;
    }
    return responder->SendResponse(result, id);
}

// An unbound name yields a null pointer, which CallPeer reports as kNoEndpoint. The blocking wait
// happens with mutex_ free.
PeerReply EndpointBindings::CallPeer(const std::string& name, const PeerCall& call) const {
    const std::shared_ptr<JsonRPC> peer = NamedClient(name);
    return rpckit::CallPeer(peer.get(), call);
}

}  // namespace rpckit
