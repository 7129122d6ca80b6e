// A stand-in for the mqtt_agent peer: answers each request published on
// "mqtt_agent/request/system" with whatever `answer` returns for it (a JSON
// text; empty = stay silent) and counts the requests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/mqtt_peer.h"

class FakeAgent {
public:
    using Answer = std::function<std::string(const nlohmann::json& request)>;

    explicit FakeAgent(const std::string& broker_address);
    ~FakeAgent();

    void SetAnswer(Answer answer);
    // An answer carrying the two URLs in "result"."data".
    void AnswerUrls(const std::string& note, const std::string& url);
    void Silent();
    int Requests() const;

private:
    void Loop();

    testsupport::MqttPeer peer_;
    mutable std::mutex mutex_;
    Answer answer_;  // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
