/*
 * Performs one blocking request and folds each outcome, exceptions included, into a PeerReply.
 * CallPeer covers the failures before an answer exists and passes the answer to ReadPeerResponse,
 * which checks from the outside inwards, so the first check that fails names the reason.
 */
#include "jsonrpc/peer_call.h"

#include <exception>
#include <utility>

#include "jsonrpc/json_rpc.h"

namespace rpckit {

namespace {
PeerReply Failed(PeerFailure failure, std::string detail = {}) {
    PeerReply reply;
    reply.failure = failure;
    reply.detail = std::move(detail);
    return reply;
}
}  // namespace

PeerReply ReadPeerResponse(const nlohmann::json& response, const PeerCall& call) {
    if (!response.is_object()) {
        return Failed(PeerFailure::kInvalidResponse);
    }
    const auto result = response.find("result");
    // "result" is looked up first, so an answer holding both "result" and "error" is judged by its
    // "result" alone.
    if (result == response.end()) {
        return Failed(response.contains("error") ? PeerFailure::kErrorResponse
                                                 : PeerFailure::kInvalidResponse);
    }
    if (!result->is_object()) {
        return Failed(PeerFailure::kIncomplete);
    }
    for (const std::string& member : call.members) {
        if (!result->contains(member)) {
            return Failed(PeerFailure::kIncomplete);
        }
    }
    // With state_success set, {"state":"busy"} gives kNotSuccess, {"state":1} makes get throw and
    // gives kMalformed, and a missing "state" gives kIncomplete.
    if (call.state_success) {
        const auto state = result->find("state");
        if (state == result->end()) {
            return Failed(PeerFailure::kIncomplete);
        }
        try {
            if (state->get<std::string>() != "success") {
                return Failed(PeerFailure::kNotSuccess);
            }
        } catch (const std::exception& e) {
            return Failed(PeerFailure::kMalformed, e.what());
        }
    }
    PeerReply reply;
    // A copy, so the reply does not depend on the response document.
    reply.result = *result;
    return reply;
}

PeerReply CallPeer(JsonRPC* endpoint, const PeerCall& call) {
    if (endpoint == nullptr) {
        return Failed(PeerFailure::kNoEndpoint);
    }
    JsonPtr response;
    try {
        nlohmann::json request = {{"method", call.method}};
        response = endpoint->SyncRequest(request, call.timeout_ms, call.retries);
    } catch (const std::exception& e) {
        return Failed(PeerFailure::kNotSent, e.what());
    } catch (...) {
        return Failed(PeerFailure::kNotSent, "unknown exception");
    }
    // An empty pointer is how SyncRequest reports that no answer came, so it must be tested before
    // the dereference below.
    if (!response) {
        return Failed(PeerFailure::kNoResponse);
    }
    return ReadPeerResponse(*response, call);
}

}  // namespace rpckit
