// CollectionManagememt end to end at library level: requests over a private
// broker, a small collection script in a temporary board directory, the
// scripted mqtt_agent of the test's peer and s3rver for uploads.
#include "collection/collection_managememt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "s3rver_process.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/service_rig.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using nlohmann::json;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace fs = std::filesystem;

namespace {

// Each test that uploads starts S3rverProcess with this bucket; credentials that name another one
// make the upload fail.
constexpr char kBucket[] = "diag-bucket";
constexpr char kNotifyMethod[] = "notify_collect_sysinfo";

using Args = std::vector<std::string>;

// The archive's name after its timestamp and the "-N" of a second
// collection in the same second.
std::string AfterTimestamp(const std::string& archive) {
    // For "20240101120000-2_SN123_collection.tar.gz" the digits end at 14, the '-' there leads on
    // to the '_' at 16, and "_SN123_collection.tar.gz" is returned. A name of another form comes
    // back whole, so a failed comparison shows all of it.
    const std::string name = fs::path(archive).filename().string();
    constexpr const char* kDigits = "0123456789";
    std::size_t at = name.find_first_not_of(kDigits);
    // A name made only of digits gives npos here, which is not 14 either, so name[at] below stays
    // inside the string.
    if (at != 14) {
        return name;
    }
    if (name[at] == '-') {
        const std::size_t end = name.find_first_not_of(kDigits, at + 1);
        // A '-' with no digit behind it is no counter. When the digits run to the end of the name,
        // end is npos, which the last line checks before it indexes.
        if (end == at + 1) {
            return name;
        }
        at = end;
    }
    return at != std::string::npos && name[at] == '_' ? name.substr(at) : name;
}

int CountLines(const LogCapture& log, const std::string& prefix, const std::string& text) {
    int count = 0;
    for (const auto& line : log.Lines()) {
        // rfind from position 0 can match only at the start of the line, so the prefix is anchored
        // there while the text may stand anywhere. The bool adds 0 or 1.
        count += line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos;
    }
    return count;
}

json Credentials(const std::string& bucket) {
    return {{"access_key_id", "S3RVER"},  // the one key s3rver knows
            {"secret_access_key", "secret"},
            {"session_token", "token"},
            {"expiration", "2030-01-01T00:00:00Z"},
            {"region", "eu-west-1"},
            {"bucket", bucket},
            {"download_url", "https://dl.example/"},
            {"path_prefix", "diag/"}};
}

// One manager per test, bound like start-up binds it. A handler stays
// registered on its endpoint for good, so a test never replaces the manager;
// rows of a table change the board instead (serial number, marker files the
// script reads, the mounts file).
class CollectionTest : public ::testing::Test {
protected:
    // googletest runs this before each test body. The directories, the mounts file and all options
    // have to stand before the manager is constructed, and both endpoints have to be bound before
    // the first request.
    void SetUp() override {
        fs::create_directories(dir / "userdata");
        fs::create_directories(dir / "mnt/udisk");
        // The stand-in leaves "archive for <path>"; its settings make it wait
        // ("hold"), hang ("hang"), leave no archive, or plant a file on the USB disk.
        script.Set("udisk", dir / "mnt/udisk");
        // No line here names the USB directory, so a copy ends with "udisk unmounted" until a test
        // calls Mount() or writes its own mounts file.
        WriteFile(dir / "mounts", "proc /proc proc rw 0 0\n");

        CollectionOptions options;
        options.script = script.path();
        options.output_dir = dir / "userdata/";
        options.udisk_mount_point = dir / "mnt/udisk";
        options.proc_mounts = dir / "mounts";
        // Derived fixtures change the options here, before the manager gets them. get_item is
        // assigned afterwards, so a value set for it in Configure would be overwritten.
        Configure(options);
        // The reader can run on the collection thread while the test changes the serial number,
        // hence the lock around each use of it.
        options.get_item = [this](const char* key, char* out) {
            std::lock_guard<std::mutex> lock(serial_mutex);
            if (serial == "throw") {
                throw std::runtime_error("device-data reader failed");
            }
            // 31 bytes is the longest text taken, since strcpy adds a NUL and so writes up to 32
            // bytes. Another key, an empty text or a longer one gives the error status and leaves
            // out untouched.
            if (std::strcmp(key, "SerialNumber") != 0 || serial.empty() || serial.size() > 31) {
                return -2;
            }
            std::strcpy(out, serial.c_str());
            return 0;
        };
        // ManagerClock() is called from SetUp and not from a constructor: by then the derived
        // fixture is complete, so its override is reached and its clock member exists.
        manager = std::make_unique<CollectionManagememt>("Collection Managememt", options,
                                                         ManagerClock());
        manager->AssociationJRPC(bus.server, bus.notify);
        manager->AssociationClientJRPC("mqtt_agent", bus.agent);
    }

