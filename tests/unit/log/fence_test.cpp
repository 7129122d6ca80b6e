// The one "log and carry on" fence: one error line of one form, whatever is
// thrown, at the line the site was written on; nothing escapes.
#include "log/fence.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using testsupport::LogCapture;

TEST(Fenced, OneLineOfOneFormWhateverIsThrown) {
    const std::string subject = "local";
    struct Case {
        const char* what;
        std::function<void()> body;
        bool with_subject;
        const char* line;  // after "[error] [TAG] [<line>] "; nullptr: none
    };
    const Case cases[] = {
        {"returns", [] {}, false, nullptr},
        {"standard exception", [] { throw std::runtime_error("disk gone"); }, false,
         "step failed: disk gone"},
        {"outside text is escaped", [] { throw std::runtime_error("a\nforged line"); }, false,
         "step failed: a\\nforged line"},
        {"anything else", [] { throw 42; }, false, "step failed: unknown exception"},
        {"with a subject", [] { throw std::logic_error("bad"); }, true, "local: exception: bad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const int site_line = __LINE__ + 1;
        const FenceSite plain("[TAG]", "step failed:"), named("[TAG]", subject, ": exception:");
        EXPECT_EQ(Fenced(c.with_subject ? named : plain, c.body), c.line == nullptr);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.Lines().empty());
        } else {
            EXPECT_EQ(log.Lines(),
                      std::vector<std::string>{"[error] [TAG] [" + std::to_string(site_line) +
                                               "] " + c.line});
        }
    }
}

}  // namespace
