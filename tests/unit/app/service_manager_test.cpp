#include "app/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/service_status.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::seconds;

// The service manager's end of the notify protocol: a datagram socket named
// in NOTIFY_SOCKET, with a watchdog period of 4 s (a probe each second).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        timeval timeout{10, 0};  // a broken test fails instead of hanging
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "4000000", 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::close(fd_);
    }
    // The next datagram, as sent.
    std::string Next() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
};

// Pings only while the probe passes, the status line at most once a second,
// what the managers say after the probe's state. The datagrams arrive in the
// order sent, so each expected one also says nothing else came before it.
TEST(ServiceManager, PingsWhileTheProbePassesAndSpacesTheStatusLine) {
    testsupport::TempDir dir;
    NotifySocket manager(dir / "notify");
    testsupport::FakeClock clock;
    std::atomic<bool> alive{true};
    {
        ServiceManager service(clock);
        ASSERT_TRUE(service.Enabled());
        ASSERT_TRUE(service.Start([&](Clock::SteadyTime) {
            return alive ? Liveness{true, "serving"} : Liveness{false, "not serving: stuck"};
        }));
        EXPECT_EQ(manager.Next(), "WATCHDOG=1\nSTATUS=starting");

        service.Ready("serving");
        EXPECT_EQ(manager.Next(), "READY=1");
        // Within the second after the last line: both changes wait for it.
        ServiceStatus::Instance().Set("collection", "collection running");
        ASSERT_TRUE(clock.AwaitWaiters(1));
        clock.Advance(seconds(1));
        EXPECT_EQ(manager.Next(), "WATCHDOG=1\nSTATUS=serving; collection running");

        alive = false;
        ASSERT_TRUE(clock.AwaitWaiters(1));
        clock.Advance(seconds(1));
        EXPECT_EQ(manager.Next(), "STATUS=not serving: stuck; collection running");
        ASSERT_TRUE(clock.AwaitWaiters(1));
        clock.Advance(seconds(1));  // fails again: no ping, nothing new to say

        alive = true;
        ASSERT_TRUE(clock.AwaitWaiters(1));
        clock.Advance(seconds(1));
        EXPECT_EQ(manager.Next(), "WATCHDOG=1\nSTATUS=serving; collection running");
        ServiceStatus::Instance().Set("collection", "");
    }
}

}  // namespace
