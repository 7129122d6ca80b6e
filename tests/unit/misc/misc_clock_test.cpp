// The date recorder on a test clock: the record holds the clock's local time
// and is rewritten exactly every 60 seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "device/identity/device_info.h"
#include "misc/misc_managememt.h"
#include "misc_test_board.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using std::chrono::seconds;
using testsupport::FakeClock;
using testsupport::ReadFile;
using testsupport::TempDir;

// The test thread and the recorder's thread meet only through the fake clock, so no real minute
// passes and the moments checked are exact.
TEST(MiscManagememtClock, RecordsTheClocksLocalTimeEveryMinute) {
    TempDir dir;
    // The options below take only the address of this object, so it is declared before the
    // recorder and outlives it.
    const DeviceInfo info(EmptyBoardSources(dir));
    const std::string state_dir = dir / "system_mgmt";
    std::filesystem::create_directories(state_dir);
    const std::string record = state_dir + "/last_recorded_date";

    FakeClock clock;
    MiscManagememtOptions options;
    options.state_dir = state_dir;
    options.device_info = &info;
    EXPECT_EQ(options.period, seconds(60));
    MiscManagememt recorder(options, clock);
    recorder.StartRecordSystemDateTask();

    // One waiter on the clock means that the recorder has done its first write and sleeps until
    // the next period; reading earlier would race with it.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(ReadFile(record), clock.FormatLocalTime("%Y%m%d%H%M%S"));
    // With the file gone, its presence alone proves a rewrite: it is still missing after 59
    // seconds and back after 60.
    std::filesystem::remove(record);
    clock.Advance(seconds(59));
    EXPECT_EQ(clock.Waiters(), 1);
    EXPECT_FALSE(std::filesystem::exists(record));
    clock.Advance(seconds(1));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(ReadFile(record), clock.FormatLocalTime("%Y%m%d%H%M%S"));
    // Four digits of year and two for each of five further fields: 4 + 5 * 2 = 14, with no
    // newline.
    EXPECT_EQ(ReadFile(record).size(), 14u);
}

}  // namespace
