// The only file that includes paho. Every paho callback is a static
// trampoline that casts the context back to the link, copies what it needs
// out of the library's structures at once, and never throws back into C.
#include "link/ex_link_mqtt.h"

#include <MQTTAsync.h>

#include <optional>

#include "base/status_codes.h"
#include "log/fence.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[MQEX]";

constexpr int kWriteFailed = kRpcSendFailed;

const char* Text(int rc) {
    const char* s = MQTTAsync_strerror(rc);
    return s ? s : "";
}

const char* ReasonText(MQTTReasonCodes rc) {
    const char* s = MQTTReasonCode_toString(rc);
    return s ? s : "";
}

}  // namespace

struct ExLinkMQTT::Impl {
    static void OnConnectionLost(void* context, char* cause);
    static int OnMessageArrived(void* context, char* topic_name, int topic_len,
                                MQTTAsync_message* message);
    static void OnConnected(void* context, char* cause);
    static void OnConnectFailure(void* context, MQTTAsync_failureData5* response);
    static void OnSubscribeSuccess(void* context, MQTTAsync_successData5* response);
    static void OnSubscribeFailure(void* context, MQTTAsync_failureData5* response);
    static void OnPublishSuccess(void* context, MQTTAsync_successData5* response);
    static void OnPublishFailure(void* context, MQTTAsync_failureData5* response);
    static void OnTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message);
    static int OnReconnecting(void* context, MQTTAsync_connectData* data);

    static bool Connect(ExLinkMQTT* self, const std::string& user, const std::string& password,
                        const std::string& trust_store, const std::string& key_store,
                        const std::string& private_key);
    // Subscribes every topic of `topics`, in order, as one pass.
    static void ResubscribePass(ExLinkMQTT* self,
                                const std::vector<std::pair<std::string, int>>& topics);
    // The retry thread's pass: every recorded topic, if connected.
    static void RetryPass(ExLinkMQTT* self);
    // A subscription failed: schedule a pass after the back-off.
    static void ScheduleResubscribe(ExLinkMQTT* self, bool of_pass);
    static MQTTAsync_responseOptions SubscribeOptions(SubscribeTag* tag);
    static MQTTAsync_responseOptions PublishOptions(ExLinkMQTT* self);
    static int Send(ExLinkMQTT* self, const void* payload, int length, ExLinkChannel* channel,
                    bool ret_prefix_on_channel);
};

ExLinkMQTT::ExLinkMQTT(const std::string& name, const std::string& address,
                       const std::string& client_id, const std::string& user,
                       const std::string& password, const std::string& trust_store,
                       const std::string& key_store, const std::string& private_key, Clock& clock)
    : name_(name),
      clock_(clock),
      fence_(kLogTag, name_, ": exception:"),
      retry_task_(fence_, std::nullopt, clock) {
    if (client_id.empty()) {
        LOG_ERROR("{} [{}] client_id must be set.");
        return;
    }
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);

    MQTTAsync_createOptions create_opts = MQTTAsync_createOptions_initializer5;
    create_opts.struct_version = 2;
    create_opts.MQTTVersion = MQTTVERSION_5;
    create_opts.sendWhileDisconnected = 0;
    create_opts.maxBufferedMessages = 100;
    create_opts.restoreMessages = 1;
    create_opts.persistQoS0 = 1;
    create_opts.deleteOldestMessages = 0;
    create_opts.allowDisconnectedSendAtAnyTime = 0;

    MQTTAsync client = nullptr;
    int rc = MQTTAsync_createWithOptions(&client, address.c_str(), client_id.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create_opts);
    if (rc != MQTTASYNC_SUCCESS) {
        LOG_ERROR("{} [{}] {}: Failed to create local client, return code: {}", name_, Text(rc));
        return;
    }
    client_ = client;

    MQTTAsync_setTraceCallback(&Impl::OnTrace);

    rc = MQTTAsync_setCallbacks(client, this, &Impl::OnConnectionLost, &Impl::OnMessageArrived,
                                nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        LOG_ERROR("{} [{}] {}: Failed to set callbacks for cloud, return code: {}", name_,
                  Text(rc));
        return;
    }
    // Only a liveness stamp: each automatic reconnect attempt shows the
    // back-off still moves.
    MQTTAsync_setUpdateConnectOptions(client, this, &Impl::OnReconnecting);

    LOG_INFO("{} [{}] {}: address: {}, client id: {}, user: {}, password: {}", name_, address,
             client_id, user, "***");

    // Idle until a refused subscription schedules a pass.
    retry_task_.Start([this] { return RetryDue(); }, std::nullopt);
    Impl::Connect(this, user, password, trust_store, key_store, private_key);
}