    virtual void Configure(CollectionOptions&) {}
    virtual Clock& ManagerClock() { return SystemClock(); }

    void SetSerial(const std::string& text) {  // "" reads as unreadable, "throw" throws
        std::lock_guard<std::mutex> lock(serial_mutex);
        serial = text;
    }

    // Only the text of the mounts file changes. The directory is there from SetUp on, and nothing
    // is really mounted.
    void Mount() {
        WriteFile(dir / "mounts", "/dev/sda1 " + (dir / "mnt/udisk") + " vfat rw 0 0\n");
    }

    // Sends the request and waits for its response, which comes once the
    // collection thread was started.
    json Collect(const json& params) {
        // Ids start at 1 in each test and grow by one, so the first Collect of a test can be
        // checked against id 1.
        const int id = ++next_id;
        bus.Request({{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "system.collect_sysinfo"},
                     {"params", params}});
        json response;
        // Responses pile up over the test, so the one wanted is picked by its id. One without an
        // id reads as -1, which no request here uses.
        const bool answered = testsupport::WaitFor([&] {
            for (const auto& r : bus.Responses()) {
                if (r.value("id", -1) == id) {
                    response = r;
                    return true;
                }
            }
            return false;
        });
        // An ASSERT cannot be used in a function that returns a value. After a timeout the failure
        // is recorded and the caller gets a null json.
        EXPECT_TRUE(answered) << "no response to " << params.dump();
        return response;
    }

    // n is the total since the start of the test, not the number of new ones, and the result holds
    // the earlier notifications too. Tests with several rows therefore keep a running count and
    // look at the last entries.
    std::vector<json> WaitNotes(size_t n) {
        EXPECT_TRUE(bus.WaitNotes(kNotifyMethod, n)) << "expected " << n << " notifications";
        return bus.Notes(kNotifyMethod);
    }

    // Waits until every collection has ended and all it sent has arrived.
    void Finish() {
        // The manager goes first, because its end waits for the collections. Draining the bus
        // before that would miss what a running collection still sends. No Collect can follow, as
        // manager is null from here on.
        manager.reset();
        bus.Drain();
    }

    // Leaves an empty directory, whether or not it existed before.
    void ClearDirectory(const std::string& path) {
        fs::remove_all(path);
        fs::create_directories(path);
    }

    LogCapture log;
    testsupport::ServiceRig bus;
    TempDir dir;
    // Built from dir.path(), so dir has to be declared above it: members are initialized in the
    // order of their declaration.
    testsupport::StandIn script{dir.path(), testsupport::kCollectionScript};
    std::mutex serial_mutex;
    std::string serial = "SN123";  // guarded by serial_mutex
    int next_id = 0;
    // Declared last, so of the members of this class it is destroyed first, while the bus, the
    // directory, the script and the serial number its callbacks use still exist.
    std::unique_ptr<CollectionManagememt> manager;
};

TEST_F(CollectionTest, AllFlagsFalseReportsTheArchiveAndKeepsIt) {
    const json response = Collect({{"encrypt", false}, {"upload", false}, {"to_udisk", false}});
    // The whole object is compared, so a member too many fails as well as a missing one. The order
    // of members in a json object does not matter.
    EXPECT_EQ(response, json({{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"state", "success"}}}}));
    Finish();

    const auto notes = bus.Notes(kNotifyMethod);
    // An ASSERT, because notes[0] is read next.
    ASSERT_EQ(notes.size(), 1u);
    const std::string archive = notes[0].value("filepath", "");
    EXPECT_EQ(fs::path(archive).parent_path().filename(), "userdata");
    EXPECT_EQ(AfterTimestamp(archive), "_SN123_collection.tar.gz") << archive;
    ASSERT_TRUE(fs::exists(archive));
    // The size is compared with that of the file on disk, and the exact match shows that a success
    // carries no "reason".
    EXPECT_EQ(notes[0], json({{"filepath", archive},
                              {"filesize", fs::file_size(archive)},
                              {"state", "completed"},
                              {"type", "local"}}));
    // The comparison above cannot show this: nlohmann::json treats a signed and an unsigned number
    // of the same value as equal.
    EXPECT_TRUE(notes[0]["filesize"].is_number_unsigned());
    // The script gets two arguments: "yes" or "no" for the encrypt flag, and the full path it has
    // to write.
    EXPECT_EQ(script.LastCall(), (Args{"no", archive}));
}

