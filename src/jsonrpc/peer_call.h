// One synchronous call to a peer service (mqtt_agent): send, wait, check the
// answer's "result" (and its "state" where the method has one), and hand back
// that "result" or the reason there is none. It logs nothing itself: each
// caller keeps its own lines for each reason.
//
// Threads: reentrant; CallPeer blocks its caller (never the link's delivery
// thread) for up to (retries + 2) timeouts, as SyncRequest does.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class JsonRPC;

namespace rpckit {

// Why a call gave no usable "result".
enum class PeerFailure {
    kNone,
    kNoEndpoint,       // no endpoint to call through
    kNotSent,          // the request could not be serialised (detail: why)
    kNoResponse,       // every attempt timed out or failed to send
    kErrorResponse,    // an "error" instead of a "result"
    kInvalidResponse,  // not an object, or neither "result" nor "error"
    kIncomplete,       // "result" not an object, or without a required member
    kMalformed,        // "result"."state" is not a string (detail: the type error)
    kNotSuccess,       // "result"."state" is not "success"
};

struct PeerCall {
    std::string method;
    std::vector<std::string> members;  // "result" must hold each
    bool state_success = false;        // "result"."state" must be "success"
    int timeout_ms = 5000;
    int retries = 1;
};

struct PeerReply {
    PeerFailure failure = PeerFailure::kNone;
    nlohmann::json result;  // the answer's "result" when failure is kNone
    std::string detail;     // the exception text of kNotSent and kMalformed

    bool Ok() const { return failure == PeerFailure::kNone; }
};

// Checks one answer against `call` (no "jsonrpc" or "id" check: the wait
// table matched the id already). Pure; never throws.
PeerReply ReadPeerResponse(const nlohmann::json& response, const PeerCall& call);

// {"method": call.method} through `endpoint`'s SyncRequest, then
// ReadPeerResponse. Never throws.
PeerReply CallPeer(JsonRPC* endpoint, const PeerCall& call);

}  // namespace rpckit