// The service never destroys its link. Tests do, and a paho client left
// running would call back into freed memory, so the client goes with us.
ExLinkMQTT::~ExLinkMQTT() {
    retry_task_.Stop();
    if (!client_) {
        return;
    }
    MQTTAsync client = client_;
    MQTTAsync_setCallbacks(client, nullptr, nullptr, nullptr, nullptr);
    MQTTAsync_setConnected(client, nullptr, nullptr);
    MQTTAsync_setUpdateConnectOptions(client, nullptr, nullptr);
    if (MQTTAsync_isConnected(client)) {
        MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer5;
        opts.timeout = 100;
        MQTTAsync_disconnect(client, &opts);
    }
    MQTTAsync_destroy(&client);
}

bool ExLinkMQTT::Impl::Connect(ExLinkMQTT* self, const std::string& user,
                               const std::string& password, const std::string& trust_store,
                               const std::string& key_store, const std::string& private_key) {
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer5;
    opts.keepAliveInterval = 5;
    opts.cleanstart = 1;
    opts.maxInflight = 65535;
    opts.connectTimeout = 30;
    opts.context = self;
    opts.automaticReconnect = 1;
    opts.minRetryInterval = 1;
    opts.maxRetryInterval = 10;
    opts.onSuccess5 = nullptr;
    opts.onFailure5 = &Impl::OnConnectFailure;
    // paho copies these strings during MQTTAsync_connect.
    if (!user.empty()) {
        opts.username = user.c_str();
    }
    if (!password.empty()) {
        opts.password = password.c_str();
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (!trust_store.empty() && !key_store.empty() && !private_key.empty()) {
        ssl.trustStore = trust_store.c_str();
        ssl.keyStore = key_store.c_str();
        ssl.privateKey = private_key.c_str();
        opts.ssl = &ssl;
    }

    self->connected_.store(false, std::memory_order_release);
    self->last_connect_event_.store(self->Stamp(), std::memory_order_release);
    MQTTAsync_setConnected(self->client_, self, &Impl::OnConnected);

    int rc = MQTTAsync_connect(self->client_, &opts);
    if (rc == MQTTASYNC_SUCCESS) {
        return true;
    }
    LOG_ERROR("{} [{}] {}: Failed to start connect, return code {}", self->name_, Text(rc));
    return false;
}

MQTTAsync_responseOptions ExLinkMQTT::Impl::SubscribeOptions(SubscribeTag* tag) {
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = tag;
    opts.onSuccess5 = &Impl::OnSubscribeSuccess;
    opts.onFailure5 = &Impl::OnSubscribeFailure;
    return opts;
}

MQTTAsync_responseOptions ExLinkMQTT::Impl::PublishOptions(ExLinkMQTT* self) {
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = self;
    // The success report only writes a debug line; asked for on every publish
    // it costs paho's send thread a callback per response for nothing.
    if (spdlog::should_log(spdlog::level::debug)) {
        opts.onSuccess5 = &Impl::OnPublishSuccess;
    }
    opts.onFailure5 = &Impl::OnPublishFailure;
    return opts;
}

void ExLinkMQTT::Impl::ResubscribePass(ExLinkMQTT* self,
                                       const std::vector<std::pair<std::string, int>>& topics) {
    {
        std::lock_guard<std::mutex> lock(self->retry_mutex_);
        self->backoff_.PassStarted();
    }
    for (const auto& [topic, qos] : topics) {
        LOG_INFO("{} [{}] {}: subscribe: topic: {}, qos: {}", self->name_, topic, qos);
        {
            std::lock_guard<std::mutex> lock(self->retry_mutex_);
            self->backoff_.Issued();
        }
        MQTTAsync_responseOptions opts = SubscribeOptions(&self->pass_tag_);
        int rc = MQTTAsync_subscribe(self->client_, topic.c_str(), qos, &opts);
        if (rc != MQTTASYNC_SUCCESS) {
            LOG_ERROR("{} [{}] {}: subscribe failed! rc: {}", self->name_, Text(rc));
            ScheduleResubscribe(self, true);
        } else {
            LOG_INFO("{} [{}] {}: subscribe successful!", self->name_);
        }
    }
    std::lock_guard<std::mutex> lock(self->retry_mutex_);
    self->backoff_.PassIssued();
}

void ExLinkMQTT::Impl::RetryPass(ExLinkMQTT* self) {
    std::vector<std::pair<std::string, int>> topics;
    {
        std::lock_guard<std::mutex> lock(self->topics_mutex_);
        // Disconnected: the pass of the next connection subscribes them all.
        if (!self->connected_.load(std::memory_order_acquire)) {
            return;
        }
        topics = self->topics_;
    }
    // Outside topics_mutex_, as Subscribe does: paho may hold its own lock
    // while OnConnected waits for topics_mutex_. A topic recorded after the
    // copy is subscribed by its own Subscribe (the link is connected).
    ResubscribePass(self, topics);
}

void ExLinkMQTT::Impl::ScheduleResubscribe(ExLinkMQTT* self, bool of_pass) {
    std::lock_guard<std::mutex> lock(self->retry_mutex_);
    const std::optional<std::chrono::milliseconds> delay = self->backoff_.Failed(of_pass);
    // Under retry_mutex_, so two failures schedule in the order the back-off
    // gave their delays. False once the link is going away.
    if (delay && self->retry_task_.Schedule(*delay)) {
        LOG_INFO("{} [{}] {}: re-subscribe in {} ms", self->name_, delay->count());
    }
}

PeriodicTask::Pause ExLinkMQTT::RetryDue() {
    {
        std::lock_guard<std::mutex> lock(retry_mutex_);
        // A connection's pass superseded this one.
        if (!backoff_.Pending()) {
            return std::nullopt;
        }
        // Taken, whether or not the pass runs (while disconnected it does
        // not: the next connection's pass takes its place).
        backoff_.RetryDue();
    }
    Impl::RetryPass(this);
    return std::nullopt;  // the next pass comes with the next refusal
}

void ExLinkMQTT::Impl::OnConnected(void* context, char* cause) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    Fenced(self->fence_, [&] {
        LOG_INFO("{} [{}] {}: MQTT reconnected, cause: {}", self->name_, cause ? cause : "");
        std::lock_guard<std::mutex> lock(self->topics_mutex_);
        // Clean start: the broker kept nothing, so this pass restores every
        // subscription (and supersedes a scheduled retry).
        ResubscribePass(self, self->topics_);
        // Still under topics_mutex_: a Subscribe that sees `connected` true
        // runs after this pass; one that sees false recorded its topic before it.
        self->connected_.store(true, std::memory_order_release);
    });
}

