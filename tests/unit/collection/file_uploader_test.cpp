// FileUploader against a real broker, a scripted mqtt_agent (the test's peer)
// and a real S3-protocol server on loopback.
#include "collection/file_uploader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "s3rver_process.h"
#include "support/log_capture.h"
#include "support/service_rig.h"
#include "support/temp_dir.h"

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr char kBucket[] = "diag-bucket";

nlohmann::json Credentials(const std::string& tag, const std::string& path_prefix = "diag/",
                           const std::string& bucket = kBucket) {
    // s3rver knows only the access key S3RVER (it does not check V4 signatures).
    return {{"access_key_id", "S3RVER"},
            {"secret_access_key", "SECRET-" + tag},
            {"session_token", "TOKEN-" + tag},
            {"expiration", "2030-01-01T00:00:00Z"},
            {"region", "eu-west-1"},
            {"bucket", bucket},
            {"download_url", "https://downloads-" + tag + ".example/"},
            {"path_prefix", path_prefix}};
}

// Lines of `level` ("[info]", "[error]") with the uploader's tag and `text`.
int CountLogged(const LogCapture& log, const std::string& level, const std::string& text) {
    int count = 0;
    for (const auto& line : log.Lines()) {
        // The level and the uploader's tag have to open the line, so the same text logged by
        // another component or at another level is not counted.
        if (line.rfind(level + " [UPLD] [", 0) == 0 && line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool Logged(const LogCapture& log, const std::string& level, const std::string& text) {
    return CountLogged(log, level, text) > 0;
}

int ReadSerial(const char* key, char* out) {
    // Any other key gives an error status, so a push that asked for a different item would not
    // find "SN123".
    if (std::strcmp(key, "SerialNumber") != 0) {
        return -6;
    }
    std::strcpy(out, "SN123");
    return 0;
}

class FileUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The endpoint leads the S3 client to the local server. The variables cleared below could
        // otherwise supply a key, region or endpoint from the environment the tests are started
        // in.
        setenv("AWS_ENDPOINT_URL_S3", s3.endpoint().c_str(), 1);
        for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                 "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_REGION"}) {
            unsetenv(name);
        }
        archive = dir / "20240101120000_SN123_collection.tar.gz";
        std::string content;
        // 7919 is odd, so any 256 consecutive bytes are all different: 0, 239, 222 and so on.
        // Lost, shifted or NUL-terminated content would show in the comparison. The product stays
        // below 2^32 up to the last i.
        for (unsigned i = 0; i < 300000; ++i) {
            content.push_back(static_cast<char>((i * 7919u) % 256u));
        }
        WriteFile(archive, content);
        // The uploader is given an open descriptor along with the path. O_NOFOLLOW makes the open
        // fail if the last part of the path is a symbolic link.
        archive_fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(archive_fd, 0);
    }
    void TearDown() override {
        ::close(archive_fd);
        unsetenv("AWS_ENDPOINT_URL_S3");
    }

    // The path and the descriptor stay the same; only the name varies, and it becomes the last
    // part of the object's key.
    int Push(FileUploader& uploader, const std::string& name) {
        return uploader.PushFile(archive, archive_fd, name);
    }

    // Each call gives an uploader without cached credentials, so its first push sends a request to
    // mqtt_agent. All uploaders of a test share that one peer.
    std::unique_ptr<FileUploader> MakeUploader(DeviceItemReader get_item = ReadSerial,
                                               std::string public_endpoint = "") {
        FileUploaderOptions options;
        options.get_item = std::move(get_item);
        options.public_endpoint = std::move(public_endpoint);
        auto uploader = std::make_unique<FileUploader>("upload file", options, nullptr, clock);
        uploader->AssociationJRPC(bus.agent);
        return uploader;
    }

    // Pushes on another thread, answers the credentials request number
    // `request` with `answer`, and returns the push status.
    int PushAnswering(FileUploader& uploader, size_t request, const nlohmann::json& answer,
                      const std::string& name = "20240101120000_SN123_collection.tar.gz") {
        // PushFile does not return before the credentials are answered, so it needs a thread of
        // its own. Capturing by reference works because get() below waits for that thread before
        // this function returns.
        auto push = std::async(std::launch::async, [&] { return Push(uploader, name); });
        // Requests are numbered over the whole test and not per uploader, so a test with several
        // uploaders has to pass the running number.
        EXPECT_TRUE(bus.mqtt_agent->WaitRequests(request));
        bus.mqtt_agent->Reply(request, answer);
        return push.get();
    }

    LogCapture log;
    S3rverProcess s3{kBucket};
    testsupport::ServiceRig bus;
    TempDir dir;
    std::string archive;
    int archive_fd = -1;  // the archive as the collection hands it over
    // Steady time set directly by the test, also backwards.
    class SetClock final : public Clock {
    public:
        explicit SetClock(std::atomic<long long>& ms) : ms_(ms) {}
        SteadyTime SteadyNow() const override {
            // Counts from 100 hours, so a clock_ms of 0 is still a steady time well away from
            // zero.
            return SteadyTime(std::chrono::hours(100)) + std::chrono::milliseconds(ms_.load());
        }
        WallTime WallNow() const override { return SystemClock().WallNow(); }
        void SleepFor(std::chrono::milliseconds d) override { SystemClock().SleepFor(d); }
        bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       SteadyTime deadline, const std::function<bool()>& done) override {
            // The rest of the time is worked out on the test's clock and then waited for in real
            // time. Changing clock_ms during a wait neither shortens nor lengthens it.
            return SystemClock().WaitFor(
                cv, lock,
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyNow()),
                done);
        }

    private:
        std::atomic<long long>& ms_;
    };
    // Atomic because pushes on other threads read it while the test sets it. It is declared before
    // clock, which keeps a reference to it.
    std::atomic<long long> clock_ms{0};
    SetClock clock{clock_ms};
};

