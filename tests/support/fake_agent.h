// A stand-in for the mqtt_agent peer on "mqtt_agent/request/system": records
// every request and answers each one as scripted for its method (a result,
// an error, silence, each after an optional delay). Requests are answered
// one at a time, in arrival order, on the agent's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mqtt_peer.h"

namespace testsupport {

// One scripted answer: `members` ({"result": ...} or {"error": ...}) go out
// with the request's id after `delay`; null members: no answer at all.
struct AgentReply {
    nlohmann::json members;
    std::chrono::milliseconds delay{0};

    static AgentReply Result(nlohmann::json result);
    static AgentReply Error(int code, const std::string& message);
    static AgentReply Silence();
    AgentReply After(std::chrono::milliseconds wait) const;
};

class FakeAgent {
public:
    // A whole response text for a request; empty: stay silent.
    using Answer = std::function<std::string(const nlohmann::json& request)>;

    explicit FakeAgent(const std::string& broker_address,
                       const std::string& client_id = "fake_mqtt_agent");
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Replies for `method`, consumed in order, the last one repeating.
    void Script(const std::string& method, std::vector<AgentReply> replies);
    // Answers every request with `answer`, dropping every script.
    void SetAnswer(Answer answer);
    // Forgets every script and answer: nothing is answered from now on.
    void Silent();

    // Requests received so far; Request's n is 1-based (null when absent).
    int Requests() const;
    nlohmann::json Request(size_t n) const;
    bool WaitRequests(size_t n) const;
    // Answers request n by hand with `members`.
    void Reply(size_t n, const nlohmann::json& members);

private:
    struct MethodScript {
        std::vector<AgentReply> replies;
        size_t next = 0;
    };

    void Loop();
    // The text to send for `request` (empty: none) and when.
    std::string Pick(const nlohmann::json& request, std::chrono::milliseconds& delay);

    MqttPeer peer_;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;              // waits on mutex_ for stop_
    std::map<std::string, MethodScript> scripts_;  // guarded by mutex_
    Answer answer_;                                // guarded by mutex_
    bool stop_ = false;                            // guarded by mutex_
    std::thread thread_;
};

}  // namespace testsupport
