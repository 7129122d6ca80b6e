// A plain TCP connection to the broker's port before the MQTT link starts:
// the link retries a refused connection quietly until its deadline, so
// without this a stopped broker would cost the whole --timeout.
#pragma once

#include <chrono>
#include <string>

enum class BrokerProbe {
    kListening,    // something accepted the connection
    kRefused,      // nothing listens on that port
    kUnreachable,  // no route, or the name does not resolve (`detail` says which)
    kSilent,       // no answer within the timeout (packets dropped)
};

// Never throws; `detail` receives the system's words for kUnreachable.
BrokerProbe ProbeBroker(const std::string& host, int port, std::chrono::milliseconds timeout,
                        std::string* detail);