TEST_F(FileUploaderTest, StoresTheObjectUnderPrefixSerialAndName) {
    struct Case {
        const char* name;
        std::string path_prefix;
        DeviceItemReader get_item;
        std::string key;
    };
    // The second row leaves out the prefix and fails the reader: the key then begins with
    // "UnknownSN", without a leading slash.
    const Case cases[] = {
        {"prefix and serial", "diag/", ReadSerial, "diag/SN123/a b.tar.gz"},
        {"empty prefix, unreadable serial", "", [](const char*, char*) { return -2; },
         "UnknownSN/a b.tar.gz"},
    };
    // A key the service was started with must neither be used nor replaced:
    // s3rver refuses any key but S3RVER, the one in the answer.
    setenv("AWS_ACCESS_KEY_ID", "NOT-THE-KEY", 1);
    size_t request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new uploader for each row, as a reused one would keep the first row's credentials and
        // not ask for the second's.
        auto uploader = MakeUploader(c.get_item);
        // Wherever the caller's offset stands, the whole file is sent.
        ASSERT_GT(::lseek(archive_fd, 1000, SEEK_SET), 0);
        ++request;
        ASSERT_EQ(PushAnswering(*uploader, request, {{"result", Credentials("A", c.path_prefix)}},
                                "a b.tar.gz"),
                  0);

        const nlohmann::json asked = bus.mqtt_agent->Request(request);
        EXPECT_EQ(asked["method"], "mqtt_agent.get_s3_authentication");
        // The request has no params member at all, not even an empty one.
        EXPECT_FALSE(asked.contains("params"));
        EXPECT_EQ(ReadFile(s3.ObjectPath(kBucket, c.key)), ReadFile(archive));
        EXPECT_NE(ReadFile(s3.MetadataPath(kBucket, c.key)).find("binary/octet-stream"),
                  std::string::npos);
        // The URL is the download URL followed by the very key of the object. The space in the
        // name is not encoded.
        EXPECT_EQ(uploader->GetFileUrl("a b.tar.gz"), "https://downloads-A.example/" + c.key);
        EXPECT_TRUE(Logged(log, "[info]", "get S3 credentials success.")) << log.Text();
        EXPECT_TRUE(Logged(log, "[info]", "Added object " + c.key + " to bucket diag-bucket"));
    }
    // Still the value planted above. The SetUp of the next test on this fixture removes it.
    EXPECT_STREQ(std::getenv("AWS_ACCESS_KEY_ID"), "NOT-THE-KEY");
    for (const char* name : {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name << " was exported";
    }
    // Neither the key, the secret nor the token of the answer may appear in any log line, whatever
    // its level.
    for (const char* secret : {"S3RVER", "SECRET-A", "TOKEN-A"}) {
        EXPECT_FALSE(log.Contains(secret)) << secret << " reached the log";
    }
}

