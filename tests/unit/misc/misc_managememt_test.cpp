// The date recorder in a temporary state directory: at its real period on a
// test clock, and with a short period where only the file system matters.
#include "misc/misc_managememt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "device/identity/device_info.h"
#include "misc_test_board.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class MiscManagememtTest : public ::testing::Test {
protected:
    MiscManagememtTest() {
        info_ = std::make_unique<DeviceInfo>(EmptyBoardSources(dir_));
        std::filesystem::create_directories(state_dir_);
    }

    MiscManagememtOptions Options() const {
        MiscManagememtOptions options;
        options.state_dir = state_dir_;
        options.period = std::chrono::milliseconds(20);
        options.device_info = info_.get();
        return options;
    }

    TempDir dir_;
    std::string state_dir_ = dir_ / "system_mgmt";
    std::string record_ = state_dir_ + "/last_recorded_date";
    std::unique_ptr<DeviceInfo> info_;
};

TEST_F(MiscManagememtTest, RecordsTheClocksLocalTimeAsFourteenDigitsEveryMinute) {
    using std::chrono::seconds;
    LogCapture log;
    testsupport::FakeClock clock;
    MiscManagememtOptions options = Options();
    options.period = MiscManagememtOptions().period;
    EXPECT_EQ(options.period, seconds(60));
    {
        MiscManagememt recorder(options, clock);
        recorder.StartRecordSystemDateTask();
        ASSERT_TRUE(clock.AwaitWaiters(1));
        const std::string text = ReadFile(record_);
        EXPECT_EQ(text, clock.FormatLocalTime("%Y%m%d%H%M%S"));
        EXPECT_THAT(text, ::testing::MatchesRegex("20[0-9]{12}"));

        recorder.StartRecordSystemDateTask();
        EXPECT_EQ(log.Count("[warning] [MISC] ["), 1);
        EXPECT_TRUE(log.Contains("] Record system date task is already running."));
        // Rewritten each period, never appended to.
        ASSERT_TRUE(log.WaitFor("] Record system date task start."));
        std::filesystem::remove(record_);
        clock.Advance(seconds(59));
        EXPECT_EQ(clock.Waiters(), 1);
        EXPECT_FALSE(std::filesystem::exists(record_));
        clock.Advance(seconds(1));
        ASSERT_TRUE(clock.AwaitWaiters(1));
        EXPECT_EQ(ReadFile(record_), clock.FormatLocalTime("%Y%m%d%H%M%S"));
        EXPECT_EQ(ReadFile(record_).size(), 14u);
    }
    EXPECT_EQ(log.Count("] Record system date task start."), 1);
    EXPECT_EQ(log.Count("] Record system date task end."), 1);
}

TEST_F(MiscManagememtTest, RecoversWhenTheStateDirectoryComesBack) {
    LogCapture log;
    std::filesystem::remove_all(state_dir_);
    MiscManagememt recorder(Options());
    recorder.StartRecordSystemDateTask();

    // One error line per period, and the directory is not re-created.
    ASSERT_TRUE(log.WaitFor("[error] [MISC] [", 3));
    EXPECT_EQ(log.Count("] Open file '" + record_ + "' failed."), log.Count("[error]"));
    EXPECT_FALSE(std::filesystem::exists(state_dir_));

    std::filesystem::create_directories(state_dir_);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ReadFile(record_).size() == 14; }));
}

// The record is replaced by a rename: a link planted at its name is replaced
// and its target never written; no temporary file is left in the directory.
TEST_F(MiscManagememtTest, NeverWritesThroughALinkAtTheRecord) {
    LogCapture log;
    const std::string victim = dir_ / "victim";
    WriteFile(victim, "precious");
    std::filesystem::create_symlink(victim, record_);
    {
        MiscManagememt recorder(Options());
        recorder.StartRecordSystemDateTask();
        ASSERT_TRUE(testsupport::WaitFor([&] {
            return !std::filesystem::is_symlink(record_) && ReadFile(record_).size() == 14;
        }));
        // Planted again while the recorder runs: replaced again at the next period.
        std::filesystem::remove(record_);
        std::filesystem::create_symlink(victim, record_);
        ASSERT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::is_symlink(record_); }));
    }
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(log.Count("[error]"), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(state_dir_)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"last_recorded_date"});
}

}  // namespace