void ExLinkMQTT::Impl::OnConnectionLost(void* context, char* cause) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    self->connected_.store(false, std::memory_order_release);
    self->last_connect_event_.store(self->Stamp(), std::memory_order_release);
    Fenced(self->fence_, [&] {
        LOG_WARN("{} [{}] {}: ConnectionLost! cause: {}", self->name_, cause ? cause : "");
    });
}

void ExLinkMQTT::Impl::OnConnectFailure(void* context, MQTTAsync_failureData5* response) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    self->last_connect_event_.store(self->Stamp(), std::memory_order_release);
    Fenced(self->fence_, [&] {
        int code = response ? response->code : 0;
        MQTTReasonCodes reason = response ? response->reasonCode : MQTTREASONCODE_SUCCESS;
        LOG_ERROR("{} [{}] {}: ConnectFailure: rc: {}, reasonCode: {}", self->name_, Text(code),
                  ReasonText(reason));
    });
}

void ExLinkMQTT::Impl::OnSubscribeSuccess(void* context, MQTTAsync_successData5* response) {
    auto* tag = static_cast<SubscribeTag*>(context);
    ExLinkMQTT* self = tag->link;
    self->subscribe_acks_.fetch_add(1, std::memory_order_acq_rel);
    Fenced(self->fence_, [&] {
        int count = response ? response->alt.sub.reasonCodeCount : 0;
        LOG_INFO("{} [{}] {}, success to subscribe, rcc {}", self->name_, count);
        std::lock_guard<std::mutex> lock(self->retry_mutex_);
        self->backoff_.Succeeded(tag->of_pass);
    });
}