// Records what the uploader hands the network instead of sending it.
class RecordingTransport final : public S3Transport {
public:
    // Reports success without touching the file, so PushFile returns 0 and the test can look at
    // what was handed over. The lock is needed because the push runs on another thread.
    S3Outcome PutObject(const S3ClientConfiguration& config, const std::string& bucket,
                        const std::string& key, std::FILE*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        configs_.push_back(config);
        keys_.push_back(bucket + ":" + key);
        S3Outcome outcome;
        outcome.success = true;
        return outcome;
    }
    // Returns a copy made under the lock, so the test can walk through it without holding the
    // lock.
    std::vector<S3ClientConfiguration> Configs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return configs_;
    }
    std::vector<std::string> Keys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<S3ClientConfiguration> configs_;  // guarded by mutex_
    std::vector<std::string> keys_;               // guarded by mutex_
};

TEST_F(FileUploaderTest, CredentialsGoToTheTransportAndNeverIntoTheEnvironment) {
    // These values differ from all those in the answers. A credential taken from the environment
    // would show in the recorded configuration, and an overwritten variable in the check at the
    // end.
    const std::pair<const char*, const char*> planted[] = {{"AWS_ACCESS_KEY_ID", "ENV-KEY"},
                                                           {"AWS_SECRET_ACCESS_KEY", "ENV-SECRET"},
                                                           {"AWS_SESSION_TOKEN", "ENV-TOKEN"},
                                                           {"AWS_DEFAULT_REGION", "ap-south-1"}};
    for (const auto& [name, value] : planted) {
        setenv(name, value, 1);
    }
    RecordingTransport transport;
    FileUploaderOptions options;
    options.get_item = ReadSerial;
    // A plain pointer to an object of this test, which is declared before the uploader and so
    // outlives it.
    options.transport = &transport;
    FileUploader uploader("upload file", options, nullptr, clock);
    uploader.AssociationJRPC(bus.agent);

    nlohmann::json answers[] = {Credentials("A"), Credentials("B")};
    answers[1]["region"] = "";  // no region of its own: the environment's chain decides
    for (size_t i = 0; i < 2; ++i) {
        // 0 for the first push and 3000000 ms = 3000 s for the second. By then the first set is
        // stale, so the uploader asks again and gets answer B.
        clock_ms = static_cast<long long>(i) * 3000000;
        EXPECT_EQ(PushAnswering(uploader, i + 1, {{"result", answers[i]}}, "n.tgz"), 0);
    }
    // The variables are read and removed before the ASSERT below, which would leave the test early
    // and keep them set.
    std::vector<std::string> environment;
    for (const auto& [name, value] : planted) {
        const char* now = std::getenv(name);
        // getenv gives null for a variable that is gone, and a std::string must not be built from
        // null.
        environment.push_back(now ? now : "(unset)");
        unsetenv(name);
    }

    const auto configs = transport.Configs();
    ASSERT_EQ(configs.size(), 2u);
    const char* tags[] = {"A", "B"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(tags[i]);
        EXPECT_EQ(configs[i].credentials.access_key_id, "S3RVER");
        EXPECT_EQ(configs[i].credentials.secret_access_key, std::string("SECRET-") + tags[i]);
        EXPECT_EQ(configs[i].credentials.session_token, std::string("TOKEN-") + tags[i]);
        EXPECT_EQ(configs[i].endpoint_override, "");
    }
    EXPECT_EQ(configs[0].region, "eu-west-1");
    // Answer B has an empty region, so the planted AWS_DEFAULT_REGION fills in. It is the one
    // value here that comes from the environment.
    EXPECT_EQ(configs[1].region, "ap-south-1");
    EXPECT_EQ(transport.Keys(), std::vector<std::string>(2, "diag-bucket:diag/SN123/n.tgz"));
    EXPECT_EQ(environment,
              (std::vector<std::string>{"ENV-KEY", "ENV-SECRET", "ENV-TOKEN", "ap-south-1"}));
}

