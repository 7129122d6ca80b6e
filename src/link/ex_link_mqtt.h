// The service's one link to the local MQTT 5 broker (paho MQTTAsync).
//
// Owns the paho client (never destroyed), the recorded subscriptions and the
// per-topic receive callbacks.
// Threads: constructed on the main thread; every paho callback (connection,
// subscribe/publish results, message routing, trace) runs on paho's threads;
// Subscribe/RegisterChannelCallback run on the main thread at start-up; Write
// runs on any thread.
// Locks: topics_mutex_ guards topics_ (held for a whole re-subscribe pass and
// by Subscribe while it checks and appends); callbacks_mutex_ guards callbacks_ (held only for an insert
// or a lookup, never while a callback runs). The two are never held together.
// connected_ and subscribe_acks_ are atomic and need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/status_codes.h"
#include "link/ex_link.h"
#include "link/ex_link_channel.h"

class ExLinkMQTT : public ExLink {
public:
    ExLinkMQTT(const std::string& name, const std::string& address, const std::string& client_id,
               const std::string& user, const std::string& password, const std::string& trust_store,
               const std::string& key_store, const std::string& private_key);
    ~ExLinkMQTT() override;

    ExLinkMQTT(const ExLinkMQTT&) = delete;
    ExLinkMQTT& operator=(const ExLinkMQTT&) = delete;

    // True when the topic's subscription was made or deferred.
    bool RegisterChannelCallback(ChannelCallback callback, ExLinkChannel& channel) override;
    // kSubscribeOk when subscribed or deferred until connected;
    // kSubscribeRefused on a duplicate topic or a refused subscribe request.
    int Subscribe(const std::string& topic, int qos);
    // kRpcOk when paho accepted the message for sending, kRpcSendFailed on
    // any failure.
    int Write(const std::string& payload, ExLinkChannel* channel) override;
    int Write(const void* payload, int length, ExLinkChannel* channel);
    int Write(const std::vector<std::uint8_t>& payload, ExLinkChannel* channel);
    void SetDefaultTopic(const std::string& topic, int qos, int retained);

    bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
    // Subscriptions the broker has acknowledged so far (a re-subscribe after a
    // reconnect counts again): readiness on the wire, for whoever waits for it.
    int AcknowledgedSubscriptions() const {
        return subscribe_acks_.load(std::memory_order_acquire);
    }

private:
    // implementation details: see ex_link_mqtt.cpp
    struct Impl;
    friend struct Impl;

    std::string name_;
    void* client_ = nullptr;                           // MQTTAsync handle; never destroyed
    std::vector<std::pair<std::string, int>> topics_;  // guarded by topics_mutex_
    std::atomic<bool> connected_{false};
    std::atomic<int> subscribe_acks_{0};
    std::mutex topics_mutex_;
    std::string default_topic_;
    int default_qos_ = 0;
    int default_retained_ = 0;
    std::map<std::string, ChannelCallback> callbacks_;  // guarded by callbacks_mutex_
    std::mutex callbacks_mutex_;
};
