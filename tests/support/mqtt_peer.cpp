#include "support/mqtt_peer.h"

#include <MQTTClient.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {
int Arrived(void* context, char* topic, int topic_len, MQTTClient_message* message) {
    return MqttPeer::OnArrived(context, topic, topic_len, message);
}
}  // namespace

MqttPeer::MqttPeer(const std::string& address, const std::string& client_id) {
    MQTTClient_createOptions create_opts = MQTTClient_createOptions_initializer;
    create_opts.MQTTVersion = MQTTVERSION_5;
    std::string uri = address;
    if (uri.rfind("mqtt://", 0) == 0) {
        uri = "tcp://" + uri.substr(7);
    }
    MQTTClient client = nullptr;
    if (MQTTClient_createWithOptions(&client, uri.c_str(), client_id.c_str(),
                                     MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                     &create_opts) != MQTTCLIENT_SUCCESS) {
        throw std::runtime_error("peer: create failed");
    }
    client_ = client;
    MQTTClient_setCallbacks(client, this, nullptr, &Arrived, nullptr);
    MQTTClient_connectOptions conn = MQTTClient_connectOptions_initializer5;
    conn.keepAliveInterval = 10;
    conn.cleanstart = 1;
    MQTTResponse resp = MQTTClient_connect5(client, &conn, nullptr, nullptr);
    int rc = resp.reasonCode;
    MQTTResponse_free(resp);
    if (rc != MQTTCLIENT_SUCCESS) {
        throw std::runtime_error("peer: connect failed: " + std::to_string(rc));
    }
}

MqttPeer::~MqttPeer() {
    MQTTClient client = client_;
    MQTTClient_disconnect5(client, 1000, MQTTREASONCODE_SUCCESS, nullptr);
    MQTTClient_destroy(&client);
}

void MqttPeer::Subscribe(const std::string& topic) {
    MQTTResponse resp = MQTTClient_subscribe5(client_, topic.c_str(), 1, nullptr, nullptr);
    int rc = resp.reasonCode;
    MQTTResponse_free(resp);
    if (rc > 2) {
        throw std::runtime_error("peer: subscribe failed: " + std::to_string(rc));
    }
}

void MqttPeer::Publish(const std::string& topic, const std::string& payload) {
    MQTTResponse resp =
        MQTTClient_publish5(client_, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, 0, nullptr, nullptr);
    MQTTResponse_free(resp);
}

int MqttPeer::OnArrived(void* context, char* topic, int /*topic_len*/, void* message) {
    auto* self = static_cast<MqttPeer*>(context);
    auto* msg = static_cast<MQTTClient_message*>(message);
    PeerMessage m{
        topic, std::string(static_cast<char*>(msg->payload), static_cast<size_t>(msg->payloadlen))};
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(std::move(m));
    }
    self->cv_.notify_all();
    MQTTClient_freeMessage(&msg);
    MQTTClient_free(topic);
    return 1;
}

std::vector<PeerMessage> MqttPeer::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::string> MqttPeer::Payloads(const std::string& topic) const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : messages_) {
        if (m.topic == topic) {
            out.push_back(m.payload);
        }
    }
    return out;
}

bool MqttPeer::WaitCount(const std::string& topic, size_t count, int limit_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
        size_t n = 0;
        for (const auto& m : messages_) {
            n += m.topic == topic;
        }
        return n >= count;
    });
}

void MqttPeer::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

}  // namespace testsupport
