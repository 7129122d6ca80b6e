// The three methods, the download and upgrade threads, the remote check task
// and the notifications, over a real broker; the task's pauses and the stall
// limit at their real lengths on a test clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "support/fake_clock.h"
#include "support/wait_for.h"
#include "upgrade/file_downloader.h"
#include "upgrade_test_rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17, up to 255 at i = 36, then 6 at i = 37. Neighbouring
// bytes differ, so a copy shifted by a byte or two shows. The first zero byte is at i = 219, so
// contents must be compared by length, not as C strings.
std::string Image(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(i * 7 + 3);
    }
    return s;
}

// The rig's SetUp makes the files and endpoints but no manager: a test calls MakeManager itself,
// after any change to the timings it wants the manager to have.
class UpgradeService : public UpgradeRig {
protected:
    void SetScriptStatus(int status) { script_.Set("status", std::to_string(status)); }
    std::vector<std::string> ScriptArgs() const { return script_.LastCall(); }

    // The service's pauses and stall limit, on the test clock.
    void UseServiceTimings() {
        // A default-constructed UpgradeTimings supplies the real lengths in place of the short
        // ones from SetUp. The agent timeout keeps its 300 ms, so a silent agent does not hold a
        // test up. Call this before MakeManager, which hands timings_ over.
        const UpgradeTimings service;
        timings_.check_retry = service.check_retry;
        timings_.check_idle = service.check_idle;
        timings_.stall_timeout_seconds = service.stall_timeout_seconds;
    }
    // Moves the clock to one step short of `pause`: the task must still be
    // waiting (no new notification); then the last step: one more arrives.
    void ExpectPause(seconds pause) {
        // Callers must already have waited for the previous notification. If it arrived after this
        // count, it would pass for the new one.
        const size_t before = Notes(kNotifyCheck).size();
        // The clock may move only once the task is asleep on it; an earlier step would be over
        // before the wait began. A failed ASSERT leaves this helper, not the calling test.
        ASSERT_TRUE(clock_.AwaitWaiters(1));
        clock_.Advance(pause - seconds(1));
        // Exactly one waiter also means that no second task sleeps on this clock. For a pause of
        // 60 s, the clock stands at 59 here.
        EXPECT_EQ(clock_.Waiters(), 1);
        EXPECT_EQ(Notes(kNotifyCheck).size(), before);
        clock_.Advance(seconds(1));
        ASSERT_TRUE(WaitNotes(kNotifyCheck, before + 1));
    }

    // MakeManager takes the clock by reference. TearDown lets go of the manager before the
    // fixture's members are destroyed, so the clock outlives it.
    testsupport::FakeClock clock_;
};

TEST_F(UpgradeService, CheckRemoteAnswers) {
    MakeManager();
    const json d = DescribeImage(Image(1000), "V2");
    // The size follows from the image's 1000 bytes, while the url is the one the agent gives, not
    // a member of the description.
    EXPECT_EQ(Call(kCheck, nullptr, 1), json({{"has_new", true},
                                              {"has_downloaded", false},
                                              {"is_downloading", false},
                                              {"version", "2.0"},
                                              {"fullversion", "V2"},
                                              {"size", 1000},
                                              {"url", src_ + "/fw.bin"},
                                              {"release_notes", d["release_notes"]},
                                              {"state", "success"}}));

    // The trailing newline must not count as part of the version. With equal versions the answer
    // shrinks to two members.
    WriteFile(paths_.full_version_file, "V2\n");
    EXPECT_EQ(Call(kCheck, nullptr, 2), json({{"has_new", false}, {"state", "success"}}));

    // Without an agent answer the check fails, has_new stays in the response as false, and the
    // description of the earlier checks no longer counts.
    agent_->Silent();
    EXPECT_EQ(Call(kCheck, nullptr, 3), json({{"has_new", false}, {"state", "failed"}}));
    EXPECT_EQ(mgr_->GetFirmwareState(), NoDescription);
}

