// Channel records: one direction of traffic on a link. Small values, created
// as temporaries by callers; the link copies what it needs and keeps no record.
#pragma once

#include <functional>
#include <string>

// Kind of a channel record; MQTT is the only kind.
enum ExLinkChannelType : int { kExLinkChannelMQTT = 1 };

class ExLinkChannel {
public:
    explicit ExLinkChannel(int channel_type) : type(channel_type) {}
    virtual ~ExLinkChannel() = default;

    int type;
};

class MQTTChannel : public ExLinkChannel {
public:
    explicit MQTTChannel(std::string channel_topic, int channel_qos = 0, int channel_retained = 0)
        : ExLinkChannel(kExLinkChannelMQTT),
          topic(std::move(channel_topic)),
          qos(channel_qos),
          retained(channel_retained) {}

    std::string topic;
    int qos;
    int retained;
};

// Receive callback for one exact topic. Runs on the MQTT library's delivery
// thread; topic and payload are valid only during the call, and the payload is
// exactly `length` bytes, not NUL-terminated. Must not throw, must not block.
using ChannelCallback = std::function<void(char* topic, char* payload, int length)>;