TEST_F(CollectionTest, FlagOfWrongTypeTakesItsDefault) {
    struct Case {
        json params;
        std::string first_argument;
        std::string warning;
    };
    // Each row spoils one flag and keeps the others valid. Only encrypt defaults to true, which
    // shows as "yes" in the script's first argument. The number 1 and null do not count as
    // booleans.
    const Case cases[] = {
        {{{"encrypt", "yes"}, {"upload", false}, {"to_udisk", false}},
         "yes",
         "encrypt parameter may be in wrong format, use default true."},
        {{{"encrypt", false}, {"upload", 1}, {"to_udisk", false}},
         "no",
         "upload parameter may be in wrong format, use default false."},
        {{{"encrypt", false}, {"upload", false}, {"to_udisk", nullptr}},
         "no",
         "to_udisk parameter may be in wrong format, use default false."},
    };
    // Each row ends in one local notification, so seen is also the total to wait for.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(Collect(c.params)["result"], json({{"state", "success"}}));
        const auto notes = WaitNotes(++seen);
        // The log spans all rows, but each row has a warning text of its own, so exactly one line
        // is right every time.
        EXPECT_EQ(CountLines(log, "[warning] [COLL] [", c.warning), 1);
        EXPECT_EQ(script.LastCall(), (Args{c.first_argument, notes.back().value("filepath", "")}));
    }
    // Ending the manager first gives a wrongly started upload or copy the time to show up before
    // the counts are checked.
    Finish();
    // Defaults of false never add an upload or a copy.
    EXPECT_EQ(bus.Notes(kNotifyMethod).size(), seen);
    EXPECT_EQ(bus.mqtt_agent->Requests(), 0);
}

TEST_F(CollectionTest, MalformedRequestGetsNoResponseAndNoNotification) {
    struct Case {
        json request;
        std::string error;
    };
    // No params at all, an object without to_udisk, and an array in place of an object. The first
    // is reported as an invalid parameter, the other two as a missing one.
    const Case cases[] = {
        {{{"jsonrpc", "2.0"}, {"id", 100}, {"method", "system.collect_sysinfo"}},
         "method: system.collect_sysinfo, invalid parameter"},
        {{{"jsonrpc", "2.0"},
          {"id", 101},
          {"method", "system.collect_sysinfo"},
          {"params", {{"encrypt", true}, {"upload", false}}}},
         "miss encrypt or upload or to_udisk parameter."},
        {{{"jsonrpc", "2.0"},
          {"id", 102},
          {"method", "system.collect_sysinfo"},
          {"params", {true, false, false}}},
         "miss encrypt or upload or to_udisk parameter."},
    };
    for (const Case& c : cases) {
        // Two rows expect the same error text, so each row looks for one line more than there was
        // before it.
        const int seen = CountLines(log, "[error] [COLL] [", c.error);
        // Sent directly and not through Collect, which would wait for a response that does not
        // come. The ids from 100 on leave next_id alone, so the good request below still gets id
        // 1.
        bus.Request(c.request);
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return CountLines(log, "[error] [COLL] [", c.error) == seen + 1;
        })) << c.request.dump();
    }
    // A good request behind them gives the only response and notification.
    Collect({{"encrypt", false}, {"upload", false}, {"to_udisk", false}});
    // The good request was sent last. Once its collection has ended, an answer to one of the
    // malformed requests would have arrived as well.
    Finish();
    ASSERT_EQ(bus.Responses().size(), 1u);
    EXPECT_EQ(bus.Responses()[0]["id"], 1);
    EXPECT_EQ(bus.Notes(kNotifyMethod).size(), 1u);
}

TEST_F(CollectionTest, MissingArchiveEndsWithOneFailedLocalNotification) {
    script.Set("no_archive");
    // With the disk mounted and both flags set, an upload and a copy would be possible. The single
    // notification thus shows that a missing archive ends the collection before either.
    Mount();
    Collect({{"encrypt", true}, {"upload", true}, {"to_udisk", true}});
    Finish();
    const auto notes = bus.Notes(kNotifyMethod);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(
        notes[0],
        json({{"reason", "No such file or directory"}, {"state", "failed"}, {"type", "local"}}));
    // An upload starts by asking mqtt_agent for credentials, so no request means that none was
    // tried.
    EXPECT_EQ(bus.mqtt_agent->Requests(), 0);
}

