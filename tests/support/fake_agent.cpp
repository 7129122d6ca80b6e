/*
 * Answers JSON-RPC requests from a thread of its own, so a test can drive code that expects a live
 * agent. The thread takes each payload by index from what the peer has recorded, picks a reply and
 * publishes it on the response topic. Tests change the scripts and the fallback answer under the
 * mutex that picking also takes, so a change applies from the next pick on. Destruction raises a
 * flag under that mutex, wakes the thread and joins it.
 */
#include "support/fake_agent.h"

#include "app/constants.h"
#include "app/protocol.h"

namespace testsupport {

namespace {
std::string ResponseText(const nlohmann::json& request, const nlohmann::json& members) {
    nlohmann::json response = members;
    response["jsonrpc"] = "2.0";
    // A request without an id, or a payload that did not parse, is answered with a null id.
    response["id"] = request.is_object() ? request.value("id", nlohmann::json()) : nlohmann::json();
    return response.dump();
}
}  // namespace

AgentReply AgentReply::Result(nlohmann::json result) {
    return AgentReply{{{"result", std::move(result)}}};
}

AgentReply AgentReply::Error(int code, const std::string& message) {
    return AgentReply{{{"error", {{"code", code}, {"message", message}}}}};
}

AgentReply AgentReply::Silence() {
    return AgentReply{};
}

AgentReply AgentReply::After(std::chrono::milliseconds wait) const {
    AgentReply r = *this;
    r.delay = wait;
    return r;
}

FakeAgent::FakeAgent(const std::string& broker_address, const std::string& client_id)
    : peer_(broker_address, client_id) {
    peer_.Subscribe(protocol::kAgentRequestTopic);  // returns once acknowledged
    thread_ = std::thread([this] { Loop(); });
}

FakeAgent::~FakeAgent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Cuts short a reply delay in progress; a thread waiting for a request sees the flag after its
    // bounded wait instead.
    stop_cv_.notify_all();
    thread_.join();
}

void FakeAgent::Script(const std::string& method, std::vector<AgentReply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Scripting a method again restarts it at its first reply. An empty list leaves the method to
    // the fallback answer.
    scripts_[method] = MethodScript{std::move(replies), 0};
}

void FakeAgent::SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    answer_ = std::move(answer);
}

void FakeAgent::Silent() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    answer_ = nullptr;
}

int FakeAgent::Requests() const {
    return static_cast<int>(peer_.Payloads(protocol::kAgentRequestTopic).size());
}

nlohmann::json FakeAgent::Request(size_t n) const {
    const auto payloads = peer_.Payloads(protocol::kAgentRequestTopic);
    if (n < 1 || n > payloads.size()) {
        return nlohmann::json();
    }
    // Parsing does not throw: a malformed payload comes back as a discarded value, not as null.
    return nlohmann::json::parse(payloads[n - 1], nullptr, false);
}

bool FakeAgent::WaitRequests(size_t n) const {
    return peer_.WaitCount(protocol::kAgentRequestTopic, n);
}

void FakeAgent::Reply(size_t n, const nlohmann::json& members) {
    peer_.Publish(protocol::kAgentResponseTopic, ResponseText(Request(n), members));
}

std::string FakeAgent::Pick(const nlohmann::json& request, std::chrono::milliseconds& delay) {
    delay = std::chrono::milliseconds(0);
    const std::string method =
        request.is_object() && request.contains("method") && request["method"].is_string()
            ? request["method"].get<std::string>()
            : std::string();
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scripts_.find(method);
        if (it != scripts_.end() && !it->second.replies.empty()) {
            MethodScript& script = it->second;
            const AgentReply& reply = script.replies[script.next];
            // The index stops at the last reply: three replies are used as 0, 1, 2, 2 and so on.
            if (script.next + 1 < script.replies.size()) {
                ++script.next;
            }
            delay = reply.delay;
            return reply.members.is_null() ? std::string() : ResponseText(request, reply.members);
        }
        // Copied so that SetAnswer or Silent can replace the stored one while this call runs.
        answer = answer_;
    }
    // Outside the lock: the answer may call back into the test.
    return answer && request.is_object() ? answer(request) : std::string();
}

void FakeAgent::Loop() {
    size_t handled = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        // Bounded wait so a stop is noticed.
        if (!peer_.WaitCount(protocol::kAgentRequestTopic, handled + 1, 100)) {
            continue;
        }
        // The count doubles as the index: with 0 handled, the loop waits for 1 payload and reads
        // element 0. It goes up even when no reply follows, so a silent request is not picked
        // again.
        const std::string payload = peer_.Payloads(protocol::kAgentRequestTopic)[handled++];
        std::chrono::milliseconds delay;
        const std::string reply = Pick(nlohmann::json::parse(payload, nullptr, false), delay);
        if (reply.empty()) {
            continue;
        }
        if (delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait releases the mutex, so tests can change scripts during a delay. Later
            // requests queue up behind it.
            if (stop_cv_.wait_for(lock, delay, [this] { return stop_; })) {
                return;
            }
        }
        peer_.Publish(protocol::kAgentResponseTopic, reply);
    }
}

}  // namespace testsupport
