// What the manager lets run side by side: one upgrade script at a time, no
// transfer into the image a script is reading (nor a script on an image a
// transfer is writing), one description fetch for checks that overlap, and a
// deadline on that fetch.
#include <gtest/gtest.h>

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
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;


class UpgradeExclusion : public UpgradeRig {
protected:
    // The upgrade script's stand-in records each run and notes an overlap
    // with another; a closed gate makes each run wait (at most 60 s, so a
    // broken test cannot hang) until the test opens it.
    void CloseGate() {
        script_.Set("hold");
        runs_before_gate_ = script_.Calls().size();
    }
    void OpenGate() { script_.Clear("hold"); }
    // A run started since the gate closed.
    bool ScriptStarted() const {
        return WaitFor([&] { return script_.Calls().size() > runs_before_gate_; });
    }
    std::vector<std::string> Runs() const {
        std::vector<std::string> images;
        for (const auto& args : script_.Calls()) {
            images.push_back(args.size() == 3 ? args[2] : "(wrong arguments)");
        }
        return images;
    }
    json ResultOf(int id) {
        const json response = rig_->WaitResponse(id);
        return response.is_null() ? json() : response.at("result");
    }

    size_t runs_before_gate_ = 0;
};

TEST_F(UpgradeExclusion, OneUpgradeScriptAtATime) {
    DescribeImage("image", "V2");
    MakeManager();
    CloseGate();

    // Both workers take one request each at the same moment.
    Send(kUpgrade, {{"type", "local"}, {"filepath", "/a.bin"}}, 1);
    Send(kUpgrade, {{"type", "local"}, {"filepath", "/b.bin"}}, 2);
    const std::vector<json> first = {ResultOf(1), ResultOf(2)};
    EXPECT_EQ(std::count(first.begin(), first.end(), kStarted), 1);
    EXPECT_EQ(std::count(first.begin(), first.end(), kBusy), 1);
    ASSERT_TRUE(ScriptStarted());

    // Refused before any version check: the agent is never asked.
    EXPECT_EQ(Call(kUpgrade, {{"type", "remote"}}, 3), kBusy);
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", "/c.bin"}}, 4), kBusy);
    EXPECT_EQ(agent_->Requests(), 0);

    // Once the script returns, the next request runs it again.
    OpenGate();
    ASSERT_TRUE(WaitNotes(kNotifyUpgrade, 1));
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", "/d.bin"}}, 5), kStarted);
    ASSERT_TRUE(WaitNotes(kNotifyUpgrade, 2));
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0] == "/a.bin" || runs[0] == "/b.bin") << runs[0];
    EXPECT_EQ(runs[1], "/d.bin");
    EXPECT_FALSE(script_.Has("overlap"));
    for (const auto& note : Notes(kNotifyUpgrade)) {
        EXPECT_EQ(note, json({{"message", "system upgrade failed"},
                              {"reason", "upgrade"},
                              {"state", "failed"}}));
    }
}

// However the script was handed the image file, a download of the same
// version refuses to truncate it under the script; afterwards it runs.
TEST_F(UpgradeExclusion, NoDownloadRewritesTheImageBeingInstalled) {
    const std::string image(5000, 'n');
    DescribeImage(image, "V2");
    MakeManager();
    const std::string target = paths_.tmp_dir + "/V2.bin";
    fs::create_symlink(target, dir_ / "link.bin");
    const std::vector<std::string> spellings = {target, paths_.tmp_dir + "/./V2.bin",
                                                dir_ / "link.bin"};
    int id = 0;
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        CloseGate();
        WriteFile(target, "the image being installed");
        const size_t before = Notes(kNotifyUpgrade).size();
        ASSERT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", spelling}}, ++id), kStarted);
        ASSERT_TRUE(ScriptStarted());

        EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, ++id), kStarted);
        EXPECT_EQ(WaitOutcome(before), json({{"message", "download firmware failed"},
                                             {"reason", "download"},
                                             {"state", "failed"}}));
        EXPECT_EQ(ReadFile(target), "the image being installed");
        EXPECT_EQ(mgr_->GetFirmwareState(), NotDownloaded);

        OpenGate();
        ASSERT_TRUE(WaitNotes(kNotifyUpgrade, before + 2));
    }
    EXPECT_EQ(log_.Count("is being installed, no download."), 3);

    const size_t before = Notes(kNotifyUpgrade).size();
    EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, ++id), kStarted);
    EXPECT_EQ(WaitOutcome(before), json({{"reason", "download"}, {"state", "success"}}));
    EXPECT_TRUE(ReadFile(target) == image);
}