TEST_F(CollectionTest, ArchiveThatIsNoRegularFileFailsAsAMissingOne) {
    struct Case {
        const char* left_as;  // what the script leaves at the archive's name
        std::string reason;
    };
    // The reasons are the system's texts for ELOOP, EOPNOTSUPP and EISDIR. ELOOP is what open()
    // gives for a symbolic link under O_NOFOLLOW.
    const Case cases[] = {
        {"symlink", "Too many levels of symbolic links"},
        {"fifo", "Operation not supported"},  // and opening it does not wait for a writer
        {"directory", "Is a directory"},
    };
    // The disk counts as mounted, so the empty disk directory checked at the end shows that the
    // copy was not tried, rather than that it was impossible.
    Mount();
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left_as);
        script.Set("left_as", c.left_as);
        Collect({{"encrypt", true}, {"upload", true}, {"to_udisk", true}});
        const auto notes = WaitNotes(++seen);
        EXPECT_EQ(notes.back(),
                  json({{"reason", c.reason}, {"state", "failed"}, {"type", "local"}}));
        // Left as it is: nothing removed, nothing followed.
        const std::vector<std::string> call = script.LastCall();
        ASSERT_EQ(call.size(), 2u);
        // symlink_status looks at the name itself. A plain exists(path) would follow the link and
        // judge its target instead.
        EXPECT_TRUE(fs::exists(fs::symlink_status(call[1])));
    }
    Finish();
    EXPECT_EQ(bus.Notes(kNotifyMethod).size(), seen);
    EXPECT_EQ(bus.mqtt_agent->Requests(), 0);
    EXPECT_TRUE(fs::is_empty(dir / "mnt/udisk"));
    // The file behind the symlink row still holds its own text.
    EXPECT_EQ(script.Read("link-target"), "not the archive\n");
}

TEST_F(CollectionTest, UploadAndCopyReportInOrderThenRemoveTheArchive) {
    S3rverProcess s3(kBucket);
    // Points the S3 client at the local server. It has to be set before the upload begins and stay
    // until the collection has ended.
    setenv("AWS_ENDPOINT_URL_S3", s3.endpoint().c_str(), 1);
    Mount();
    Collect({{"encrypt", true}, {"upload", true}, {"to_udisk", true}});
    // The response to Collect comes at the start of the collection, and the upload then asks
    // mqtt_agent for credentials. The test has to answer before Finish, which waits for the
    // collection and so for this reply.
    ASSERT_TRUE(bus.mqtt_agent->WaitRequests(1));
    bus.mqtt_agent->Reply(1, {{"result", Credentials(kBucket)}});
    Finish();
    // Only after Finish, as an upload still running could need the variable. It is process-wide
    // and would otherwise reach later tests.
    unsetenv("AWS_ENDPOINT_URL_S3");

    const auto notes = bus.Notes(kNotifyMethod);
    ASSERT_EQ(notes.size(), 3u);
    // The order is fixed: local archive, upload, copy to the disk. The first notification carries
    // the path from which the other expected values are built.
    const std::string archive = notes[0]["filepath"];
    const std::string name = fs::path(archive).filename();
    EXPECT_EQ(notes[0]["state"], "completed");
    // The URL is pieced together from the credentials and the serial number, with the archive's
    // bare name at the end.
    EXPECT_EQ(notes[1], json({{"state", "completed"},
                              {"type", "upload"},
                              {"url", "https://dl.example/diag/SN123/" + name}}));
    EXPECT_EQ(notes[2], json({{"state", "completed"}, {"type", "to_udisk"}}));
    // The archive goes only after the copy was made from it. The script's text contains the
    // archive's path, so the two checks below prove that this very file arrived in both places.
    EXPECT_FALSE(fs::exists(archive));
    const std::string content = "archive for " + archive + "\n";
    EXPECT_EQ(ReadFile(dir / ("mnt/udisk/" + name)), content);
    EXPECT_EQ(ReadFile(s3.ObjectPath(kBucket, "diag/SN123/" + name)), content);
}

TEST_F(CollectionTest, FailedUploadKeepsTheArchive) {
    S3rverProcess s3(kBucket);
    setenv("AWS_ENDPOINT_URL_S3", s3.endpoint().c_str(), 1);
    Mount();
    Collect({{"encrypt", true}, {"upload", true}, {"to_udisk", true}});
    ASSERT_TRUE(bus.mqtt_agent->WaitRequests(1));
    // The credentials are complete but name a bucket s3rver was not started with, so the failure
    // comes from storing the object and not from fetching the credentials.
    bus.mqtt_agent->Reply(1, {{"result", Credentials("no-such-bucket")}});
    Finish();
    unsetenv("AWS_ENDPOINT_URL_S3");

    const auto notes = bus.Notes(kNotifyMethod);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1], json({{"reason", "push failed"}, {"state", "failed"}, {"type", "upload"}}));
    // A failed upload does not stop the copy. It only keeps the archive from being removed, as the
    // next check shows.
    EXPECT_EQ(notes[2], json({{"state", "completed"}, {"type", "to_udisk"}}));
    EXPECT_TRUE(fs::exists(notes[0].value("filepath", "")));
    EXPECT_TRUE(log.Contains("Error: putObject: The specified bucket does not exist"));
}

