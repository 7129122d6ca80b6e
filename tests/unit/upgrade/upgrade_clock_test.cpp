// The remote check task's minute and day pauses and the download's 30-second
// stall limit, at their real lengths, on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_test_server.h"
#include "support/fake_clock.h"
#include "support/wait_for.h"
#include "upgrade_test_rig.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;
using testsupport::FakeClock;
using testsupport::WriteFile;

class UpgradeClock : public UpgradeRig {
protected:
    void UseServiceTimings() {
        const UpgradeTimings service;
        timings_.check_retry = service.check_retry;
        timings_.check_idle = service.check_idle;
        timings_.stall_timeout_seconds = service.stall_timeout_seconds;
    }
    // Moves the clock to one step short of `pause`: the task must still be
    // waiting (no new notification); then the last step: one more arrives.
    void ExpectPause(seconds pause) {
        const size_t before = Notes(kNotifyCheck).size();
        ASSERT_TRUE(clock_.AwaitWaiters(1));
        clock_.Advance(pause - seconds(1));
        EXPECT_EQ(clock_.Waiters(), 1);
        EXPECT_EQ(Notes(kNotifyCheck).size(), before);
        clock_.Advance(seconds(1));
        ASSERT_TRUE(WaitNotes(kNotifyCheck, before + 1));
    }

    FakeClock clock_;
};

TEST_F(UpgradeClock, CheckTaskRetriesAfterAMinuteAndIdlesForADay) {
    UseServiceTimings();
    EXPECT_EQ(timings_.check_retry, seconds(60));
    EXPECT_EQ(timings_.check_idle, seconds(86400));

    // A failed check is retried a minute later.
    agent_->Silent();
    MakeManager(clock_);
    mgr_->StartCheckRemoteFirmwareTask();
    ASSERT_TRUE(WaitNotes(kNotifyCheck, 1));
    ExpectPause(seconds(60));
    EXPECT_EQ(Notes(kNotifyCheck)[1], json({{"state", "failed"}}));

    // A new version found at the next check: reported every minute.
    DescribeImage("image", "V2");
    AnswerUrls(src_ + "/desc.json", src_ + "/fw.bin");
    ExpectPause(seconds(60));
    EXPECT_EQ(Notes(kNotifyCheck).back().value("has_new", false), true);
    ExpectPause(seconds(60));
    mgr_.reset();

    // Up to date: the next check a day later.
    client_->Clear();
    WriteFile(paths_.full_version_file, "V2\n");
    MakeManager(clock_);
    mgr_->StartCheckRemoteFirmwareTask();
    ASSERT_TRUE(WaitNotes(kNotifyCheck, 1));
    EXPECT_EQ(Notes(kNotifyCheck)[0], json({{"state", "success"}, {"has_new", false}}));
    ExpectPause(seconds(86400));
    EXPECT_EQ(Notes(kNotifyCheck)[1], json({{"state", "success"}, {"has_new", false}}));
}

TEST_F(UpgradeClock, ADownloadSilentForMoreThanThirtySecondsIsANetworkAbort) {
    UseServiceTimings();
    HttpTestServer http;
    const std::string image(64 * 1024, 'x');
    WriteFile(http.root() + "/fw.bin", image);
    // One small write, then silence.
    AnswerUrls(src_ + "/desc.json", http.Url("stall", "fw.bin") + "?bytes=1000");
    DescribeImage(image, "V2");
    MakeManager(clock_);

    Call("system.upgrade_download_firmware", {{"fullversion", "new"}}, 1);
    // The first bytes were reported: the watchdog counts from here.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (const auto& n : Notes("notify_system_upgrade")) {
            if (n.value("state", "") == "downloading") {
                return true;
            }
        }
        return false;
    }));
    clock_.Advance(seconds(31));
    EXPECT_EQ(WaitOutcome(0),
              json({{"message", "network abort"}, {"reason", "download"}, {"state", "failed"}}));
    EXPECT_EQ(mgr_->GetFirmwareState(), NotDownloaded);
}

}  // namespace
