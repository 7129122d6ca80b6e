#include "base/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The board is the process's: each test leaves it as it found it.
class ServiceStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceStatus::Instance().OnChange([this] { lines.push_back(Board().Line()); });
    }
    void TearDown() override { ServiceStatus::Instance().OnChange(nullptr); }
    static ServiceStatus& Board() { return ServiceStatus::Instance(); }

    std::vector<std::string> lines;  // the line at each change heard
};

TEST_F(ServiceStatusTest, OneLineInPartOrderAndOnlyRealChangesHeard) {
    Board().Set("firmware", "firmware 1.5.0 downloading 41 %");
    Board().Set("firmware", "firmware 1.5.0 downloading 41 %");  // progress that did not move
    {
        const StatusNote note("collection", "collection running");
        Board().Set("firmware", "firmware 1.5.0 downloading 42 %");
    }
    Board().Set("firmware", "");
    Board().Set("firmware", "");  // nothing there to remove

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "firmware 1.5.0 downloading 41 %",
                         "collection running; firmware 1.5.0 downloading 41 %",
                         "collection running; firmware 1.5.0 downloading 42 %",
                         "firmware 1.5.0 downloading 42 %",
                         "",
                     }));
    EXPECT_EQ(Board().Line(), "");
}

}  // namespace