TEST_F(CollectionTest, CopyToUdiskOutcomes) {
    const std::string udisk = dir / "mnt/udisk";
    struct Case {
        const char* name;
        std::string mounts;
        bool occupied;  // the script leaves an older file of the same name on the disk
        json expected;  // "reason" is checked apart when it is the filesystem's text
    };
    // The middle row counts as mounted because the mount point's text occurs in the line, although
    // the mount is one level deeper. The copy then lands in the plain directory.
    const Case cases[] = {
        {"not mounted",
         "/dev/sda1 /media/other vfat rw 0 0\n",
         false,
         {{"reason", "udisk unmounted"}, {"state", "failed"}, {"type", "to_udisk"}}},
        {"mount point text inside a longer path",
         "/dev/sda1 " + udisk + "/sda1 vfat rw 0 0\n",
         false,
         {{"state", "completed"}, {"type", "to_udisk"}}},
        {"destination exists",
         "/dev/sda1 " + udisk + " vfat rw 0 0\n",
         true,
         {{"state", "failed"}, {"type", "to_udisk"}}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directories are emptied, so no file of an earlier row can occupy this row's names.
        ClearDirectory(dir / "userdata");
        ClearDirectory(udisk);
        WriteFile(dir / "mounts", c.mounts);
        // The setting is not cleared again, which works because the occupied row is the last. A
        // row added after it would need script.Clear("plant").
        if (c.occupied) {
            script.Set("plant", "file");
        }
        Collect({{"encrypt", false}, {"upload", false}, {"to_udisk", true}});
        // Each row gives two notifications, the local one at index seen and the copy's one behind
        // it.
        const auto notes = WaitNotes(seen + 2);
        ASSERT_EQ(notes.size(), seen + 2);
        const std::string archive = notes[seen].value("filepath", "");
        json copied = notes[seen + 1];
        seen += 2;

        EXPECT_TRUE(fs::exists(archive)) << "the archive stays without an upload";
        const std::string on_disk = udisk + "/" + fs::path(archive).filename().string();
        // The filesystem's text contains the paths of this run. It is searched for the fixed part
        // and then erased, so that the rest can be compared exactly.
        if (c.occupied) {
            ASSERT_TRUE(copied.contains("reason"));
            EXPECT_NE(copied["reason"].get<std::string>().find("File exists"), std::string::npos)
                << copied;
            copied.erase("reason");
            // The older file is neither replaced nor appended to.
            EXPECT_EQ(ReadFile(on_disk), "older copy\n");
        } else if (c.expected["state"] == "completed") {
            EXPECT_EQ(ReadFile(on_disk), ReadFile(archive));
        }
        EXPECT_EQ(copied, c.expected);
    }
    Finish();
    EXPECT_EQ(bus.Notes(kNotifyMethod).size(), seen);
}

TEST_F(CollectionTest, SerialNumberInTheArchiveName) {
    struct Case {
        const char* name;
        std::string serial;  // "" reads as unreadable
        std::string in_name;
    };
    // The shell syntax has to come through unchanged in the name and in the script's argument. In
    // the last row \xff is no UTF-8 at all and \xc3 lacks its second byte, since '(' cannot be
    // one. Each becomes U+FFFD, the bytes ef bf bd.
    const Case cases[] = {
        {"unreadable record", "", "UnknownSN"},
        // Text the shell would run if it reached the command unquoted.
        {"shell syntax", "S'N$(touch pwned)`touch pwned`;", "S'N$(touch pwned)`touch pwned`;"},
        // Replaced as in "system.get_device_info", or the notification could not be sent.
        {"not UTF-8", "SN\xff\xc3(1", "SN\xef\xbf\xbd\xef\xbf\xbd(1"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSerial(c.serial);
        Collect({{"encrypt", true}, {"upload", false}, {"to_udisk", false}});
        const auto notes = WaitNotes(++seen);
        const std::string archive = notes.back().value("filepath", "");
        EXPECT_EQ(AfterTimestamp(archive), "_" + c.in_name + "_collection.tar.gz");
        EXPECT_TRUE(fs::exists(archive));
        EXPECT_EQ(script.LastCall(), (Args{"yes", archive}));
    }
    Finish();
    // A relative path, so it is looked up in the working directory of the test process, where a
    // shell started from it would have run touch.
    EXPECT_FALSE(fs::exists("pwned"));
}

// A script that hangs is killed at its timeout: the collection fails as a
// failed local collection, the part it wrote is gone, and the next
// collection runs. The timeout runs on a fake clock, moved past it once the
// script hangs.
class HungScriptCollectionTest : public CollectionTest {
protected:
    void Configure(CollectionOptions& options) override {
        options.script_timeout = std::chrono::minutes(10);
    }
    // The base fixture hands this clock to the manager, so the ten minutes pass only when the test
    // advances it.
    Clock& ManagerClock() override { return clock; }
    testsupport::FakeClock clock;
};

TEST_F(HungScriptCollectionTest, TimedOutScriptFailsAndTheNextCollectionRuns) {
    script.Set("hang");
    Collect({{"encrypt", false}, {"upload", false}, {"to_udisk", false}});
    std::string hung_archive;
    // The clock must not move before the script was called and has written something. Otherwise
    // the check that the part is gone would pass without a file ever having been there.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        const std::vector<std::string> call = script.LastCall();
        // Before the script's first call there are no two arguments to read, and the empty name
        // keeps the wait going.
        hung_archive = call.size() == 2 ? call[1] : "";
        return !hung_archive.empty() && fs::exists(hung_archive);
    }));
    EXPECT_TRUE(bus.Notes(kNotifyMethod).empty());
    // Advancing by exactly the timeout is enough. The log line gives the same span as 10 × 60 ×
    // 1000 = 600000 ms.
    clock.Advance(std::chrono::minutes(10));
    auto notes = WaitNotes(1);
    EXPECT_EQ(
        notes[0],
        json({{"reason", "collection script timed out"}, {"state", "failed"}, {"type", "local"}}));
    EXPECT_FALSE(fs::exists(hung_archive));
    EXPECT_TRUE(log.Contains("collection script killed after 600000 ms"));

    // Without this the next script would hang as well, with no one to move the clock.
    script.Clear("hang");
    Collect({{"encrypt", false}, {"upload", false}, {"to_udisk", false}});
    // Waits for a total of two, the timeout's failure at index 0 and the new collection at index
    // 1.
    notes = WaitNotes(2);
    EXPECT_EQ(notes[1].value("state", ""), "completed") << notes[1].dump();
}