TEST_F(FileUploaderTest, ReusesCredentialsFor3000Seconds) {
    auto uploader = MakeUploader();
    // The fetch happens at clock 0, from which the 3000 s are counted.
    ASSERT_EQ(PushAnswering(*uploader, 1, {{"result", Credentials("A")}}), 0);

    // The seconds are cut and not rounded, so 2998.5 is logged as 2998.
    clock_ms = 1500;  // 2998.5 s left
    EXPECT_EQ(Push(*uploader, "second.tar.gz"), 0);
    EXPECT_TRUE(
        log.Contains("No need to update S3 credentials, use the previous one, remain 2998 s."));
    // One millisecond before the end the set still counts, with 0 whole seconds left. Push is
    // called without anyone to answer, so a new request would go unanswered.
    clock_ms = 2999999;
    EXPECT_EQ(Push(*uploader, "third.tar.gz"), 0);
    EXPECT_TRUE(log.Contains("remain 0 s."));
    EXPECT_EQ(bus.mqtt_agent->Requests(), 1);

    clock_ms = 3000000;  // stale from exactly 3000 s on
    EXPECT_EQ(PushAnswering(*uploader, 2, {{"result", Credentials("B")}}), 0);
    EXPECT_EQ(uploader->GetFileUrl("x"), "https://downloads-B.example/diag/SN123/x");
}

