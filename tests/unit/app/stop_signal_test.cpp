#include "app/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace {

bool HasDefaultAction(int signo) {
    struct sigaction current = {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// The process keeps the default actions afterwards, as after a real stop.
TEST(StopSignalTest, FirstStopSignalIsReportedAndRestoresTheDefaultActions) {
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        StopSignal::Install();
        EXPECT_FALSE(HasDefaultAction(SIGTERM));
        EXPECT_FALSE(HasDefaultAction(SIGINT));
        EXPECT_EQ(StopSignal::Wait(std::chrono::milliseconds(0)), 0);

        std::raise(signo);  // runs the handler before it returns
        // A second signal now ends the process at once.
        EXPECT_TRUE(HasDefaultAction(SIGTERM));
        EXPECT_TRUE(HasDefaultAction(SIGINT));
        EXPECT_EQ(StopSignal::Wait(std::chrono::seconds(30)), signo);
    }
}

}  // namespace
