// What every manager needs to serve methods on the service's endpoints, in
// one place: the id rule, the "params" check, the exception fence around a
// handler, notifications with their one-element "params" array, and the
// endpoint bindings a manager keeps.
//
// Threads: the functions are reentrant. EndpointBindings is written at
// start-up (main thread) and read by handlers and background threads; its
// one mutex_ guards all three fields.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status_codes.h"
#include "jsonrpc/json_rpc.h"
#include "log/log.h"

namespace rpckit {

// A request that cannot be answered (an id that is not a number).
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request's "id" as a signed 64-bit number: integers as they are,
// floating ids truncated toward zero. False when it has none (missing, not a
// number, out of range).
bool ReadId(const nlohmann::json& request, std::int64_t* id);
// ReadId or throw Refused.
std::int64_t RequestId(const nlohmann::json& request);

// The request's "params" when it is an object holding every one of
// `members`. Otherwise nullptr after an err line under `tag`: "method:
// <method>, invalid parameter" without "params", `missing` when a member is
// absent.
const nlohmann::json* RequiredParams(const char* tag, const char* method,
                                     const nlohmann::json& request,
                                     std::initializer_list<const char*> members,
                                     const char* missing);

// params[name] as a T; a member of another type throws (the fence logs it).
template <typename T>
T Member(const nlohmann::json& params, const char* name) {
    return params.at(name).get<T>();
}

// Runs `body`; an exception that escapes it becomes the err line
// "<method> not answered: <what>" under `tag`. Never throws.
void Fence(const char* tag, const char* method, const std::function<void()>& body) noexcept;

using MethodBody = std::function<void(const nlohmann::json& request, JsonRPC* endpoint)>;

// Serves one request of `method`: logs it at debug, then runs `body` on it
// inside the fence (a null request is ignored). Never throws.
void Serve(const char* tag, const char* method, const JsonPtr& request, JsonRPC* endpoint,
           const MethodBody& body) noexcept;
// A request handler that Serves every request with `body`.
RequestHandler MethodHandler(const char* tag, const char* method, MethodBody body);

// {"method": method, "params": [object]} on `client`; kRpcSendFailed when
// there is no client or the document cannot be serialised (logged under
// `tag`), else the endpoint's status. Never throws.
int Notify(const char* tag, JsonRPC* client, const char* method, nlohmann::json object);

// The endpoints a manager is bound to: the server (receives its methods,
// sends the responses), the client (sends its notifications) and named
// clients for the peers it calls.
class EndpointBindings {
public:
    void SetServer(std::shared_ptr<JsonRPC> server);
    void SetClient(std::shared_ptr<JsonRPC> client);
    // False when `name` is already bound (the first binding stays).
    bool AddClient(const std::string& name, std::shared_ptr<JsonRPC> client);

    std::shared_ptr<JsonRPC> Server() const;
    std::shared_ptr<JsonRPC> Client() const;
    std::shared_ptr<JsonRPC> NamedClient(const std::string& name) const;

    // rpckit::Notify on the client endpoint.
    int Notify(const char* tag, const char* method, nlohmann::json object) const;
    // SendResponse on the server endpoint, or on `fallback` without one;
    // kRpcSendFailed when there is neither.
    int Respond(const nlohmann::json& result, std::int64_t id, JsonRPC* fallback = nullptr) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<JsonRPC> server_;                          // guarded by mutex_
    std::shared_ptr<JsonRPC> client_;                          // guarded by mutex_
    std::map<std::string, std::shared_ptr<JsonRPC>> clients_;  // guarded by mutex_
};

}  // namespace rpckit