TEST_F(UpgradeService, DownloadVerifiesAndReports) {
    MakeManager();
    const std::string image = Image(200 * 1024);
    DescribeImage(image, "V2");
    // This success merely acknowledges the request. How the download ended comes later, as a
    // notification.
    EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, 1), json({{"state", "success"}}));
    EXPECT_EQ(WaitOutcome(0), json({{"reason", "download"}, {"state", "success"}}));
    const auto notes = Notes(kNotifyUpgrade);
    // The image here is a local path: copied with reports, the last at 100 %.
    ASSERT_GE(notes.size(), 3u);
    // The outcome is the last note, so the one before it is the final progress report. 200 * 1024
    // gives the 204800 bytes of the log line below.
    EXPECT_EQ(notes[notes.size() - 2], json({{"percent", 100.0}, {"state", "downloading"}}));
    EXPECT_TRUE(log_.Contains("Downloading percent: 100% (204800/204800)"));
    EXPECT_EQ(mgr_->GetFirmwareState(), Downloaded);
    // Comparing inside EXPECT_TRUE keeps 200 KB of binary data out of a failure message.
    EXPECT_TRUE(ReadFile(paths_.tmp_dir + "/V2.bin") == image);

    // Downloaded already: state line with 3 and no notification.
    const size_t count = Notes(kNotifyUpgrade).size();
    Call(kDownload, {{"fullversion", "new"}}, 2);
    ASSERT_TRUE(log_.WaitFor("Firmware state is 3, no longer repeat the download process."));
    EXPECT_EQ(Call(kCheck, nullptr, 3).value("has_downloaded", false), true);
    EXPECT_EQ(Notes(kNotifyUpgrade).size(), count);

    // A remote upgrade now hands the image to the script.
    SetScriptStatus(0);
    EXPECT_EQ(Call(kUpgrade, {{"type", "remote"}}, 4), json({{"state", "success"}}));
    // The script runs after the response has been sent, so its arguments are read once the
    // upgrade's own notification is in.
    ASSERT_TRUE(WaitFor([&] { return Notes(kNotifyUpgrade).size() == count + 1; }));
    EXPECT_EQ(ScriptArgs(),
              (std::vector<std::string>{"upgrade", "all", paths_.tmp_dir + "/V2.bin"}));
}

TEST_F(UpgradeService, DownloadRefusalsAndFailures) {
    MakeManager();
    const std::string image = Image(5000);
    json d = DescribeImage(image, "V2");

    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* message;
        FirmwareState state;
    };
    // The cases share the files, d and the agent, so their order matters. The first three describe
    // the image anew, the version file stays at V2 from "equal versions" on, and the silent agent
    // comes last because nothing here makes it answer again.
    const Case cases[] = {
        {"wrong md5",
         [&] {
             // The checksum has the right length, 32 hex digits, and belongs to other content, so
             // the comparison itself has to fail.
             d["md5"] = std::string(32, 'a');
             Describe(d);
         },
         "firmware check failed", NotDownloaded},
        {"image shorter than described",
         [&] {
             d = DescribeImage(image, "V2");
             // The md5 still fits the 5000 bytes, so the size alone must cause the refusal.
             d["size"] = 5001;
             Describe(d);
         },
         "firmware check failed", NotDownloaded},
        // The copy stops at the described size instead of writing on.
        {"image longer than described",
         [&] {
             d = DescribeImage(image, "V2");
             d["size"] = 4999;
             Describe(d);
         },
         "firmware check failed", NotDownloaded},
        {"image missing",
         [&] {
             DescribeImage(image, "V2");
             fs::remove(src_ + "/fw.bin");
             // A copy of V2.bin from an earlier case must not stand in for the missing source.
             // fs::remove accepts a file that does not exist.
             fs::remove(paths_.tmp_dir + "/V2.bin");
         },
         "download firmware failed", NotDownloaded},
        {"equal versions", [&] { WriteFile(paths_.full_version_file, "V2"); },
         "check remote version number failed", NotDownloaded},
        {"agent silent", [&] { agent_->Silent(); }, "check remote version number failed",
         NoDescription},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Counted after arrange and before the call, so that WaitOutcome skips the outcomes of the
        // earlier cases.
        const size_t before = Notes(kNotifyUpgrade).size();
        EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, ++id), json({{"state", "success"}}));
        EXPECT_EQ(WaitOutcome(before),
                  json({{"message", c.message}, {"reason", "download"}, {"state", "failed"}}));
        // Read after the outcome has arrived; before that the download could still be changing the
        // state.
        EXPECT_EQ(mgr_->GetFirmwareState(), c.state);
    }
}

