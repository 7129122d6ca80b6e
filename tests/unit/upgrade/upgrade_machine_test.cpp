// The manager as one machine: handlers post and return, one check answers
// every caller that arrives while it runs, one transfer and one script at a
// time on a fixed set of threads, a deadline for every caller, and the
// upgrade folder's rules (room, one image, a real directory, the lock of a
// script that outlived a service).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

const json kFailedCheck = {{"has_new", false}, {"state", "failed"}};

int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

class UpgradeMachine : public UpgradeRig {
protected:
    JsonPtr Request(const char* method, const json& params, int id) {
        json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) {
            r["params"] = params;
        }
        return std::make_shared<json>(std::move(r));
    }
    json ResultOf(int id) {
        const json response = rig_->WaitResponse(id);
        return response.is_null() ? json() : response.at("result");
    }
    // An upgrade script that records its image path, notes whether it found
    // the install lock held on descriptor 3, and returns once the test opens
    // the gate (or after 30 s, so a broken test cannot hang).
    void WriteGatedScript() {
        const std::string d = dir_.path().string();
        WriteFile(paths_.upgrade_script,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$3\" >> '" +
                      d +
                      "/runs'\n"
                      "[ -e /proc/self/fd/3 ] && echo locked >> '" +
                      d +
                      "/fd3'\n"
                      "touch '" +
                      d +
                      "/started'\n"
                      "i=0\n"
                      "while [ ! -e '" +
                      d +
                      "/gate' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                      "rm -f '" +
                      d +
                      "/started'\n"
                      "exit 1\n");
        fs::permissions(paths_.upgrade_script, fs::perms::owner_all);
    }
    void OpenGate() { WriteFile(dir_ / "gate", ""); }
    std::vector<std::string> Runs() const {
        std::vector<std::string> runs;
        std::istringstream lines(fs::exists(dir_ / "runs") ? ReadFile(dir_ / "runs") : "");
        for (std::string line; std::getline(lines, line);) {
            runs.push_back(line);
        }
        return runs;
    }
    // True when a new lock on the install lock file would be refused: some
    // other open file (a running script's) holds it.
    bool LockHeld() const {
        const int fd = ::open(paths_.install_lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }
};

// Three checks against a description server that stalls: each handler
// returns at once, and the one fetch answers all three.
TEST_F(UpgradeMachine, HandlersReturnWhileAStalledCheckServesEveryCaller) {
    HttpTestServer http;
    const json d = DescribeImage("image", "V2");
    WriteFile(http.root() + "/desc.json", d.dump());
    AnswerUrls(http.Url("gate", "desc.json"), src_ + "/fw.bin");
    MakeManager();

    for (int id = 1; id <= 3; ++id) {
        mgr_->ReqCallbackSystemUpgradeCheckRemote(Request(kCheck, nullptr, id), rig_->server.get());
    }
    ASSERT_TRUE(WaitFor([&] { return http.RequestLog().find("GET /gate/") != std::string::npos; }));
    ASSERT_TRUE(log_.WaitFor("A version check is running, waiting for its result.", 2));
    for (int id = 1; id <= 3; ++id) {
        EXPECT_FALSE(HasResponse(id)) << id;
    }

    FileDownloader("gate").Download(http.Url("open", "x"), dir_ / "open", nullptr, 30);
    const json one = ResultOf(1);
    EXPECT_EQ(one.value("fullversion", ""), "V2");
    EXPECT_EQ(ResultOf(2), one);
    EXPECT_EQ(ResultOf(3), one);
    EXPECT_EQ(agent_->Requests(), 1);
    EXPECT_EQ(Occurrences(http.RequestLog(), "GET /gate/desc.json"), 1u);
}

// A check that outlives its deadline is answered as failed to everyone
// waiting; while it still holds the transfer thread, a new check fails at
// once; once it ends, checks work again.
TEST_F(UpgradeMachine, CallersOfAStalledCheckAreAnsweredAtTheDeadline) {
    HttpTestServer http;
    testsupport::FakeClock clock;
    timings_.stall_timeout_seconds = 1e9;
    timings_.description_deadline_seconds = 1000000;
    const json d = DescribeImage("image", "V2");
    WriteFile(http.root() + "/desc.json", d.dump());
    AnswerUrls(http.Url("gate", "desc.json"), src_ + "/fw.bin");
    MakeManager(clock);

    Send(kCheck, nullptr, 1);
    ASSERT_TRUE(WaitFor([&] { return http.RequestLog().find("GET /gate/") != std::string::npos; }));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(timings_.check_deadline - std::chrono::milliseconds(1));
    EXPECT_FALSE(HasResponse(1));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ResultOf(1), kFailedCheck);

    EXPECT_EQ(Call(kCheck, nullptr, 2), kFailedCheck);
    EXPECT_TRUE(log_.Contains("The previous version check still runs, no new one."));

    FileDownloader("gate").Download(http.Url("open", "x"), dir_ / "open", nullptr, 30);
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetFirmwareState() == NotDownloaded; }));
    AnswerUrls(src_ + "/desc.json", src_ + "/fw.bin");
    EXPECT_EQ(Call(kCheck, nullptr, 3).value("has_new", false), true);
    mgr_.reset();  // its machine waits on the clock, which ends here
}