void ExLinkMQTT::Impl::OnSubscribeFailure(void* context, MQTTAsync_failureData5* response) {
    auto* tag = static_cast<SubscribeTag*>(context);
    ExLinkMQTT* self = tag->link;
    Fenced(self->fence_, [&] {
        int code = response ? response->code : 0;
        MQTTReasonCodes reason = response ? response->reasonCode : MQTTREASONCODE_SUCCESS;
        LOG_ERROR("{} [{}] {}: failed to subscribe: rc: {}, reasonCode: {}", self->name_,
                  Text(code), ReasonText(reason));
        LOG_INFO("{} [{}] re-Subscribe topic!");
        // Every recorded topic is subscribed again, after the back-off: a
        // broker that keeps refusing is not asked again at its own speed.
        ScheduleResubscribe(self, tag->of_pass);
    });
}

void ExLinkMQTT::Impl::OnPublishSuccess(void* context, MQTTAsync_successData5* response) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    Fenced(self->fence_, [&] {
        const char* topic =
            response && response->alt.pub.destinationName ? response->alt.pub.destinationName : "";
        LOG_DEBUG("{} [{}] {}, success to publish msg on {}", self->name_, topic);
    });
}

void ExLinkMQTT::Impl::OnPublishFailure(void* context, MQTTAsync_failureData5* response) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    Fenced(self->fence_, [&] {
        int code = response ? response->code : 0;
        MQTTReasonCodes reason = response ? response->reasonCode : MQTTREASONCODE_SUCCESS;
        LOG_ERROR("{} [{}] {}, failed to publish: rc: {}, reasonCode: {}", self->name_, Text(code),
                  ReasonText(reason));
    });
}

int ExLinkMQTT::Impl::OnMessageArrived(void* context, char* topic_name, int /*topic_len*/,
                                       MQTTAsync_message* message) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    self->delivering_since_.store(self->Stamp(), std::memory_order_release);
    LOG_DEBUG("{} [{}] {}: Got msg on topic: {}", self->name_, topic_name);

    // A throwing receive callback drops its message rather than unwind into
    // the C library.
    Fenced(self->fence_, [&] {
        ChannelCallback callback;
        {
            std::lock_guard<std::mutex> lock(self->callbacks_mutex_);
            auto it = self->callbacks_.find(topic_name);
            if (it != self->callbacks_.end()) {
                callback = it->second;
            }
        }
        if (!callback) {
            LOG_ERROR("{} [{}] {}: no callback for above topic", self->name_);
            return;
        }
        LOG_DEBUG("{} [{}] {}: found callback, handle this message, length: {}", self->name_,
                  message->payloadlen);
        callback(topic_name, static_cast<char*>(message->payload), message->payloadlen);
    });
    // Also after a throw: the callback no longer runs.
    self->delivering_since_.store(kIdle, std::memory_order_release);
    self->delivered_.fetch_add(1, std::memory_order_acq_rel);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic_name);
    return 1;
}