TEST_F(UpgradeService, IllFormedRequestsGetNoResponse) {
    MakeManager();
    SetScriptStatus(0);
    struct Case {
        const char* method;
        json params;
        const char* line;
    };
    // "type must be string" is part of the nlohmann::json exception text for reading the number 5
    // as a string. "LOCAL" shows that the type is compared with case.
    const Case cases[] = {
        {kDownload, nullptr, "invalid parameter"},
        {kDownload, json::object(), "miss fullversion parameter."},
        {kDownload, {{"fullversion", 5}}, "type must be string"},
        {kUpgrade, nullptr, "method: system.upgrade, invalid parameter"},
        {kUpgrade, {{"filepath", "/x"}}, "miss type parameter."},
        {kUpgrade, {{"type", "LOCAL"}, {"filepath", "/x"}}, "type is not local or remote."},
        {kUpgrade, {{"type", "local"}}, "local upgrade need filepath parameter."},
    };
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Counting first makes the wait ask for a new line. "invalid parameter" from the first
        // case is also part of the fourth case's text, so a plain search could find an old one.
        const int lines = log_.Count(c.line);
        // Send and not Call, since Call would wait for a response that is not meant to come.
        Send(c.method, c.params, ++id);
        ASSERT_TRUE(log_.WaitFor(c.line, lines + 1)) << log_.Text();
        EXPECT_FALSE(HasResponse(id));
    }
    // fullversion other than "new": answered, then only a warning.
    EXPECT_EQ(Call(kDownload, {{"fullversion", "V2"}}, 200), json({{"state", "success"}}));
    ASSERT_TRUE(log_.WaitFor("Do not support fullversion parameter."));
    EXPECT_TRUE(Notes(kNotifyUpgrade).empty());
    // Neither the script nor the agent was reached: these requests end before a version check or
    // an upgrade begins.
    EXPECT_TRUE(script_.Calls().empty());
    EXPECT_EQ(agent_->Requests(), 0);
}

TEST_F(UpgradeService, LocalUpgradePassesThePathAsOneArgument) {
    MakeManager();
    // Four of the paths below carry a touch command in a different shell form each: $( ),
    // backquotes, semicolons and a closing quote. Were a shell to interpret the path, a file named
    // canary plus its number would appear.
    const std::string canary = dir_ / "pwned";
    const std::vector<std::string> paths = {
        "/userdata/my image.bin",
        "/x/it's \"quoted\".bin",
        "/x/$(touch " + canary + "1).bin",
        "/x/`touch " + canary + "2`.bin",
        "/x/a; touch " + canary + "3; b.bin",
        "/x/'; touch " + canary + "4; '.bin",
    };
    int id = 0;
    // Script statuses 0 and 3 are expected to end in the same failed notification, so the script's
    // status does not turn it into a success.
    for (int status : {0, 3}) {
        for (const auto& p : paths) {
            SCOPED_TRACE(p);
            SetScriptStatus(status);
            const size_t before = Notes(kNotifyUpgrade).size();
            EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", p}}, ++id),
                      json({{"state", "success"}}));
            ASSERT_TRUE(WaitNotes(kNotifyUpgrade, before + 1));
            // WaitNotes is satisfied by enough notes; the exact count also rules out a second one
            // for the same upgrade.
            EXPECT_EQ(Notes(kNotifyUpgrade).size(), before + 1);
            EXPECT_EQ(Notes(kNotifyUpgrade).back(), json({{"message", "system upgrade failed"},
                                                          {"reason", "upgrade"},
                                                          {"state", "failed"}}));
            EXPECT_EQ(ScriptArgs(), (std::vector<std::string>{"upgrade", "all", p}));
        }
    }
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(fs::exists(canary + std::to_string(i)));
    }
    EXPECT_TRUE(log_.Contains(
        "Send notify_system_upgrade done, upgrade filepath = /userdata/my image.bin"));

    // A path the script would read as an option never reaches it.
    const size_t runs = script_.Calls().size();
    // This refusal is in the response itself, unlike the failures above, which follow an accepted
    // request as notifications.
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", "-n"}}, ++id),
              json({{"message", "filepath is not an absolute path"}, {"state", "failed"}}));
    EXPECT_EQ(script_.Calls().size(), runs);
}

TEST_F(UpgradeService, RemoteUpgradeRefusals) {
    MakeManager();
    SetScriptStatus(0);
    // V2 is newer than the V1.0.0 from SetUp, but nothing has been downloaded. With the version
    // file at V2 below, the version check fails first and gives the other message.
    DescribeImage(Image(100), "V2");
    EXPECT_EQ(Call(kUpgrade, {{"type", "remote"}}, 1),
              json({{"message", "firmware has not been downloaded"}, {"state", "failed"}}));
    WriteFile(paths_.full_version_file, "V2\n");
    EXPECT_EQ(Call(kUpgrade, {{"type", "remote"}}, 2),
              json({{"message", "check new version failed"}, {"state", "failed"}}));
    EXPECT_TRUE(script_.Calls().empty());
}

