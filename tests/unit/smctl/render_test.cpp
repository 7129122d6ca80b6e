/*
 * Checks the two functions that turn received data into text for a person. EscapeControls makes
 * control characters visible, so that text from a peer cannot move the cursor or start a new line.
 * Describe condenses a notification into one line, chosen by its method and by the state and
 * reason in its params.
 */
#include "smctl/render.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Fills both the text and the parsed document from one source, so the two cannot disagree.
SmctlNotification Notification(const nlohmann::json& doc) {
    SmctlNotification n;
    n.text = doc.dump();
    n.doc = std::make_shared<const nlohmann::json>(doc);
    return n;
}

TEST(RenderTest, EscapesControlCharacters) {
    // The length is given for the text with a NUL because a plain literal would end there. The C1
    // controls U+0080 to U+009F are two bytes in UTF-8, C2 80 to C2 9F; U+00A0 lies just past them
    // and is kept. A C2 at the very end has no second byte to judge and is kept too.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, tab\tkept", "plain text, tab\tkept"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"line\nforged", "line\\x0aforged"},
        {"back\rover", "back\\x0dover"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009b31m"},                                              // U+009B
        {"nel \xc2\x85", "nel \\u0085"},                                 // U+0085
        {"latin \xc2\xa0\xc3\xa9 kept", "latin \xc2\xa0\xc3\xa9 kept"},  // U+00A0, U+00E9
        {"ends in \xc2", "ends in \xc2"},
        {"\xe2\x82\xac euro", "\xe2\x82\xac euro"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(smctl::EscapeControls(c.in), c.out) << c.in;
    }
}

TEST(RenderTest, DescribesEachNotification) {
    // 42.25 lies exactly between two one-decimal values and is printed as 42.2. A method without a
    // wording of its own falls back to its name and the raw params.
    const struct {
        const char* doc;
        const char* line;
    } cases[] = {
        {R"({"method":"notify_collect_sysinfo","params":[{"type":"local","state":"completed",
            "filepath":"/userdata/a.tar.gz","filesize":12}]})",
         "collection local completed: /userdata/a.tar.gz (12 bytes)"},
        {R"({"method":"notify_collect_sysinfo","params":[{"type":"upload","state":"failed",
            "reason":"push failed"}]})",
         "collection upload failed: push failed"},
        {R"({"method":"notify_system_upgrade","params":[{"reason":"download","state":"downloading",
            "percent":42.25}]})",
         "firmware downloading 42.2%"},
        {R"({"method":"notify_system_upgrade","params":[{"reason":"download","state":"failed",
            "message":"network abort"}]})",
         "firmware download failed: network abort"},
        {R"({"method":"notify_system_check_remote","params":[{"state":"success","has_new":true,
            "version":"1.1","fullversion":"F","has_downloaded":false,"is_downloading":true}]})",
         "firmware check: new version 1.1 (F), downloaded: no, downloading: yes"},
        {R"({"method":"other","params":[1]})", "other [1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(smctl::Describe(Notification(nlohmann::json::parse(c.doc))), c.line) << c.doc;
    }
}

}  // namespace