// While a transfer writes the image, a script may not be handed that file;
// another file is fine.
TEST_F(UpgradeExclusion, NoUpgradeOfAnImageBeingDownloaded) {
    HttpTestServer http;
    const std::string image(256 * 1024, 'g');
    WriteFile(http.root() + "/fw.bin", image);
    AnswerUrls(src_ + "/desc.json", http.Url("gate", "fw.bin"));
    DescribeImage(image, "V2");
    MakeManager();
    CloseGate();
    OpenGate();

    Call(kDownload, {{"fullversion", "new"}}, 1);
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetFirmwareState() == Downloading; }));
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", paths_.tmp_dir + "/V2.bin"}}, 2),
              json({{"message", "firmware is being downloaded"}, {"state", "failed"}}));
    EXPECT_EQ(Call(kUpgrade, {{"type", "remote"}}, 3),
              json({{"message", "firmware has not been downloaded"}, {"state", "failed"}}));
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", src_ + "/other.bin"}}, 4), kStarted);
    ASSERT_TRUE(WaitFor([&] { return Runs().size() == 1; }));
    EXPECT_EQ(Runs(), std::vector<std::string>{src_ + "/other.bin"});

    FileDownloader("gate").Download(http.Url("open", "x"), dir_ / "open", nullptr, 30);
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetFirmwareState() == Downloaded; }));
    EXPECT_TRUE(ReadFile(paths_.tmp_dir + "/V2.bin") == image);
}

// Checks that arrive while one fetches the description wait for it and
// answer with its result: one agent query, one fetch.
TEST_F(UpgradeExclusion, OverlappingChecksShareOneFetch) {
    HttpTestServer http;
    const json d = DescribeImage("image", "V2");
    WriteFile(http.root() + "/desc.json", d.dump());
    AnswerUrls(http.Url("gate", "desc.json"), src_ + "/fw.bin");
    MakeManager();

    Send(kCheck, nullptr, 1);
    ASSERT_TRUE(WaitFor([&] { return http.RequestLog().find("GET /gate/") != std::string::npos; }));
    Send(kCheck, nullptr, 2);
    const bool waiting = log_.WaitFor("A version check is running, waiting for its result.");
    FileDownloader("gate").Download(http.Url("open", "x"), dir_ / "open", nullptr, 30);
    ASSERT_TRUE(waiting);

    const json one = ResultOf(1);
    EXPECT_EQ(one.value("has_new", false), true);
    EXPECT_EQ(one.value("fullversion", ""), "V2");
    EXPECT_EQ(ResultOf(2), one);
    EXPECT_EQ(agent_->Requests(), 1);
    size_t fetches = 0;
    const std::string requests = http.RequestLog();
    for (size_t p = 0; (p = requests.find("GET /gate/desc.json", p)) != std::string::npos; ++p) {
        ++fetches;
    }
    EXPECT_EQ(fetches, 1u);
}

// A description server that never finishes: the fetch ends at its deadline
// (on the test's clock) and the check fails like any failed fetch.
TEST_F(UpgradeExclusion, DescriptionFetchHasADeadline) {
    HttpTestServer http;
    testsupport::FakeClock clock;
    timings_.stall_timeout_seconds = 1e9;  // only the deadline can end it
    const json d = DescribeImage("image", "V2");
    WriteFile(http.root() + "/desc.json", d.dump());
    AnswerUrls(http.Url("gate", "desc.json"), src_ + "/fw.bin");
    MakeManager(clock);

    Send(kCheck, nullptr, 1);
    const bool held =
        WaitFor([&] { return http.RequestLog().find("GET /gate/") != std::string::npos; });
    clock.Advance(std::chrono::seconds(timings_.description_deadline_seconds));
    EXPECT_TRUE(held);
    EXPECT_EQ(ResultOf(1), json({{"has_new", false}, {"state", "failed"}}));
    EXPECT_EQ(mgr_->GetFirmwareState(), NoDescription);
    EXPECT_TRUE(log_.Contains("not done within 60 seconds"));
    EXPECT_TRUE(log_.Contains("Download firmware description file failed!"));
    mgr_.reset();  // its machine waits on the clock, which ends here
}

}  // namespace