// A transfer the server holds half-way until the test opens its gate: the
// check answers from the record without the agent, and a second download
// starts no second transfer.
TEST_F(UpgradeService, WhileDownloading) {
    HttpTestServer http;
    const std::string image = Image(256 * 1024);
    WriteFile(http.root() + "/fw.bin", image);
    // The description still comes from a local file; just the image goes through the server.
    AnswerUrls(src_ + "/desc.json", http.Url("gate", "fw.bin"));
    DescribeImage(image, "V2");
    MakeManager();

    Call(kDownload, {{"fullversion", "new"}}, 1);
    // Once the state is Downloading, the requests for this download have been made, so the count
    // below can serve as the baseline for line-by-line comparison.
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetFirmwareState() == Downloading; }));
    const int asked = agent_->Requests();

    const json r = Call(kCheck, nullptr, 2);
    // The defaults given to value() are the opposite of what is expected, so a missing member
    // fails the check as well.
    EXPECT_EQ(r.value("state", ""), "success");
    EXPECT_EQ(r.value("has_new", false), true);
    EXPECT_EQ(r.value("is_downloading", false), true);
    EXPECT_EQ(r.value("has_downloaded", true), false);
    EXPECT_EQ(r.value("fullversion", ""), "V2");

    Call(kDownload, {{"fullversion", "new"}}, 3);
    ASSERT_TRUE(log_.WaitFor("Firmware state is 2, no longer repeat the download process."));
    EXPECT_EQ(agent_->Requests(), asked);

    // Requesting the "open" URL is what releases the held transfer. The file it saves is not
    // looked at.
    FileDownloader("gate").Download(http.Url("open", "x"), dir_ / "open", nullptr, 30);
    EXPECT_EQ(WaitOutcome(0), json({{"reason", "download"}, {"state", "success"}}));
    EXPECT_EQ(mgr_->GetFirmwareState(), Downloaded);
    EXPECT_TRUE(ReadFile(paths_.tmp_dir + "/V2.bin") == image);
    // The outcome alone would not reveal a repeated transfer, so the server's own log is counted.
    EXPECT_EQ(Occurrences(http.RequestLog(), "GET /gate/"), 1u);
}

TEST_F(UpgradeService, ADownloadSilentForMoreThanThirtySecondsIsANetworkAbort) {
    UseServiceTimings();
    HttpTestServer http;
    // The server sends 1000 of these 65536 bytes, which leaves the transfer unfinished when it
    // goes silent.
    const std::string image(64 * 1024, 'x');
    WriteFile(http.root() + "/fw.bin", image);
    // One small write, then silence.
    AnswerUrls(src_ + "/desc.json", http.Url("stall", "fw.bin") + "?bytes=1000");
    DescribeImage(image, "V2");
    MakeManager(clock_);

    Call(kDownload, {{"fullversion", "new"}}, 1);
    // The first bytes were reported: the watchdog counts from here.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& n : Notes(kNotifyUpgrade)) {
            if (n.value("state", "") == "downloading") {
                return true;
            }
        }
        return false;
    }));
    // One second past the thirty of the test's name, so the limit is crossed without waiting in
    // real time.
    clock_.Advance(seconds(31));
    EXPECT_EQ(WaitOutcome(0),
              json({{"message", "network abort"}, {"reason", "download"}, {"state", "failed"}}));
    EXPECT_EQ(mgr_->GetFirmwareState(), NotDownloaded);
    // The line follows the notification.
    EXPECT_TRUE(log_.WaitFor("Download failed! ret= 2"));
}

