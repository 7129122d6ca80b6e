// The version check against the agent's answer and the description, the
// image verification and the start-up clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "upgrade/upgrade_managememt.h"
#include "upgrade_test_rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Matched as a substring of the log. The rows for a missing member, for a description that is not
// an object and for a rejected fullversion all expect this same line.
constexpr char kIncomplete[] =
    "can not get version, fullversion, size, md5 or release_notes information.";

// The size is compared before the digest, and the digest comparison ignores letter case, so a
// description may carry its md5 in either case.
TEST(CheckFirmwareFile, SizeFirstThenCaseInsensitiveMd5) {
    testsupport::LogCapture log;
    TempDir dir;
    const std::string content = "firmware image bytes";
    const std::string md5 = Md5Hex(content);
    std::string lower = md5;
    for (auto& c : lower) {
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    WriteFile(dir / "fw.bin", content);
    WriteFile(dir / "long.bin", content + "x");
    fs::create_directories(dir / "adir");

    struct Case {
        const char* what;
        std::string path;
        std::string md5;
        bool expect;
        const char* line;  // warn line expected, if any
    };
    // The content is 20 bytes long, so long.bin has 21 and fails on size alone, while the row with
    // 32 zeros has the right size and reaches the digest comparison. A directory is reported just
    // like a missing path.
    const Case cases[] = {
        {"upper-case md5", dir / "fw.bin", md5, true, nullptr},
        {"lower-case md5", dir / "fw.bin", lower, true, nullptr},
        {"wrong md5", dir / "fw.bin", std::string(32, '0'), false, "The file MD5 are not equal"},
        {"one byte longer", dir / "long.bin", md5, false,
         "The file sizes are not equal, expect: 20, actual: 21"},
        {"missing", dir / "none.bin", md5, false, "not found"},
        {"a directory", dir / "adir", md5, false, "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is kept across rows and the wrong-md5 row has already written this line, so only
        // an unchanged count can show that the longer file's digest was not compared.
        const int md5_lines = log.Count("The file MD5 are not equal");
        EXPECT_EQ(UpgradeManagememt::CheckFirmwareFile(c.path, content.size(), c.md5), c.expect);
        if (c.line) {
            EXPECT_TRUE(log.Contains(std::string("[warning] [UPGM]")));
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
        if (std::string(c.what) == "one byte longer") {
            // The size test stops before any digest is computed.
            EXPECT_EQ(log.Count("The file MD5 are not equal"), md5_lines);
        }
    }
}

// The clean-up runs in the constructor, so building a manager on the prepared directory is the
// whole action under test.
TEST(RemoveOldFirmwareFiles, KeepsTheDescribedImageAndNonImages) {
    testsupport::LogCapture log;
    TempDir dir;
    UpgradePaths paths;
    paths.tmp_dir = dir / "tmp";
    paths.desc_file = paths.tmp_dir + "/remote_firmware_desc.json";
    paths.full_version_file = dir / "FULLVERSION";
    paths.install_lock_file = dir / "upgrade.lock";
    const std::string t = paths.tmp_dir + "/";
    fs::create_directories(t + "sub");
    fs::create_directories(t + "dir.bin");
    for (const char* f : {"A.bin", "B.bin", "C.BIN", "sub/D.bin", "notes.txt"}) {
        WriteFile(t + f, "x");
    }
    WriteFile(dir / "target", "x");
    // A link with an image's name, pointing outside the directory: the clean-up has to drop the
    // link and leave its target alone.
    fs::create_symlink(dir / "target", t + "L.bin");

    {
        // No description: nothing is removed.
        UpgradeManagememt m("m", paths);
        // Without a description there is no way to tell which image is still wanted, so even B.bin
        // has to stay.
        EXPECT_TRUE(fs::exists(t + "B.bin"));
    }
    WriteFile(paths.desc_file, R"({"fullversion":"A","version":"1"})");
    { UpgradeManagememt m("m", paths); }
    // A.bin stays because the description's fullversion is "A". The others show the limits of the
    // scan: the suffix is case-sensitive, subdirectories are not entered, and a directory named
    // like an image is not removed.
    for (const char* kept :
         {"A.bin", "C.BIN", "sub/D.bin", "notes.txt", "dir.bin", "remote_firmware_desc.json"}) {
        EXPECT_TRUE(fs::exists(t + kept)) << kept;
    }
    for (const char* removed : {"B.bin", "L.bin"}) {
        // symlink_status looks at the link itself. fs::exists would follow it and also report
        // false for a link left dangling.
        EXPECT_FALSE(fs::symlink_status(t + removed).type() != fs::file_type::not_found) << removed;
    }
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_TRUE(log.Contains("Remove old firmware file B.bin"));
    // Two lines for B.bin and L.bin also prove that the first manager, built without a
    // description, logged no removal.
    EXPECT_EQ(log.Count("Remove old firmware file"), 2);
}

class VersionCheck : public UpgradeRig {};

// One manager serves all rows, so row order matters: a row that expects the state unchanged is
// checked against what the row before it left.
TEST_F(VersionCheck, DescriptionCases) {
    MakeManager();
    const std::string image = "new image";
    const json good = {{"version", "2.0"},
                       {"fullversion", "V2.0.0"},
                       {"size", image.size()},
                       {"md5", Md5Hex(image)},
                       {"release_notes", "notes"}};
    // Works on a copy of the valid description, so each row differs from it in one member only.
    auto with = [&](const char* key, json value) {
        json d = good;
        d[key] = std::move(value);
        return d;
    };
    json no_notes = good;
    no_notes.erase("release_notes");

    struct Case {
        const char* what;
        std::optional<std::string> installed;  // FULLVERSION content; nullopt = missing
        std::string description;               // raw text
        bool expect;
        std::optional<FirmwareState> state;  // nullopt = unchanged
        const char* line;
        // The record holds 32 bits: 1900.7 is cut to 1900, 2^32 wraps to 0 and true becomes 1.
        // Rows that expect no new version leave this at 0 and it is not compared.
        std::uint32_t size = 0;  // expected record size when new
    };
    // A version is new when it differs, not when it is higher: V2.0.0 is offered over V9.0.0, and
    // a trailing space counts as a difference. Only the first line of the installed file is
    // compared, and a missing or empty file counts as different. A fullversion with a separator,
    // "..", or a NUL is refused because it becomes part of a file name. Text that does not parse
    // resets the state to NoDescription, whereas members that are absent or of the wrong type
    // leave the state as it was.
    const Case cases[] = {
        {"equal full versions", "V2.0.0\nsecond line\n", good.dump(), false, NotDownloaded,
         "The local and remote version numbers are the same."},
        {"remote with a trailing space", "V2.0.0\n", with("fullversion", "V2.0.0 ").dump(), true,
         NotDownloaded, "There is a new version of the firmware.", 9},
        {"older remote", "V9.0.0\n", good.dump(), true, NotDownloaded,
         "remote fullversion is V2.0.0, local fullversion is V9.0.0", 9},
        {"installed file missing", std::nullopt, good.dump(), true, NotDownloaded,
         "Firmware description: open", 9},
        {"installed file empty", "", good.dump(), true, NotDownloaded, "There is a new version", 9},
        {"extra members", "V1\n", with("extra", json::array({1, 2})).dump(), true, NotDownloaded,
         "There is a new version", 9},
        {"size with a fraction", "V1\n", with("size", 1900.7).dump(), true, NotDownloaded,
         "There is a new version", 1900},
        {"size of 2^32", "V1\n", with("size", 4294967296ULL).dump(), true, NotDownloaded,
         "There is a new version", 0},
        {"size true", "V1\n", with("size", true).dump(), true, NotDownloaded,
         "There is a new version", 1},
        {"no release_notes", "V1\n", no_notes.dump(), false, std::nullopt, kIncomplete},
        {"not an object", "V1\n", "[1,2]", false, std::nullopt, kIncomplete},
        {"fullversion with a separator", "V1\n", with("fullversion", "../../etc/x").dump(), false,
         std::nullopt, kIncomplete},
        {"fullversion ..", "V1\n", with("fullversion", "..").dump(), false, std::nullopt,
         kIncomplete},
        {"fullversion with a NUL", "V1\n", with("fullversion", std::string("desc\0", 5)).dump(),
         false, std::nullopt, kIncomplete},
        {"fullversion a number", "V1\n", with("fullversion", 2).dump(), false, std::nullopt,
         "Firmware description: json exception"},
        {"size a string", "V1\n", with("size", "9").dump(), false, std::nullopt,
         "Firmware description: json exception"},
        {"md5 an object", "V1\n", with("md5", json::object()).dump(), false, std::nullopt,
         "Firmware description: json exception"},
        {"unparsable", "V1\n", "{\"version\": ", false, NoDescription,
         "Firmware description: parse error at byte"},
        {"comments are not JSON", "V1\n", "/* c */ " + good.dump(), false, NoDescription,
         "Firmware description: parse error at byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row wrote, so that a nullopt row really has no installed file.
        fs::remove(paths_.full_version_file);
        if (c.installed) {
            WriteFile(paths_.full_version_file, *c.installed);
        }
        // Written as raw text so that rows can hold invalid JSON. The fetched copy is stored
        // before it is parsed, which is why the last row's text is found in the stored file
        // although it fails to parse.
        WriteFile(src_ + "/desc.json", c.description);
        const FirmwareState before = mgr_->GetFirmwareState();
        // Several rows expect the same line, so the count has to grow; finding the line somewhere
        // in the log would prove nothing.
        const int lines = log_.Count(c.line);

        EXPECT_EQ(mgr_->CheckNewVersion(), c.expect);
        EXPECT_EQ(mgr_->GetFirmwareState(), c.state.value_or(before));
        EXPECT_GT(log_.Count(c.line), lines) << log_.Text();
        if (c.expect) {
            const FirmwareRecord r = mgr_->GetFirmwareRecord();
            EXPECT_EQ(r.size, c.size);
            EXPECT_EQ(r.url, src_ + "/fw.bin");
            // The image is named after fullversion, not version, so "V2.0.0 " gives a file name
            // with the space before ".bin".
            EXPECT_EQ(r.file_path, paths_.tmp_dir + "/" + r.fullversion + ".bin");
        }
    }
    // The stored description is the fetched one, replaced at each fetch.
    EXPECT_EQ(ReadFile(paths_.desc_file), "/* c */ " + good.dump());
}

TEST_F(VersionCheck, VerifiedImageAlreadyPresentGivesDownloaded) {
    const std::string image = "stored image";
    DescribeImage(image, "V3");
    fs::create_directories(paths_.tmp_dir);
    WriteFile(paths_.tmp_dir + "/V3.bin", image);
    // No description has been fetched into the service's directory yet, so the constructor's
    // clean-up leaves V3.bin in place.
    MakeManager();
    EXPECT_TRUE(mgr_->CheckNewVersion());
    EXPECT_EQ(mgr_->GetFirmwareState(), Downloaded);
    const FirmwareRecord r = mgr_->GetFirmwareRecord();
    EXPECT_EQ(r.version, "2.0");
    EXPECT_EQ(r.fullversion, "V3");
    EXPECT_EQ(r.md5, Md5Hex(image));
    // Here release_notes is structured, while the description cases use a plain string; the record
    // keeps the JSON value as it came.
    EXPECT_EQ(r.release_notes, json({{"en", "fixes"}}));

    // A corrupted image: the next check finds it unverified.
    WriteFile(paths_.tmp_dir + "/V3.bin", "stored imagX");
    // The altered image still has 12 bytes, so only the md5 gives it away. The result stays true
    // because it tells whether a new version exists; the state tells whether its image is ready.
    EXPECT_TRUE(mgr_->CheckNewVersion());
    EXPECT_EQ(mgr_->GetFirmwareState(), NotDownloaded);
}

TEST_F(VersionCheck, AgentAnswerCases) {
    MakeManager();
    DescribeImage("img", "V2");
    struct Case {
        const char* what;
        // The '!' form is needed for replies without a "result", such as an error response.
        std::string result;  // JSON text of "result", or a whole reply when it starts with '!'
        const char* line;
    };
    const Case cases[] = {
        {"error response", "!{\"error\":{\"code\":-1,\"message\":\"x\"}}", "invalid response."},
        {"result not an object", "7", "incomplete."},
        {"no data", R"({"state":"success"})", "incomplete."},
        {"state not success", R"({"state":"failed","data":{}})", "state is not success."},
        {"state a number", R"({"state":5,"data":{}})", "get firmware desc URL: json exception"},
        {"data without url", R"({"state":"success","data":{"note":"n"}})",
         "no valid firmware URL or description URL."},
        {"note a number", R"({"state":"success","data":{"note":1,"url":"u"}})",
         "get firmware desc URL: json exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler refers to the current row, which stays valid because the table outlives the
        // loop; each round installs a new handler.
        agent_->SetAnswer([&c](const json& request) {
            if (c.result[0] == '!') {
                json r = json::parse(c.result.substr(1));
                // The reply has to echo the request's id, as JSON-RPC pairs a response with its
                // request by it.
                r["id"] = request.at("id");
                r["jsonrpc"] = "2.0";
                return r.dump();
            }
            return json{
                {"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", json::parse(c.result)}}
                .dump();
        });
        const int lines = log_.Count(c.line);
        EXPECT_FALSE(mgr_->CheckNewVersion());
        // Any failure to get the URLs ends in NoDescription, even though a valid description is
        // there to be fetched.
        EXPECT_EQ(mgr_->GetFirmwareState(), NoDescription);
        EXPECT_GT(log_.Count(c.line), lines) << log_.Text();
        EXPECT_TRUE(log_.Contains("Firmware description: get URL failed."));
        EXPECT_TRUE(log_.Contains("Sync firmware description failed!"));
    }

    // A silent agent: three attempts, then the null-response line.
    agent_->Silent();
    // The loop has already sent requests, so only the difference counts the attempts of this one
    // check.
    const int before = agent_->Requests();
    EXPECT_FALSE(mgr_->CheckNewVersion());
    EXPECT_TRUE(log_.Contains("get firmware desc URL: response is null."));
    EXPECT_EQ(agent_->Requests() - before, 3);

    // No agent bound at all.
    UpgradeManagememt lone("lone", paths_, timings_);
    // Called directly because CheckNewVersion returns only a bool, which would hide the status
    // code.
    EXPECT_EQ(lone.GetFirmwareDescURL(), 10);
    EXPECT_TRUE(log_.Contains("jrpc_client [mqtt_agent] is not initialized."));
}

TEST_F(VersionCheck, DescriptionDownloadFailureGivesNoDescription) {
    MakeManager();
    DescribeImage("img", "V2");
    // Brings the state to NotDownloaded first, so that the NoDescription below must come from the
    // failed fetch and not from the initial state.
    ASSERT_TRUE(mgr_->CheckNewVersion());
    ASSERT_EQ(mgr_->GetFirmwareState(), NotDownloaded);
    // Only the description is missing; the agent's answer itself is valid. The description stored
    // by the first check is not used as a fallback.
    AnswerUrls(src_ + "/missing.json", src_ + "/fw.bin");
    EXPECT_FALSE(mgr_->CheckNewVersion());
    EXPECT_EQ(mgr_->GetFirmwareState(), NoDescription);
    EXPECT_TRUE(log_.Contains("Download firmware description file failed!"));
}

}  // namespace
