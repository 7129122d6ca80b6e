// Firmware descriptions built to hurt: nested past any stack, oversize, or
// with values made to flood or forge log lines. None may end the process,
// at a check or at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log/log_excerpt.h"
#include "support/temp_dir.h"
#include "upgrade_test_rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::WriteFile;

// A description whose release notes are arrays nested `depth` levels (the
// document itself one level more).
std::string WithNotesNested(int depth, const std::string& fullversion = "V2") {
    return R"({"version":"2","fullversion":")" + fullversion +
           R"(","size":1,"md5":"00","release_notes":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

class HostileDescription : public UpgradeRig {};

TEST_F(HostileDescription, RefusedAtACheckWithoutEndingTheService) {
    MakeManager();
    struct Case {
        const char* what;
        std::string description;
        const char* line;
    };
    const Case cases[] = {
        {"notes nested 100000 deep", WithNotesNested(100000),
         "Firmware description: json exception nesting deeper than 64 levels"},
        {"one level past the bound", WithNotesNested(64),
         "Firmware description: json exception nesting deeper than 64 levels at byte"},
        {"over the size bound",
         json({{"version", "2"},
               {"fullversion", "V2"},
               {"size", 1},
               {"md5", "00"},
               {"release_notes", std::string(256 * 1024, 'n')}})
             .dump(),
         "Firmware description: json exception larger than 262144 bytes"},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(src_ + "/desc.json", c.description);
        const int lines = log_.Count(c.line);
        EXPECT_EQ(Call(kCheck, nullptr, id++), json({{"has_new", false}, {"state", "failed"}}));
        EXPECT_EQ(log_.Count(c.line), lines + 1) << log_.Text();
        EXPECT_EQ(mgr_->GetFirmwareState(), NoDescription);
    }

    // At the bound the notes travel whole into the answer.
    WriteFile(src_ + "/desc.json", WithNotesNested(63));
    const json answer = Call(kCheck, nullptr, id++);
    json notes = json::array();
    for (int i = 1; i < 63; ++i) {
        notes = json::array({notes});
    }
    EXPECT_EQ(answer.at("release_notes"), notes);
    EXPECT_EQ(answer.at("fullversion"), "V2");
}

TEST_F(HostileDescription, ValuesReachTheLogOnlyAsEscapedExcerpts) {
    MakeManager();
    const std::string forged = std::string(100 * 1024, 'v') + "\n[error] forged\r";
    WriteFile(src_ + "/desc.json", json({{"version", "2"},
                                         {"fullversion", "\n[error] forged\x7f" + forged},
                                         {"size", 1},
                                         {"md5", forged},
                                         {"release_notes", "n"}})
                                       .dump());
    EXPECT_TRUE(mgr_->CheckNewVersion());
    EXPECT_TRUE(log_.Contains(R"(remote fullversion is \n[error] forged\x7fvvv)"));
    for (const auto& line : log_.Lines()) {
        if (line.find("[UPGM]") == std::string::npos) {
            continue;  // the MQTT library's trace lines are its own text
        }
        EXPECT_LE(line.size(), 2 * kLogExcerptBytes + 150) << line.substr(0, 200);
        for (const unsigned char c : line) {
            ASSERT_TRUE(c >= 0x20 && c != 0x7f) << line.substr(0, 200);
        }
    }
}

TEST_F(HostileDescription, StoredOneIsSurvivedAtStartUp) {
    fs::create_directories(paths_.tmp_dir);
    WriteFile(paths_.tmp_dir + "/old.bin", "x");
    const std::string cases[] = {
        WithNotesNested(100000),
        "{\"fullversion\":\"V2\",\"x\":\"" + std::string(300 * 1024, 'x') + "\"}",
    };
    for (const auto& stored : cases) {
        WriteFile(paths_.desc_file, stored);
        const int lines = log_.Count("Firmware description: json exception");
        { UpgradeManagememt m("m", paths_, timings_); }  // runs the start-up clean-up
        EXPECT_EQ(log_.Count("Firmware description: json exception"), lines + 1);
        // What the description would have kept is unknown: nothing is removed.
        EXPECT_TRUE(fs::exists(paths_.tmp_dir + "/old.bin"));
    }
}

}  // namespace
