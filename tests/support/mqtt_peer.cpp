/*
 * Puts blocking calls on top of an asynchronous MQTT client. Connect, subscribe, publish and
 * disconnect go through Await, which hands paho two callbacks and a heap-held promise, then waits
 * for whichever callback fires. Incoming messages take another path: paho calls Arrived, which
 * forwards to OnArrived, which appends to messages_ under mutex_ and wakes WaitCount. Messages,
 * Payloads and WaitCount read that same record, which grows until Clear empties it. The callbacks
 * are set before connecting, and the client is destroyed while the members they use still exist.
 */
#include "support/mqtt_peer.h"

#include <MQTTAsync.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace testsupport {

// The asynchronous API, as the link uses: a process that loads both paho
// libraries gets one copy of their shared internals for both (the two export
// the same names), and the two clients then race on its static buffers.

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(10);

// Starts one paho operation and waits (bounded) for its outcome. The
// callback owns its own reference to the promise, so one that comes after the
// wait gave up finds it still there.
using SharedAnswer = std::shared_ptr<std::promise<bool>>;

// Takes back the heap reference made in Await and frees it on return. Paho reports an operation
// through one of the two callbacks, once, so the promise is set once and the reference freed once.
void Answer(void* ctx, bool ok) {
    std::unique_ptr<SharedAnswer> held(static_cast<SharedAnswer*>(ctx));
    (*held)->set_value(ok);
}

template <typename Start>
bool Await(Start start) {
    auto ok = [](void* ctx, MQTTAsync_successData5*) { Answer(ctx, true); };
    auto fail = [](void* ctx, MQTTAsync_failureData5*) { Answer(ctx, false); };
    SharedAnswer done = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = done->get_future();
    auto* for_callback = new SharedAnswer(done);
    // A refused start brings no callback, so the reference is freed here; after an accepted one it
    // belongs to Answer.
    if (start(+ok, +fail, for_callback) != MQTTASYNC_SUCCESS) {
        delete for_callback;
        return false;
    }
    // The wait comes first because get() alone would block without a bound; a timeout and a
    // reported failure both give false.
    return outcome.wait_for(kAnswerLimit) == std::future_status::ready && outcome.get();
}

int Arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    return MqttPeer::OnArrived(context, topic, topic_len, message);
}

}  // namespace

MqttPeer::MqttPeer(const std::string& address, const std::string& client_id) {
    MQTTAsync_createOptions create_opts = MQTTAsync_createOptions_initializer5;
    std::string uri = address;
    if (uri.rfind("mqtt://", 0) == 0) {
        uri = "tcp://" + uri.substr(7);
    }
    MQTTAsync client = nullptr;
    if (MQTTAsync_createWithOptions(&client, uri.c_str(), client_id.c_str(),
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create_opts) != MQTTASYNC_SUCCESS) {
        throw std::runtime_error("peer: create failed");
    }
    client_ = client;
    MQTTAsync_setCallbacks(client, this, nullptr, &Arrived, nullptr);
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer5;
    conn.keepAliveInterval = 10;
    conn.cleanstart = 1;
    const bool connected =
        Await([&](MQTTAsync_onSuccess5* ok, MQTTAsync_onFailure5* fail, void* ctx) {
            conn.onSuccess5 = ok;
            conn.onFailure5 = fail;
            conn.context = ctx;
            return MQTTAsync_connect(client, &conn);
        });
    if (!connected) {
        // A constructor that throws gets no destructor call, so the handle is released here.
        MQTTAsync_destroy(&client);
        throw std::runtime_error("peer: connect failed");
    }
}

MqttPeer::~MqttPeer() {
    MQTTAsync client = client_;
    Await([&](MQTTAsync_onSuccess5* ok, MQTTAsync_onFailure5* fail, void* ctx) {
        MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer5;
        opts.timeout = 1000;
        opts.onSuccess5 = ok;
        opts.onFailure5 = fail;
        opts.context = ctx;
        return MQTTAsync_disconnect(client, &opts);
    });
    MQTTAsync_destroy(&client);
}

void MqttPeer::Subscribe(const std::string& topic) {
    const bool granted =
        Await([&](MQTTAsync_onSuccess5* ok, MQTTAsync_onFailure5* fail, void* ctx) {
            MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
            opts.onSuccess5 = ok;
            opts.onFailure5 = fail;
            opts.context = ctx;
            return MQTTAsync_subscribe(client_, topic.c_str(), 1, &opts);
        });
    if (!granted) {
        throw std::runtime_error("peer: subscribe failed: " + topic);
    }
}

void MqttPeer::Publish(const std::string& topic, const std::string& payload) {
    // Acknowledged by the broker before it returns, as the blocking client did.
    Await([&](MQTTAsync_onSuccess5* ok, MQTTAsync_onFailure5* fail, void* ctx) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.onSuccess5 = ok;
        opts.onFailure5 = fail;
        opts.context = ctx;
        // QoS 1 is what ties the success callback to the broker's acknowledgement. The 0 leaves
        // the message unretained, so a peer that subscribes later does not get it.
        return MQTTAsync_send(client_, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, 0, &opts);
    });
}

int MqttPeer::OnArrived(void* context, char* topic, int /*topic_len*/, void* message) {
    auto* self = static_cast<MqttPeer*>(context);
    auto* msg = static_cast<MQTTAsync_message*>(message);
    PeerMessage m{
        topic, std::string(static_cast<char*>(msg->payload), static_cast<size_t>(msg->payloadlen))};
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(std::move(m));
    }
    self->cv_.notify_all();
    MQTTAsync_freeMessage(&msg);
    MQTTAsync_free(topic);
    // 1 tells paho the message was taken, which is why both buffers are freed here; 0 would make
    // it deliver the same message again.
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
        // Plain equality: a wildcard in the given topic is not expanded.
        if (m.topic == topic) {
            out.push_back(m.payload);
        }
    }
    return out;
}

bool MqttPeer::WaitCount(const std::string& topic, size_t count, int limit_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts matches since the last Clear, not since this call, so messages already recorded count
    // and a count of 0 returns at once.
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
