// What an endpoint needs of a link: a receive callback per channel and
// writes on a channel. ExLinkMQTT (paho) is the one implementation; code
// above the link sees only this header, so it does not link the MQTT
// library (only app and the tests that run a broker do).
// Threads: as ExLinkMQTT documents for its overrides.
#pragma once

#include <string>

#include "link/ex_link_channel.h"

class ExLink {
public:
    virtual ~ExLink() = default;

    // True when the channel's receive path was set up (or deferred until
    // the link connects).
    virtual bool RegisterChannelCallback(ChannelCallback callback, ExLinkChannel& channel) = 0;
    // kRpcOk when the message was accepted for sending, else kRpcSendFailed.
    virtual int Write(const std::string& payload, ExLinkChannel* channel) = 0;
};