// Every collection below starts in the same second.
class SameSecondCollectionTest : public CollectionTest {
protected:
    // Two may wait besides the one that runs, so a fourth request is refused while the first is
    // held.
    void Configure(CollectionOptions& options) override { options.queue_limit = 2; }
    // This clock stands still unless advanced, which gives all collections of a test the same
    // timestamp.
    Clock& ManagerClock() override { return clock; }
    testsupport::FakeClock clock;
};

TEST_F(SameSecondCollectionTest, QueuedCollectionsGetTheirOwnArchivesAndTheQueueIsBounded) {
    const json params = {{"encrypt", false}, {"upload", false}, {"to_udisk", true}};
    Mount();
    script.Set("hold");
    EXPECT_EQ(Collect(params)["result"], json({{"state", "success"}}));
    // The first collection has to be running before more are sent. While it was still queued it
    // would take one of the two waiting places, and the third request could be refused.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !script.Calls().empty(); }));
    // The running collection plus two waiting: the next one is refused.
    EXPECT_EQ(Collect(params)["result"], json({{"state", "success"}}));
    EXPECT_EQ(Collect(params)["result"], json({{"state", "success"}}));
    // A refusal is still a normal response with a result; it is the "state" in it that says
    // failed.
    EXPECT_EQ(Collect(params)["result"],
              json({{"message", "too many collections waiting"}, {"state", "failed"}}));
    EXPECT_EQ(CountLines(log, "[warning] [COLL] [", "collection refused: 2 already waiting."), 1);
    // Has to come before Finish, which waits for the very collections this setting holds up.
    script.Clear("hold");
    Finish();

    const auto notes = bus.Notes(kNotifyMethod);
    // Three accepted collections with two notifications each. The refused one sends none.
    ASSERT_EQ(notes.size(), 6u);
    std::set<std::string> archives;
    // Collections run one after the other, so the two notifications of each lie next to each
    // other.
    for (size_t i = 0; i < notes.size(); i += 2) {
        SCOPED_TRACE(i);
        const std::string archive = notes[i].value("filepath", "");
        EXPECT_EQ(notes[i + 1], json({{"state", "completed"}, {"type", "to_udisk"}}));
        archives.insert(archive);
        // What the script wrote for this path, on the disk as reported.
        const std::string content = "archive for " + archive + "\n";
        EXPECT_EQ(ReadFile(archive), content);
        EXPECT_EQ(ReadFile(dir / "mnt/udisk" / fs::path(archive).filename()), content);
    }
    // '-' sorts before '_', so the first entry of the set is the "-2" archive and not the plain
    // one. That does no harm, because only the 14 digits they share are taken from it.
    const std::string first = *archives.begin();
    const std::string timestamp = fs::path(first).filename().string().substr(0, 14);
    // The first archive has no counter and the second gets "-2"; there is no "-1".
    EXPECT_EQ(archives, (std::set<std::string>{
                            dir / ("userdata/" + timestamp + "_SN123_collection.tar.gz"),
                            dir / ("userdata/" + timestamp + "-2_SN123_collection.tar.gz"),
                            dir / ("userdata/" + timestamp + "-3_SN123_collection.tar.gz")}));
    EXPECT_EQ(script.Calls().size(), 3u);
    EXPECT_FALSE(script.Has("overlap")) << "two collections ran at once";
}