// A flood of download requests while one transfer runs: one transfer, every
// other request logged as a repeat, and no thread per request.
TEST_F(UpgradeMachine, ADownloadFloodRunsOneTransferOnAFixedSetOfThreads) {
    HttpTestServer http;
    const std::string image(64 * 1024, 'f');
    WriteFile(http.root() + "/fw.bin", image);
    AnswerUrls(src_ + "/desc.json", http.Url("gate", "fw.bin"));
    DescribeImage(image, "V2");
    MakeManager();

    EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, 1), kStarted);
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetFirmwareState() == Downloading; }));
    const int threads = ThreadCount();
    int peak = threads;
    constexpr int kFlood = 100;
    for (int id = 2; id <= kFlood + 1; ++id) {
        Send(kDownload, {{"fullversion", "new"}}, id);
        peak = std::max(peak, ThreadCount());
    }
    for (int id = 2; id <= kFlood + 1; ++id) {
        EXPECT_EQ(ResultOf(id), kStarted) << id;
        peak = std::max(peak, ThreadCount());
    }
    EXPECT_EQ(peak, threads);
    EXPECT_TRUE(
        log_.WaitFor("Firmware state is 2, no longer repeat the download process.", kFlood));

    FileDownloader("gate").Download(http.Url("open", "x"), dir_ / "open", nullptr, 30);
    EXPECT_EQ(WaitOutcome(0), json({{"reason", "download"}, {"state", "success"}}));
    EXPECT_EQ(Occurrences(http.RequestLog(), "GET /gate/fw.bin"), 1u);
}

// An image longer than described is a wrong size, whether it comes from a
// server (stopped at the first extra byte) or from a local file.
TEST_F(UpgradeMachine, AnImageLongerThanDescribedIsAWrongSize) {
    HttpTestServer http;
    const std::string image(200 * 1024, 'L');
    WriteFile(http.root() + "/fw.bin", image);
    const json wrong_size = {
        {"message", "firmware check failed"}, {"reason", "download"}, {"state", "failed"}};
    MakeManager();
    const std::string sources[] = {http.Url("normal", "fw.bin"), src_ + "/fw.bin"};
    int id = 0;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        json d = DescribeImage(image, "V2");
        d["size"] = image.size() - 1;
        Describe(d);
        AnswerUrls(src_ + "/desc.json", source);
        const size_t before = Notes(kNotifyUpgrade).size();
        EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, ++id), kStarted);
        EXPECT_EQ(WaitOutcome(before), wrong_size);
        EXPECT_EQ(mgr_->GetFirmwareState(), NotDownloaded);
        EXPECT_LE(fs::file_size(paths_.tmp_dir + "/V2.bin"), image.size() - 1);
    }
    EXPECT_EQ(log_.Count("Downloaded firmware check failed."), 2);
}

// Only the image being fetched stays in the upgrade folder, and an image
// that does not fit beside the margin fails before any byte is fetched.
TEST_F(UpgradeMachine, DownloadsKeepOneImageAndNeedRoomForIt) {
    MakeManager();
    for (const char* old : {"V1.bin", "OLD.bin"}) {
        WriteFile(paths_.tmp_dir + "/" + old, "old image");
    }
    DescribeImage("image two", "V2");
    EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, 1), kStarted);
    EXPECT_EQ(WaitOutcome(0), json({{"reason", "download"}, {"state", "success"}}));
    EXPECT_EQ(ReadFile(paths_.tmp_dir + "/V2.bin"), "image two");
    EXPECT_FALSE(fs::exists(paths_.tmp_dir + "/V1.bin"));
    EXPECT_FALSE(fs::exists(paths_.tmp_dir + "/OLD.bin"));
    EXPECT_TRUE(fs::exists(paths_.desc_file));

    RestartService();
    timings_.free_space_margin_bytes = std::uint64_t{1} << 62;
    MakeManager();
    DescribeImage("image three", "V3");
    const size_t before = Notes(kNotifyUpgrade).size();
    EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, 2), kStarted);
    EXPECT_EQ(WaitOutcome(before), json({{"message", "download firmware failed"},
                                         {"reason", "download"},
                                         {"state", "failed"}}));
    EXPECT_EQ(mgr_->GetFirmwareState(), NotDownloaded);
    EXPECT_FALSE(fs::exists(paths_.tmp_dir + "/V3.bin"));
    EXPECT_TRUE(log_.Contains("No room for firmware V3"));
}

