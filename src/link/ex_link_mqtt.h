// The service's one link to the local MQTT 5 broker (paho MQTTAsync).
//
// Owns the paho client (never destroyed), the recorded subscriptions and the
// per-topic receive callbacks.
// Threads: constructed on the main thread; every paho callback (connection,
// subscribe/publish results, message routing, trace) runs on paho's threads;
// Subscribe/RegisterChannelCallback run on the main thread at start-up; Write
// runs on any thread.
// A failed subscription is retried by the link's own retry task (a
// PeriodicTask), which runs the re-subscribe pass after a back-off
// (ResubscribeBackoff) measured on the link's Clock.
// Locks: topics_mutex_ guards topics_ (held for a whole re-subscribe pass
// after a connection and by Subscribe while it checks and appends);
// callbacks_mutex_ guards callbacks_ (held only for an insert or a lookup,
// never while a callback runs). The two are never held together.
// retry_mutex_ guards the back-off state and is taken after topics_mutex_
// and before the retry task's own lock, never while calling paho.
// connected_, subscribe_acks_ and the liveness stamps are atomic and need
// no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/periodic_task.h"
#include "base/status_codes.h"
#include "link/ex_link.h"
#include "link/ex_link_channel.h"
#include "link/resubscribe_backoff.h"

// What the link shows of its own liveness (ExLinkMQTT::Health).
struct LinkHealth {
    bool connected = false;
    // paho's delivery thread has been handing over one message since then
    // (nothing: it is idle).
    std::optional<Clock::SteadyTime> delivering_since;
    // Messages handed to their receive callbacks so far.
    std::uint64_t delivered = 0;
    // The latest connection attempt, failed attempt or lost connection: while
    // disconnected it moves with paho's reconnect back-off.
    Clock::SteadyTime last_connect_event{};
};

class ExLinkMQTT : public ExLink {
public:
    ExLinkMQTT(const std::string& name, const std::string& address, const std::string& client_id,
               const std::string& user, const std::string& password, const std::string& trust_store,
               const std::string& key_store, const std::string& private_key,
               Clock& clock = SystemClock());
    ~ExLinkMQTT() override;

    ExLinkMQTT(const ExLinkMQTT&) = delete;
    ExLinkMQTT& operator=(const ExLinkMQTT&) = delete;

    // True when the topic's subscription was made or deferred (until the
    // link connects, or until the retry after a refused request).
    bool RegisterChannelCallback(ChannelCallback callback, ExLinkChannel& channel) override;
    // kSubscribeOk when subscribed or deferred until connected;
    // kSubscribeRefused on a duplicate topic or a refused subscribe request
    // (a refused topic stays recorded and is retried after the back-off).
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
    // Any thread; reads the stamps on the link's Clock.
    LinkHealth Health() const;

private:
    // implementation details: see ex_link_mqtt.cpp
    struct Impl;
    friend struct Impl;

    // The context of a subscribe request: which link, and whether a
    // re-subscribe pass made it (only whole passes reset the back-off).
    struct SubscribeTag {
        ExLinkMQTT* link;
        bool of_pass;
    };

    // `recorded`: the topic is (now) in topics_ under this call.
    int SubscribeRecording(const std::string& topic, int qos, bool* recorded);
    // The retry task's body: the pass the back-off scheduled, unless a
    // connection's pass came first.
    PeriodicTask::Pause RetryDue();

    // The link's Clock as a count since its epoch, for atomic stamps.
    std::int64_t Stamp() const;

    std::string name_;
    Clock& clock_;
    const FenceSite fence_;   // nothing may unwind into paho: "<name>: exception: ..."
    void* client_ = nullptr;  // MQTTAsync handle; never destroyed
    std::vector<std::pair<std::string, int>> topics_;  // guarded by topics_mutex_
    std::atomic<bool> connected_{false};
    std::atomic<int> subscribe_acks_{0};
    static constexpr std::int64_t kIdle = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> delivering_since_{kIdle};  // Stamp(); kIdle between messages
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::int64_t> last_connect_event_{0};  // Stamp()
    std::mutex topics_mutex_;
    // No lock: SetDefaultTopic must come before any Write. Nothing in the
    // service calls it, nor writes without a channel, so nothing reads these.
    std::string default_topic_;
    int default_qos_ = 0;
    int default_retained_ = 0;
    std::map<std::string, ChannelCallback> callbacks_;  // guarded by callbacks_mutex_
    std::mutex callbacks_mutex_;

    SubscribeTag single_tag_{this, false};
    SubscribeTag pass_tag_{this, true};
    std::mutex retry_mutex_;
    ResubscribeBackoff backoff_;  // guarded by retry_mutex_
    PeriodicTask retry_task_;     // started by the constructor once the client exists
};