TEST_F(SameSecondCollectionTest,
       OnlyANameTakenInUserdataIsSkippedAndAThrowingCollectionSparesTheRest) {
    const json params = {{"encrypt", false}, {"upload", false}, {"to_udisk", true}};
    Mount();
    // The clock does not move, so the names of the coming archives can be worked out before the
    // collections run.
    const std::string timestamp = clock.FormatLocalTime("%Y%m%d%H%M%S");
    const std::string taken = dir / ("userdata/" + timestamp + "_SN123_collection.tar.gz");
    const std::string next = dir / ("userdata/" + timestamp + "-2_SN123_collection.tar.gz");
    const std::string on_disk = dir / ("mnt/udisk/" + timestamp + "-2_SN123_collection.tar.gz");
    // Left by an earlier run of the service: one in /userdata, one on the USB disk.
    WriteFile(taken, "earlier archive\n");
    WriteFile(on_disk, "earlier copy\n");

    SetSerial("throw");
    Collect(params);
    // The serial number may be put back only after the first collection has failed. Changed
    // earlier, its thread could read "SN123" and succeed.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return CountLines(log, "[error] [COLL] [",
                          "collection ended by an exception: device-data reader failed") == 1;
    }));
    SetSerial("SN123");
    Collect(params);
    Finish();

    // The file on the USB disk is no reason for a "-3": that copy fails instead.
    const auto notes = bus.Notes(kNotifyMethod);
    // Both come from the second collection. The one that ended by an exception leaves a log line
    // but no notification.
    ASSERT_EQ(notes.size(), 2u);
    // The plain name is taken in userdata, so the counter starts at "-2".
    EXPECT_EQ(notes[0].value("filepath", ""), next);
    // The text names source and destination, which proves that the copy aimed at the file already
    // on the disk.
    EXPECT_EQ(notes[1], json({{"reason", "filesystem error: cannot copy file: File exists [" +
                                             next + "] [" + on_disk + "]"},
                              {"state", "failed"},
                              {"type", "to_udisk"}}));
    EXPECT_EQ(ReadFile(on_disk), "earlier copy\n");
    EXPECT_EQ(ReadFile(taken), "earlier archive\n");
    EXPECT_EQ(ReadFile(next), "archive for " + next + "\n");
}

// Gives the bare names of files, links and folders alike, without descending into folders. A set
// makes the comparison independent of the order in which the directory is read.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(SameSecondCollectionTest, OnlyTheNewestArchivesOfTheServiceAreKept) {
    const std::string userdata = dir / "userdata/";
    const std::string now = clock.FormatLocalTime("%Y%m%d%H%M%S");
    // An empty sn gives "<stamp>__collection.tar.gz", a name without a serial number that the
    // service has to leave alone.
    auto name = [](const std::string& stamp, const std::string& sn = "SN123") {
        return stamp + "_" + sn + "_collection.tar.gz";
    };
    // Older archives, oldest first by timestamp and counter ("-9" before "-10").
    const std::vector<std::string> older = {name("20200101000000"),
                                            name("20200101000000-9"),
                                            name("20200101000000-10"),
                                            name("20210101000000", "UnknownSN"),
                                            name("20220101000000-2", "OTHER_SN"),
                                            name("20230101000000"),
                                            name("20230101000000-3"),
                                            name("20230101000000-11")};
    // Not made by the service: other names, a link and a folder with an archive's name.
    const std::vector<std::string> others = {"notes.txt",
                                             name("20190101000000-1"),
                                             name("20190101000000-01"),
                                             name("20190101000000-10000"),
                                             name("20190101000000", ""),
                                             name("20190101000000") + ".part",
                                             name("2019010100000")};
    const std::string link = name("20180101000000");
    const std::string folder = name("20170101000000");
    for (const std::string& n : older) {
        WriteFile(userdata + n, "old\n");
    }
    // Several names miss the archive form by one detail: a counter of 1, a leading zero, five
    // digits, no serial number, a suffix, or 13 digits of time. The dated ones are older than
    // every real archive, so a match that was too loose would remove them first.
    for (const std::string& n : others) {
        WriteFile(userdata + n, "other\n");
    }
    WriteFile(dir / "outside", "outside\n");
    // The link and the folder have perfect archive names with the oldest timestamps, so only their
    // file type can keep them. The link's target is checked at the end, too.
    fs::create_symlink(dir / "outside", userdata + link);
    fs::create_directory(userdata + folder);
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({link, folder});

    // Four collections: the 11th and the 12th archive each remove the oldest.
    const json params = {{"encrypt", false}, {"upload", false}, {"to_udisk", false}};
    // Waiting for each notification before the next request keeps the queue limit of 2 from
    // refusing one. The eight older archives and the four new ones make 12, of which 10 stay.
    for (size_t i = 1; i <= 4; ++i) {
        Collect(params);
        WaitNotes(i);
    }
    // The notification does not prove that the removal is over, so the second log line is awaited
    // before the directory is read.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return CountLines(log, "[info] [COLL] [", "removed the old archive") == 2; }));
    std::set<std::string> kept = expected;
    // The two removed are the plain 2020 archive and its "-9". The "-10" stays because counters
    // compare as numbers; compared as text, "-10" would come before "-9".
    kept.insert(older.begin() + 2, older.end());
    kept.insert({name(now), name(now + "-2"), name(now + "-3"), name(now + "-4")});
    EXPECT_EQ(Entries(userdata), kept);
    EXPECT_TRUE(log.Contains("removed the old archive " + userdata + older[0]));

    // Ten newer ones (a clock set back since): the new archive stays all the same.
    std::vector<std::string> newer;
    // 13 digits plus i make a full 14-digit timestamp, from ...00 to ...09 seconds.
    for (int i = 0; i < 10; ++i) {
        newer.push_back(name("2099010100000" + std::to_string(i)));
        WriteFile(userdata + newer.back(), "newer\n");
    }
    Collect(params);
    Finish();
    // Now 10 kept, 10 from 2099 and 1 new archive compete for 10 places. The new "-5" stays
    // although it is older than the 2099 ones, and nine of those fill the rest, so newer[0] goes
    // along with everything older.
    kept = expected;
    kept.insert(newer.begin() + 1, newer.end());
    kept.insert(name(now + "-5"));
    EXPECT_EQ(Entries(userdata), kept);
    EXPECT_EQ(ReadFile(dir / "outside"), "outside\n");
    // One per collection; removing old archives is not reported.
    EXPECT_EQ(bus.Notes(kNotifyMethod).size(), 5u);
}