int ExLinkMQTT::Impl::OnReconnecting(void* context, MQTTAsync_connectData* /*data*/) {
    auto* self = static_cast<ExLinkMQTT*>(context);
    self->last_connect_event_.store(self->Stamp(), std::memory_order_release);
    return 0;  // the connect data stay as they are
}

void ExLinkMQTT::Impl::OnTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
    const char* text = message ? message : "";
    switch (level) {
        case MQTTASYNC_TRACE_MAXIMUM:
            LOG_INFO("{} [{}] PAHO MAX: {}", text);
            break;
        case MQTTASYNC_TRACE_MEDIUM:
            LOG_INFO("{} [{}] PAHO MED: {}", text);
            break;
        case MQTTASYNC_TRACE_MINIMUM:
            LOG_INFO("{} [{}] PAHO MINI:{}", text);
            break;
        case MQTTASYNC_TRACE_PROTOCOL:
            LOG_INFO("{} [{}] PAHO PROTO: {}", text);
            break;
        case MQTTASYNC_TRACE_ERROR:
            LOG_ERROR("{} [{}] PAHO ERROR: {}", text);
            break;
        case MQTTASYNC_TRACE_SEVERE:
            LOG_INFO("{} [{}] PAHO SERVER: {}", text);
            break;
        case MQTTASYNC_TRACE_FATAL:
            LOG_CRITICAL("{} [{}] PAHO FATAL: {}", text);
            break;
        default:
            break;
    }
}

bool ExLinkMQTT::RegisterChannelCallback(ChannelCallback callback, ExLinkChannel& channel) {
    if (channel.type != kExLinkChannelMQTT) {
        LOG_ERROR("{} [{}] {}: invalid channel type: {}", name_, channel.type);
        return false;
    }
    auto* mqtt_channel = dynamic_cast<MQTTChannel*>(&channel);
    if (!mqtt_channel) {
        LOG_ERROR("{} [{}] {}: cannot convert pointer to MQTTChannel!", name_);
        return false;
    }
    LOG_INFO("{} [{}] {}: register callback for channel, topic: {}, qos: {}", name_,
             mqtt_channel->topic, mqtt_channel->qos);
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        callbacks_.emplace(mqtt_channel->topic, std::move(callback));  // keeps an existing entry
    }
    // A topic whose subscribe request was refused stays recorded and is
    // retried: the channel is set up, so its endpoint can bind and answer.
    bool recorded = false;
    return SubscribeRecording(mqtt_channel->topic, mqtt_channel->qos, &recorded) == kSubscribeOk ||
           recorded;
}

int ExLinkMQTT::Subscribe(const std::string& topic, int qos) {
    bool recorded = false;
    return SubscribeRecording(topic, qos, &recorded);
}

int ExLinkMQTT::SubscribeRecording(const std::string& topic, int qos, bool* recorded) {
    bool subscribe_now = false;
    {
        std::lock_guard<std::mutex> lock(topics_mutex_);
        for (const auto& record : topics_) {
            if (record.first == topic) {
                LOG_ERROR("{} [{}] {}: topic {} has been subscribed!", name_, topic);
                return kSubscribeRefused;
            }
        }
        topics_.emplace_back(topic, qos);
        *recorded = true;
        LOG_INFO("{} [{}] {}: subscribe: topic: {}, qos: {}", name_, topic, qos);
        // Decided under the lock: if `connected` is false here, the next
        // re-subscribe pass (which sets it under this lock) will see the topic.
        subscribe_now = connected_.load(std::memory_order_acquire);
    }
    if (!subscribe_now) {
        LOG_INFO("{} [{}] {}: connection doesn't establish", name_);
        return kSubscribeOk;
    }
    // Called outside topics_mutex_: paho runs OnConnected with its own lock
    // held and that callback takes topics_mutex_, so subscribing here under
    // topics_mutex_ would invert the lock order. A pass that starts meanwhile
    // may subscribe the topic too, which the broker treats as one subscription.
    MQTTAsync_responseOptions opts = Impl::SubscribeOptions(&single_tag_);
    if (MQTTAsync_subscribe(client_, topic.c_str(), qos, &opts) != MQTTASYNC_SUCCESS) {
        LOG_ERROR("{} [{}] Failed!");
        Impl::ScheduleResubscribe(this, false);
        return kSubscribeRefused;
    }
    LOG_INFO("{} [{}] Success!");
    return kSubscribeOk;
}

