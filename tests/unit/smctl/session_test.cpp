/*
 * Runs one command session through each output mode with a successful and a failed end.
 * Notifications go in through Follow, then Done or Fail sets the result, and Finish prints the
 * final object and passes the status on. Two string streams stand for standard output and standard
 * error, which shows that JSON and the line for a person never mix.
 */
#include "smctl/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "smctl/smctl.h"

namespace {

using nlohmann::json;

SmctlNotification Note(const json& doc) {
    SmctlNotification n;
    n.text = doc.dump();
    n.doc = std::make_shared<const json>(doc);
    return n;
}

// The extra pair of braces makes params an array that holds one object, the shape in which
// notifications carry their data.
json Progress(double percent) {
    return {{"method", "notify_system_upgrade"},
            {"params", {{{"state", "downloading"}, {"percent", percent}}}}};
}

json Outcome() {
    return {{"method", "notify_system_upgrade"},
            {"params", {{{"reason", "download"}, {"state", "success"}}}}};
}

// The final object's notifications keep the latest of consecutive progress
// reports; --json-stream prints every one as sent and the object last.
TEST(SessionTest, FinalObjectPerOutputMode) {
    const struct {
        bool stream;
        bool fail;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        smctl::Options opt;
        opt.json = !c.stream;
        opt.json_stream = c.stream;
        std::ostringstream out, err;
        smctl::Session s(opt, "firmware download", out, err, false);
        // The third argument marks a report that a later one may replace; the outcome is passed
        // without it and must be kept.
        s.Follow(Note(Progress(10)), false, true);
        s.Follow(Note(Progress(20)), false, true);
        s.Follow(Note(Outcome()), false);
        const int status =
            s.Finish(c.fail ? s.Fail(kSmctlNoOutcome, "no outcome \x1b") : s.Done("done"));

        std::istringstream lines(out.str());
        std::vector<std::string> printed;
        for (std::string line; std::getline(lines, line);) {
            printed.push_back(line);
        }
        // Streaming prints three notifications and the final object, 4 lines; otherwise the final
        // object is the only line.
        ASSERT_EQ(printed.size(), c.stream ? 4u : 1u) << out.str();
        // Parsing fails if anything but one JSON object stands on the last line.
        const json final = json::parse(printed.back());
        EXPECT_EQ(final["command"], "firmware download");
        EXPECT_EQ(final["exit_status"], status);
        EXPECT_EQ(status, c.fail ? kSmctlNoOutcome : kSmctlOk);
        EXPECT_EQ(final.contains("error"), c.fail);
        EXPECT_EQ(final.contains("message"), !c.fail);
        if (c.stream) {
            EXPECT_FALSE(final.contains("notifications"));
            EXPECT_EQ(printed[0], Note(Progress(10)).text);
        } else {
            // Progress(20) has replaced Progress(10), so two of the three notifications remain, in
            // order.
            EXPECT_EQ(final["notifications"], json::array({Progress(20), Outcome()}));
        }
        // The person's line is escaped; the object keeps the text.
        EXPECT_EQ(err.str(), c.fail ? "smctl: no outcome \\x1b\n" : "");
    }
}

}  // namespace