TEST_F(UpgradeService, CheckTaskRetriesAfterAMinuteRepeatsANewVersionAndIdlesForADay) {
    UseServiceTimings();
    // The pauses used below are written out as numbers; these two checks tie them to the service's
    // own values.
    EXPECT_EQ(timings_.check_retry, seconds(60));
    EXPECT_EQ(timings_.check_idle, seconds(86400));

    // Agent silent: a failed notification at once, repeated a minute later.
    agent_->Silent();
    MakeManager(clock_);
    mgr_->StartCheckRemoteFirmwareTask();
    // The second start must add no task. The count of exactly one waiter in ExpectPause depends on
    // it.
    mgr_->StartCheckRemoteFirmwareTask();
    EXPECT_TRUE(log_.Contains("Check remote firmware task is already running."));
    ASSERT_TRUE(WaitNotes(kNotifyCheck, 1));
    ExpectPause(seconds(60));
    EXPECT_EQ(Notes(kNotifyCheck)[0], json({{"state", "failed"}}));
    EXPECT_EQ(Notes(kNotifyCheck)[1], json({{"state", "failed"}}));

    // A new version found at the next check: reported every minute, never
    // checked again.
    const int asked = agent_->Requests();
    // The files are written before the agent answers again, so the next check cannot find the
    // agent ready and the description missing.
    DescribeImage("image", "V2");
    AnswerUrls(src_ + "/desc.json", src_ + "/fw.bin");
    // The first round contains the one successful check; the other two repeat its result, which is
    // why the request count grows by 1 over three notifications.
    for (int i = 0; i < 3; ++i) {
        ExpectPause(seconds(60));
        EXPECT_EQ(Notes(kNotifyCheck).back(), json({{"state", "success"},
                                                    {"has_new", true},
                                                    {"has_downloaded", false},
                                                    {"is_downloading", false},
                                                    {"version", "2.0"},
                                                    {"fullversion", "V2"}}));
    }
    EXPECT_EQ(agent_->Requests() - asked, 1);
    // Releasing the manager stops the task before it returns, so the end line is looked up without
    // waiting.
    mgr_.reset();
    EXPECT_TRUE(log_.Contains("Check remote firmware task end."));

    // Up to date: one notification, then the next check a day later.
    client_->Clear();
    WriteFile(paths_.full_version_file, "V2\n");
    MakeManager(clock_);
    mgr_->StartCheckRemoteFirmwareTask();
    ASSERT_TRUE(WaitNotes(kNotifyCheck, 1));
    EXPECT_EQ(Notes(kNotifyCheck)[0], json({{"state", "success"}, {"has_new", false}}));
    ASSERT_TRUE(log_.WaitFor("check new: true, has new: false, has downloaded: false"));
    // Advances 86399 s without a new note, then the last second brings the next check.
    ExpectPause(seconds(86400));
    EXPECT_EQ(Notes(kNotifyCheck)[1], json({{"state", "success"}, {"has_new", false}}));
}

TEST_F(UpgradeService, NotificationFunctionsAcceptOnlyTheirStates) {
    MakeManager();
    // Each function has its own set of states: 13 is returned for a refused call and 0 for an
    // accepted one. The third call is refused although "success" fits a result, because it comes
    // with a message.
    EXPECT_EQ(mgr_->NotifyUpgradeProgress("failed", 1), 13);
    EXPECT_EQ(mgr_->NotifyUpgradeResult("downloading", "download"), 13);
    EXPECT_EQ(mgr_->NotifyUpgradeResult("success", "download", "m"), 13);
    EXPECT_EQ(mgr_->NotifyCheckRemote("warning", false, false, false, "", ""), 13);

    EXPECT_EQ(mgr_->NotifyUpgradeProgress("upgrading", 12.5), 0);
    EXPECT_EQ(mgr_->NotifyUpgradeResult("warning", "upgrade"), 0);
    EXPECT_EQ(mgr_->NotifyUpgradeResult("warning", "upgrade", "m"), 0);
    EXPECT_EQ(mgr_->NotifyCheckRemote("failed", true, true, false, "v", "fv"), 0);
    ASSERT_TRUE(WaitNotes(kNotifyUpgrade, 3));
    ASSERT_TRUE(WaitNotes(kNotifyCheck, 1));
    // Comparing the whole list also proves that the refused calls above sent nothing.
    EXPECT_EQ(Notes(kNotifyUpgrade),
              (std::vector<json>{{{"percent", 12.5}, {"state", "upgrading"}},
                                 {{"reason", "upgrade"}, {"state", "warning"}},
                                 {{"message", "m"}, {"reason", "upgrade"}, {"state", "warning"}}}));
    // has_new only with success; the four further members whenever has_new.
    EXPECT_EQ(Notes(kNotifyCheck)[0], json({{"state", "failed"},
                                            {"has_downloaded", true},
                                            {"is_downloading", false},
                                            {"version", "v"},
                                            {"fullversion", "fv"}}));

    // A second endpoint under the same name is refused; the first stays.
    auto other = std::make_shared<JsonRPC>("other", nullptr);
    mgr_->AssociationClientJRPC(kAgentClientName, other);
    mgr_->AssociationClientJRPC("x", nullptr);
    EXPECT_TRUE(log_.Contains("Association x JRPC failed, input parameter is null."));
    DescribeImage(Image(10), "V2");
    // The check needs an agent that answers, and "other" has none behind it, so success means the
    // first endpoint is still in use.
    EXPECT_TRUE(mgr_->CheckNewVersion());
}

}  // namespace
