// A private mosquitto on a free loopback port, for tests at unit level.
// Start/Stop may be called again to simulate a broker restart (same port).
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class MosquittoBroker {
public:
    MosquittoBroker();  // picks a free port; does not start
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections. Throws in a
    // test labelled unit (SYSTEM_MGMT_TEST_NO_BROKER set).
    void Start();
    void Stop();
    bool Running() const { return pid_ > 0; }

    int port() const { return port_; }
    std::string address() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    // Publishes with mosquitto_pub (MQTT 5); blocks until the tool exits.
    void Publish(const std::string& topic, const std::string& payload) const;

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released at once).
int FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool LoopbackPortAccepts(int port);

}  // namespace testsupport
