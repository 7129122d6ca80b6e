/*
 * Answers requests over a real broker from a thread of its own. The peer collects the payloads,
 * Loop takes them in order of arrival, and the answer function set at that moment decides the
 * reply. Tests may change the answer while the thread runs.
 */
#include "fake_agent.h"

#include "app/constants.h"

FakeAgent::FakeAgent(const std::string& broker_address) : peer_(broker_address, "fake_mqtt_agent") {
    // Subscribing comes before the thread starts, since Loop waits for payloads on this topic.
    peer_.Subscribe(kAgentRequestTopic);
    thread_ = std::thread([this] { Loop(); });
}

FakeAgent::~FakeAgent() {
    // The loop sees the flag after its current wait, and the join keeps the members alive until it
    // has ended.
    stop_.store(true);
    thread_.join();
}

void FakeAgent::SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
}

void FakeAgent::AnswerUrls(const std::string& note, const std::string& url) {
    // The texts are captured by copy because the answer runs later, on the loop's thread.
    SetAnswer([note, url](const nlohmann::json& request) {
        nlohmann::json r = {
            {"jsonrpc", "2.0"},
            {"id", request.at("id")},
            {"result", {{"state", "success"}, {"data", {{"note", note}, {"url", url}}}}}};
        return r.dump();
    });
}

void FakeAgent::Silent() {
    SetAnswer([](const nlohmann::json&) { return std::string(); });
}

int FakeAgent::Requests() const {
    return static_cast<int>(peer_.Payloads(kAgentRequestTopic).size());
}

void FakeAgent::Loop() {
    size_t handled = 0;
    while (!stop_.load()) {
        // Bounded wait so the destructor is noticed.
        if (!peer_.WaitCount(kAgentRequestTopic, handled + 1, 100)) {
            continue;
        }
        // The peer keeps all payloads, so the index moves on by one and none is answered twice.
        const std::string payload = peer_.Payloads(kAgentRequestTopic)[handled++];
        Answer answer;
        {
            // The function is copied under the lock and called outside it, so a slow answer does
            // not block SetAnswer.
            std::lock_guard<std::mutex> lock(mutex_);
            answer = answer_;
        }
        const auto request = nlohmann::json::parse(payload, nullptr, false);
        if (!answer || request.is_discarded()) {
            continue;
        }
        const std::string reply = answer(request);
        if (!reply.empty()) {
            peer_.Publish(kAgentResponseTopic, reply);
        }
    }
}