// Local installation paths: whatever exists must be a regular file (a link
// to one is fine); relative and option-like paths never reach the script.
TEST_F(UpgradeMachine, LocalPathsThatAreNotPlainFilesAreRefused) {
    MakeManager();
    WriteGatedScript();
    OpenGate();
    const std::string d = dir_.path().string();
    WriteFile(d + "/plain.bin", "x");
    fs::create_symlink(d + "/plain.bin", d + "/link.bin");
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
    fs::create_symlink(d + "/fifo", d + "/link-to-fifo");
    fs::create_directories(d + "/dir");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = d + "/sock";
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    const std::string not_regular = "filepath is not a regular file";
    const std::string not_absolute = "filepath is not an absolute path";
    struct Case {
        std::string path;
        std::string refusal;  // empty: handed to the script
    };
    const Case cases[] = {
        {d + "/fifo", not_regular}, {d + "/link-to-fifo", not_regular},
        {d + "/dir", not_regular},  {"/dev/null", not_regular},
        {sock_path, not_regular},   {"plain.bin", not_absolute},
        {"-rf", not_absolute},      {"", not_absolute},
        {d + "/plain.bin", ""},     {d + "/link.bin", ""},
        {d + "/missing.bin", ""},
    };
    int id = 0;
    std::vector<std::string> handed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t notes = Notes(kNotifyUpgrade).size();
        const json result = Call(kUpgrade, {{"type", "local"}, {"filepath", c.path}}, ++id);
        if (c.refusal.empty()) {
            EXPECT_EQ(result, kStarted);
            ASSERT_TRUE(WaitNotes(kNotifyUpgrade, notes + 1));
            handed.push_back(c.path);
        } else {
            EXPECT_EQ(result, json({{"message", c.refusal}, {"state", "failed"}}));
        }
    }
    EXPECT_EQ(Runs(), handed);
    ::close(sock);
}

// A script that outlived a service holds the install lock: the new service
// refuses installations and downloads and leaves the folder as it is until
// the lock is free. Its own scripts hold the lock on descriptor 3 while they
// run, and give it back when they end.
TEST_F(UpgradeMachine, TheInstallLockOutlivesTheService) {
    fs::create_directories(paths_.tmp_dir);
    WriteFile(paths_.desc_file, R"({"fullversion":"A"})");
    WriteFile(paths_.tmp_dir + "/A.bin", "a");
    WriteFile(paths_.tmp_dir + "/B.bin", "b");
    fs::create_directories(fs::path(paths_.install_lock_file).parent_path());
    const int other = ::open(paths_.install_lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    MakeManager();
    WriteGatedScript();
    EXPECT_TRUE(fs::exists(paths_.tmp_dir + "/B.bin"));
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", "/x.bin"}}, 1), kBusy);
    DescribeImage("image", "V2");
    EXPECT_EQ(Call(kDownload, {{"fullversion", "new"}}, 2), kStarted);
    EXPECT_EQ(WaitOutcome(0), json({{"message", "download firmware failed"},
                                    {"reason", "download"},
                                    {"state", "failed"}}));
    EXPECT_TRUE(fs::exists(paths_.tmp_dir + "/B.bin"));
    EXPECT_TRUE(Runs().empty());

    // Free again: the clean-up runs (by the description fetched meanwhile).
    ::close(other);
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", "/x.bin"}}, 3), kStarted);
    EXPECT_FALSE(fs::exists(paths_.tmp_dir + "/A.bin"));
    EXPECT_FALSE(fs::exists(paths_.tmp_dir + "/B.bin"));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "started"); }));
    EXPECT_TRUE(LockHeld());
    EXPECT_EQ(Call(kUpgrade, {{"type", "local"}, {"filepath", "/y.bin"}}, 4), kBusy);
    OpenGate();
    ASSERT_TRUE(WaitNotes(kNotifyUpgrade, 2));
    EXPECT_FALSE(LockHeld());
    EXPECT_EQ(ReadFile(dir_ / "fd3"), "locked\n");
    EXPECT_EQ(Runs(), std::vector<std::string>{"/x.bin"});
}

// The upgrade folder must be a directory of the service's own: anything
// else there is moved aside, never followed.
TEST_F(UpgradeMachine, TheUpgradeFolderIsARealDirectory) {
    const std::string elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/keep.bin", "not ours");
    const std::string aside = paths_.tmp_dir + ".moved-1";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a directory", [&] { fs::create_symlink(elsewhere, paths_.tmp_dir); }},
        {"regular file", [&] { WriteFile(paths_.tmp_dir, "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(paths_.tmp_dir);
        fs::remove_all(aside);
        c.plant();
        MakeManager();
        struct stat st {};
        ASSERT_EQ(::lstat(paths_.tmp_dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        EXPECT_EQ(ReadFile(elsewhere + "/keep.bin"), "not ours");
        mgr_.reset();
    }
    EXPECT_EQ(log_.Count("was not a directory of the service's own; moved aside"), 2);
}

}  // namespace