int ExLinkMQTT::Impl::Send(ExLinkMQTT* self, const void* payload, int length,
                           ExLinkChannel* channel, bool ret_prefix_on_channel) {
    MQTTAsync_responseOptions opts = PublishOptions(self);
    if (!self->connected_.load(std::memory_order_acquire)) {
        LOG_ERROR("{} [{}] {}: no connection!", self->name_);
        return kWriteFailed;
    }
    if (!channel) {
        int rc = MQTTAsync_send(self->client_, self->default_topic_.c_str(), length, payload,
                                self->default_qos_, self->default_retained_, &opts);
        if (rc == MQTTASYNC_SUCCESS) {
            return kRpcOk;
        }
        LOG_ERROR("{} [{}] {}: failed to send message on topic: {}, ret: {}", self->name_,
                  self->default_topic_, Text(rc));
        return kWriteFailed;
    }
    if (channel->type != kExLinkChannelMQTT) {
        LOG_ERROR("{} [{}] {}: invalid channel type: {}", self->name_, channel->type);
        return kWriteFailed;
    }
    auto* mqtt_channel = dynamic_cast<MQTTChannel*>(channel);
    if (!mqtt_channel) {
        LOG_ERROR("{} [{}] {}: cannot convert pointer to MQTTChannel!", self->name_);
        return kWriteFailed;
    }
    if (mqtt_channel->topic.empty()) {
        LOG_ERROR("{} [{}] {}: must specify topic for MQTT writing!", self->name_);
        return kWriteFailed;
    }
    int rc = MQTTAsync_send(self->client_, mqtt_channel->topic.c_str(), length, payload,
                            mqtt_channel->qos, mqtt_channel->retained, &opts);
    if (rc == MQTTASYNC_SUCCESS) {
        return kRpcOk;
    }
    if (ret_prefix_on_channel) {
        LOG_ERROR("{} [{}] {}: failed to send message on topic: {}, ret: {}", self->name_,
                  mqtt_channel->topic, Text(rc));
    } else {
        LOG_ERROR("{} [{}] {}: failed to send message on topic: {}, {}", self->name_,
                  mqtt_channel->topic, Text(rc));
    }
    return kWriteFailed;
}

int ExLinkMQTT::Write(const std::string& payload, ExLinkChannel* channel) {
    return Impl::Send(this, payload.data(), static_cast<int>(payload.size()), channel, false);
}

int ExLinkMQTT::Write(const void* payload, int length, ExLinkChannel* channel) {
    return Impl::Send(this, payload, length, channel, true);
}

int ExLinkMQTT::Write(const std::vector<std::uint8_t>& payload, ExLinkChannel* channel) {
    return Impl::Send(this, payload.data(), static_cast<int>(payload.size()), channel, true);
}

std::int64_t ExLinkMQTT::Stamp() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_.SteadyNow().time_since_epoch())
        .count();
}

LinkHealth ExLinkMQTT::Health() const {
    const auto at = [](std::int64_t stamp) {
        return Clock::SteadyTime(std::chrono::duration_cast<Clock::SteadyTime::duration>(
            std::chrono::nanoseconds(stamp)));
    };
    LinkHealth health;
    health.connected = connected_.load(std::memory_order_acquire);
    const std::int64_t since = delivering_since_.load(std::memory_order_acquire);
    if (since != kIdle) {
        health.delivering_since = at(since);
    }
    health.delivered = delivered_.load(std::memory_order_acquire);
    health.last_connect_event = at(last_connect_event_.load(std::memory_order_acquire));
    return health;
}

void ExLinkMQTT::SetDefaultTopic(const std::string& topic, int qos, int retained) {
    default_topic_ = topic;
    default_qos_ = qos;
    default_retained_ = retained;
}
