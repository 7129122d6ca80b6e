// What every manager needs to serve methods on the service's endpoints, in
// one place: the id rule, the "params" check, the exception fence around a
// handler, notifications with their one-element "params" array, and the
// endpoint bindings a manager keeps (with its Association calls).
//
// Threads: the functions are reentrant. EndpointBindings is written at
// start-up (main thread) and read by handlers and background threads; its
// one mutex_ guards all three endpoint fields.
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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status_codes.h"
#include "jsonrpc/json_rpc.h"
#include "jsonrpc/peer_call.h"
#include "log/log.h"

namespace rpckit {

// A request that cannot be answered (an id that is not a number).
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request's "id" (IdValue). False when it has none (missing, not a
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

using MethodBody = std::function<void(const nlohmann::json& request)>;

// The whole of a request handler (ReqCallback<Method>): logs the request at
// debug, then runs `body` on it inside the fence; a null request is ignored.
// Never throws, so a handler is safe to call directly as well.
void Serve(const char* tag, const char* method, const JsonPtr& request,
           const MethodBody& body) noexcept;

// {"method": method, "params": [object]} on `client`; kRpcSendFailed when
// there is no client or the document cannot be serialised (logged under
// `tag`), else the endpoint's status. Never throws.
int Notify(const char* tag, JsonRPC* client, const char* method, nlohmann::json object);

// A manager's handler of one method; every handler has this signature.
template <typename Manager>
struct Method {
    const char* name;
    void (Manager::*handler)(const JsonPtr& request, JsonRPC* endpoint);
};

// The info and warn texts of a manager's Association calls, as each manager
// has always logged them ({} is the client's name).
struct AssociationTexts {
    const char* server = "";       // the server is bound and its methods registered
    const char* client = "";       // the client is bound
    const char* peer_exists = "";  // a named client of that name is bound already
    const char* peer_bound = "";   // a named client is bound
};

// The endpoints a manager is bound to: the server (receives its methods,
// sends the responses), the client (sends its notifications) and the named
// clients for the peers it calls. Shared by whatever calls those peers on the
// manager's behalf, so each endpoint is stored once.
class EndpointBindings {
public:
    explicit EndpointBindings(const char* tag, AssociationTexts texts = {});

    // The body of every AssociationJRPC: either endpoint may be empty; a
    // server gets `methods` registered (a name taken already is refused by
    // the endpoint, and its status is not examined).
    template <typename Manager>
    void Associate(Manager* manager, std::shared_ptr<JsonRPC> server,
                   std::shared_ptr<JsonRPC> client,
                   std::initializer_list<Method<Manager>> methods) {
        std::vector<std::pair<const char*, RequestHandler>> handlers;
        for (const Method<Manager>& method : methods) {
            handlers.emplace_back(method.name, [manager, handler = method.handler](
                                                   const JsonPtr& request, JsonRPC* endpoint) {
                (manager->*handler)(request, endpoint);
            });
        }
        Associate(std::move(server), std::move(client), handlers);
    }
    // The body of every AssociationClientJRPC: false (with its line) for an
    // empty endpoint or a name bound already, whose first binding stays.
    bool AssociatePeer(const std::string& name, std::shared_ptr<JsonRPC> peer);

    void SetServer(std::shared_ptr<JsonRPC> server);
    void SetClient(std::shared_ptr<JsonRPC> client);
    // False when `name` is already bound (the first binding stays).
    bool AddClient(const std::string& name, std::shared_ptr<JsonRPC> client);
    // Binds `name`, replacing an earlier binding.
    void ReplaceClient(const std::string& name, std::shared_ptr<JsonRPC> client);

    std::shared_ptr<JsonRPC> Server() const;
    std::shared_ptr<JsonRPC> Client() const;
    std::shared_ptr<JsonRPC> NamedClient(const std::string& name) const;

    // rpckit::Notify on the client endpoint.
    int Notify(const char* method, nlohmann::json object) const;
    // SendResponse on the server endpoint, or on `fallback` without one;
    // kRpcSendFailed when there is neither.
    int Respond(const nlohmann::json& result, std::int64_t id, JsonRPC* fallback = nullptr) const;
    // CallPeer on the named client `name` (kNoEndpoint when none is bound).
    PeerReply CallPeer(const std::string& name, const PeerCall& call) const;

private:
    void Associate(std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client,
                   const std::vector<std::pair<const char*, RequestHandler>>& handlers);

    const char* const tag_;
    const AssociationTexts texts_;
    mutable std::mutex mutex_;
    std::shared_ptr<JsonRPC> server_;                          // guarded by mutex_
    std::shared_ptr<JsonRPC> client_;                          // guarded by mutex_
    std::map<std::string, std::shared_ptr<JsonRPC>> clients_;  // guarded by mutex_
};

}  // namespace rpckit
