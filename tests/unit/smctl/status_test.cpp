/*
 * Checks the rows that StatusLines makes from a JSON board. Each case adds a different firmware
 * object to the same base board, renders it and looks up single rows by name, so the order of rows
 * and the width of the name column are not tied down here.
 */
#include "smctl/status.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The rows of the screen that follow from `board`, by their names.
std::string Row(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        // The blank after the name belongs to the comparison, so a name does not match a row whose
        // longer name merely begins with it.
        if (line.compare(0, name.size() + 1, name + " ") == 0) {
            return line.substr(line.find_first_not_of(' ', name.size()));
        }
    }
    // A missing row gets a text of its own, so the table can expect absence in the same way as a
    // value.
    return "<absent>";
}

TEST(StatusTest, ScreenFollowsTheBoard) {
    const json base = {{"broker", {{"address", "127.0.0.1:1883"}, {"reachable", true}}},
                       {"service", "answering"},
                       {"installation", "none reported"},
                       {"collection", "none reported"},
                       {"identity", {{"serial_number", "SN\x1b[2J"}}}};
    // Members missing from the firmware object do not fail the rendering: absent texts and sizes
    // come out empty, and an absent has_downloaded counts as no. The download row appears only in
    // the cases where is_downloading is true.
    const struct {
        const char* name;
        json firmware;
        const char* firmware_row;
        const char* download_row;
    } cases[] = {
        {"up to date", {{"state", "success"}, {"has_new", false}}, "up to date", "<absent>"},
        {"check failed",
         {{"state", "failed"}, {"has_new", false}},
         "check failed (check mqtt_agent (mqtt_agent.get_fw_latest) and the firmware description "
         "URL)",
         "<absent>"},
        {"downloading",
         {{"state", "success"},
          {"has_new", true},
          {"version", "1.1"},
          {"fullversion", "F"},
          {"size", 10},
          {"has_downloaded", false},
          {"is_downloading", true},
          {"percent", 42.25}},
         "new 1.1 (F), 10 bytes; downloaded: no",
         "running, 42.2%"},
        {"downloading, no report yet",
         {{"state", "success"}, {"has_new", true}, {"is_downloading", true}},
         "new  (),  bytes; downloaded: no",
         "running, percent not reported yet"},
        {"service silent", nullptr, "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        json board = base;
        // A null in the table means that the board has no firmware member at all, which must
        // remove both the firmware and the download row.
        if (!c.firmware.is_null()) {
            board["firmware"] = c.firmware;
        }
        const auto lines = smctl::StatusLines(board);
        EXPECT_EQ(Row(lines, "broker"), "127.0.0.1:1883, reachable") << c.name;
        EXPECT_EQ(Row(lines, "serial_number"), "SN\\x1b[2J") << c.name;  // peer text escaped
        EXPECT_EQ(Row(lines, "firmware"), c.firmware_row) << c.name;
        EXPECT_EQ(Row(lines, "download"), c.download_row) << c.name;
        EXPECT_EQ(Row(lines, "installation"), "none reported") << c.name;
    }
}

}  // namespace