TEST(ReadSerialNumberTest, TextOfTheRecordAsValidUtf8) {
    struct Case {
        const char* name;
        int status;
        std::string stored;
        std::string read;
    };
    // A lone wrong byte becomes one U+FFFD, and so does a cut sequence as a whole: e2 82 gives one
    // and not two. The last row fills all 32 bytes without a NUL, and reading stops at 31.
    const Case cases[] = {
        {"plain", 0, "SN123", "SN123"},
        {"unreadable", -2, "SN123", "UnknownSN"},
        {"stray bytes", 0, "A\x80Z\xff", "A\xef\xbf\xbdZ\xef\xbf\xbd"},
        {"cut multi-byte sequence", 0, "SN\xe2\x82", "SN\xef\xbf\xbd"},
        {"valid multi-byte", 0, "SN\xe2\x82\xac", "SN\xe2\x82\xac"},
        {"31 bytes and no NUL", 0, std::string(32, 'x'), std::string(31, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string read = ReadSerialNumber([&](const char*, char* out) {
            // Copies the bytes without a closing NUL and at most 32 of them. A shorter text
            // therefore ends properly only if the bytes behind it in out are already zero. In the
            // "unreadable" row the text is written all the same, so it is the status that decides.
            std::memcpy(out, c.stored.data(), std::min<size_t>(c.stored.size(), 32));
            return c.status;
        });
        EXPECT_EQ(read, c.read);
    }
}

TEST(IsMountedTest, AnyLineContainingTheMountPointCounts) {
    TempDir dir;
    CollectionOptions options;
    options.proc_mounts = dir / "mounts";
    // IsMounted needs only the path of the mounts file, so no endpoint is bound and no script is
    // set.
    const CollectionManagememt manager("Collection Managememt", options);
    struct Case {
        std::string mounts;
        bool mounted;
    };
    // The test is plain text search: "/mnt/udisk2" contains "/mnt/udisk" and counts, while
    // "/mnt/usb" does not.
    const Case cases[] = {
        {"proc /proc proc rw 0 0\n/dev/sda1 /mnt/udisk vfat rw 0 0\n", true},
        {"/dev/sda1 /mnt/udisk/sda1 vfat rw 0 0\n", true},
        {"/dev/sdb1 /mnt/udisk2 vfat rw 0 0\n", true},
        {"/dev/sda1 /mnt/usb vfat rw 0 0\n", false},
        {"", false},
    };
    // One manager serves all rows, so IsMounted has to read the file anew at each call.
    for (const Case& c : cases) {
        WriteFile(dir / "mounts", c.mounts);
        EXPECT_EQ(manager.IsMounted("/mnt/udisk"), c.mounted) << c.mounts;
    }
    // A mounts file that cannot be opened counts as not mounted.
    fs::remove(dir / "mounts");
    EXPECT_FALSE(manager.IsMounted("/mnt/udisk"));
}

}  // namespace
