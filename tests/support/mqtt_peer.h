// The far side of the link in tests: a plain paho client (MQTT 5, the
// asynchronous API behind blocking calls) that publishes raw payloads and
// records every message it receives on the topics it subscribed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct PeerMessage {
    std::string topic;
    std::string payload;
};

class MqttPeer {
public:
    MqttPeer(const std::string& address, const std::string& client_id);
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    void Subscribe(const std::string& topic);
    void Publish(const std::string& topic, const std::string& payload);

    std::vector<PeerMessage> Messages() const;
    std::vector<std::string> Payloads(const std::string& topic) const;
    // Waits (bounded) until at least `count` messages arrived on `topic`.
    bool WaitCount(const std::string& topic, size_t count, int limit_ms = 10000) const;
    void Clear();

    // paho trampoline (message is an MQTTAsync_message*).
    static int OnArrived(void* context, char* topic, int topic_len, void* message);

private:
    void* client_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<PeerMessage> messages_;  // guarded by mutex_
};

}  // namespace testsupport