TEST_F(FileUploaderTest, UnusableAnswerKeepsThePreviousSetAndFails) {
    // Each of these is a complete set with one member spoiled, so only that member can be the
    // reason for refusing it.
    nlohmann::json missing_prefix = Credentials("B");
    missing_prefix.erase("path_prefix");
    nlohmann::json number_token = Credentials("B");
    number_token["session_token"] = 42;
    nlohmann::json header_in_token = Credentials("B");
    // CR LF ends a header line, so in a request header the rest of this token would become a
    // header of its own.
    header_in_token["session_token"] = "tok\r\nx-amz-acl: public-read";
    struct Case {
        const char* name;
        nlohmann::json answer;
        std::string level;
        std::string line;
    };
    const Case cases[] = {
        {"error response",
         {{"error", {{"code", -1}, {"message", "offline"}}}},
         "[info]",
         "get S3 credentials: invalid response."},
        {"member missing",
         {{"result", missing_prefix}},
         "[error]",
         "get S3 credentials: incomplete."},
        {"result not an object",
         {{"result", "denied"}},
         "[error]",
         "get S3 credentials: incomplete."},
        {"member not a string",
         {{"result", number_token}},
         "[error]",
         "get S3 credentials: session_token is not a string."},
        {"header smuggled in a member",
         {{"result", header_in_token}},
         "[error]",
         "get S3 credentials: session_token holds a control character."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer counts on through all rows. Each row sends three requests: before + 1 gets set
        // A, before + 2 the unusable answer and before + 3 set C.
        const size_t before = bus.mqtt_agent->Requests();
        auto uploader = MakeUploader();
        // Back to 0 after the previous row's 3000000; a clock that only moves forward could not do
        // this.
        clock_ms = 0;
        ASSERT_EQ(PushAnswering(*uploader, before + 1, {{"result", Credentials("A")}}), 0);
        // Exactly 3000 s later set A is stale, which forces the request that gets the unusable
        // answer.
        clock_ms = 3000000;
        // Two rows log the same "incomplete" line and every row logs the failure, so both counts
        // are compared with their values from before the push.
        const int seen = CountLogged(log, c.level, c.line);
        const int failed = CountLogged(log, "[error]", "Get S3 credentials failed.");
        EXPECT_EQ(PushAnswering(*uploader, before + 2, c.answer), kPushNoCredentials);
        EXPECT_EQ(CountLogged(log, c.level, c.line), seen + 1);
        EXPECT_EQ(CountLogged(log, "[error]", "Get S3 credentials failed."), failed + 1);
        // The URL still comes from set A: nothing of the refused answer was taken over, not even
        // its valid members.
        EXPECT_EQ(uploader->GetFileUrl("x"), "https://downloads-A.example/diag/SN123/x");
        EXPECT_EQ(std::getenv("AWS_SECRET_ACCESS_KEY"), nullptr);
        EXPECT_EQ(std::getenv("AWS_SESSION_TOKEN"), nullptr);
        // The stale set is not reused: the next push asks again.
        EXPECT_EQ(PushAnswering(*uploader, before + 3, {{"result", Credentials("C")}}), 0);
    }
}

TEST_F(FileUploaderTest, FailedUploadKeepsCredentialsCached) {
    auto uploader = MakeUploader();
    // The credentials are accepted and only storing fails, so they stay cached for the push below.
    EXPECT_NE(
        PushAnswering(*uploader, 1, {{"result", Credentials("A", "diag/", "no-such-bucket")}}), 0);
    EXPECT_TRUE(log.Contains("Error: putObject: The specified bucket does not exist"))
        << log.Text();

    // 10 s of the 3000 are used up, which gives the "remain 2990 s." checked below.
    clock_ms = 10000;
    // No open file to read (the collection never gets this far without one).
    EXPECT_EQ(uploader->PushFile(dir / "missing.tar.gz", -1, "missing.tar.gz"), kPushNotStored);
    EXPECT_TRUE(log.Contains("Error unable to read file " + (dir / "missing.tar.gz")));
    EXPECT_TRUE(log.Contains("remain 2990 s."));
    // The second push had no one to answer it and sent no request: the set survived the failed
    // upload.
    EXPECT_EQ(bus.mqtt_agent->Requests(), 1);
}

TEST_F(FileUploaderTest, UsEast1DownloadUrlGoesToThePublicEndpoint) {
    // The environment's endpoint is a closed port: only the override reaches s3rver.
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    setenv("AWS_ENDPOINT_URL_S3", closed.c_str(), 1);
    nlohmann::json us_east = Credentials("A");
    // Only the host in the download URL differs between the two answers. Their "region" is
    // eu-west-1 in both, so it is the URL that decides whether the public endpoint is used.
    us_east["download_url"] = "https://diag-bucket.s3.us-east-1.amazonaws.com/";
    nlohmann::json eu_west = Credentials("B");
    eu_west["download_url"] = "https://diag-bucket.s3.eu-west-1.amazonaws.com/";

    auto first = MakeUploader(ReadSerial, s3.endpoint());
    EXPECT_EQ(PushAnswering(*first, 1, {{"result", us_east}}, "east.tar.gz"), 0);
    // The object is on s3rver although the environment names the closed port, so the override was
    // used.
    EXPECT_EQ(ReadFile(s3.ObjectPath(kBucket, "diag/SN123/east.tar.gz")), ReadFile(archive));

    // It has the same public endpoint as the first, but its URL is not a us-east-1 one. The push
    // goes to the closed port and fails.
    auto second = MakeUploader(ReadSerial, s3.endpoint());
    EXPECT_EQ(PushAnswering(*second, 2, {{"result", eu_west}}, "west.tar.gz"), kPushNotStored);
    // 7 is curl's code for a connection that could not be made.
    EXPECT_TRUE(log.Contains("Error: putObject: curlCode: 7")) << log.Text();
}

TEST_F(FileUploaderTest, OverlappingPushesShareOneCredentialsFetch) {
    auto uploader = MakeUploader();
    // Both pushes need credentials and none are cached. Whichever comes second has to wait for the
    // first one's answer or find it already stored.
    auto one = std::async(std::launch::async, [&] { return Push(*uploader, "1.tgz"); });
    auto two = std::async(std::launch::async, [&] { return Push(*uploader, "2.tgz"); });
    ASSERT_TRUE(bus.mqtt_agent->WaitRequests(1));
    // The only reply sent. A second request would stay unanswered, and that push could not return
    // 0.
    bus.mqtt_agent->Reply(1, {{"result", Credentials("A")}});
    EXPECT_EQ(one.get(), 0);
    EXPECT_EQ(two.get(), 0);
    // Checked after both pushes have ended, when no further request can come.
    EXPECT_EQ(bus.mqtt_agent->Requests(), 1);
    EXPECT_EQ(ReadFile(s3.ObjectPath(kBucket, "diag/SN123/1.tgz")), ReadFile(archive));
    EXPECT_EQ(ReadFile(s3.ObjectPath(kBucket, "diag/SN123/2.tgz")), ReadFile(archive));
}

}  // namespace
