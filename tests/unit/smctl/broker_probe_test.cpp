#include "smctl/broker_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A loopback TCP socket on a port of the kernel's choosing; `listening` or
// merely bound (then nothing accepts, and a connection is refused).
struct LoopbackPort {
    explicit LoopbackPort(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(fd, 1), 0);
        }
    }
    ~LoopbackPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(BrokerProbeTest, TellsListeningFromRefused) {
    for (const bool listening : {true, false}) {
        LoopbackPort server(listening);
        std::string detail;
        EXPECT_EQ(ProbeBroker("127.0.0.1", server.port, std::chrono::seconds(30), &detail),
                  listening ? BrokerProbe::kListening : BrokerProbe::kRefused)
            << "listening " << listening;
        // A name that resolves to loopback behaves the same.
        EXPECT_EQ(ProbeBroker("localhost", server.port, std::chrono::seconds(30), &detail),
                  listening ? BrokerProbe::kListening : BrokerProbe::kRefused)
            << "localhost, listening " << listening;
    }
}

}  // namespace
