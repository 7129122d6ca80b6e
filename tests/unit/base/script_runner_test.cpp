// The board-script runner with real scripts in a temporary directory.
#include "base/script_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    WriteFile(path, body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(RunScript, PassesTheArgumentVectorAndTheEnvironmentExactly) {
    TempDir dir;
    const std::string out = dir / "out";
    const std::string script = Script(dir, "args.sh",
                                      "#!/bin/sh\n"
                                      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT\"\n"
                                      "printf 'HOME=%s' \"${HOME-unset}\" >> \"$OUT\"\n"
                                      "exit 3\n");
    const std::vector<std::string> args = {"upgrade", "a b", "$(touch x)", "it's;|&", ""};
    ScriptRequest request;
    request.argv = {script};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = {"OUT=" + out};  // nothing else: HOME must not leak in
    const ScriptResult result = RunScript(request);

    ASSERT_TRUE(result.started);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 3);
    std::string expected;
    for (const auto& a : args) {
        expected += a + '\0';
    }
    EXPECT_EQ(ReadFile(out), expected + "HOME=unset");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(RunScript, CapturesAtMostTheFirstLine) {
    struct Case {
        const char* what;
        const char* output;  // printf format, written by the script
        bool has_output;
        const char* line;
    };
    const Case cases[] = {
        {"one line", "V1.2\\n", true, "V1.2"},
        {"no line feed", "V1.2", true, "V1.2"},
        {"second line ignored", "A\\nB\\n", true, "A"},
        {"fifteen characters kept", "123456789012345678\\n", true, "123456789012345"},
        {"empty line", "\\n", true, ""},
        {"nothing", "", false, ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptRequest request;
        request.argv = {
            Script(dir, "hw.sh", std::string("#!/bin/sh\nprintf '") + c.output + "'\n")};
        request.first_line_limit = 15;
        const ScriptResult result = RunScript(request);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.has_output, c.has_output);
        EXPECT_EQ(result.first_line, c.line);
    }
}

TEST(RunScript, LongOutputAndScriptsWithoutInterpreterLine) {
    TempDir dir;
    // Far more output than a pipe holds: the runner must not block on it.
    ScriptRequest chatty;
    chatty.argv = {Script(dir, "chatty.sh", "#!/bin/sh\necho first\nseq 1 200000\nexit 0\n")};
    chatty.first_line_limit = 15;
    const ScriptResult chatty_result = RunScript(chatty);
    EXPECT_EQ(chatty_result.first_line, "first");

    // No "#!": /bin/sh runs it, as a shell would.
    ScriptRequest plain;
    plain.argv = {Script(dir, "plain.sh", "echo plain\nexit 7\n")};
    plain.env = {"PATH=/usr/bin:/bin"};
    plain.first_line_limit = 15;
    const ScriptResult plain_result = RunScript(plain);
    EXPECT_EQ(plain_result.first_line, "plain");
    ASSERT_TRUE(WIFEXITED(plain_result.status));
    EXPECT_EQ(WEXITSTATUS(plain_result.status), 7);
}

TEST(RunScript, MissingScript) {
    TempDir dir;
    ScriptRequest request;
    request.argv = {dir / "absent.sh"};
    request.first_line_limit = 15;
    const ScriptResult result = RunScript(request);
    // The child starts but cannot exec: 127, like a shell, and no output.
    EXPECT_TRUE(result.started);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 127);
    EXPECT_FALSE(result.has_output);

    EXPECT_FALSE(RunScript(ScriptRequest{}).started);
}

TEST(ShellQuote, Words) {
    struct Case {
        std::string word;
        std::string always;
        std::string when_needed;
    };
    const Case cases[] = {
        {"/userdata/a.tar.gz", "'/userdata/a.tar.gz'", "/userdata/a.tar.gz"},
        {"SN 1", "'SN 1'", "'SN 1'"},
        {"it's", "'it'\\''s'", "'it'\\''s'"},
        {"$(reboot)", "'$(reboot)'", "'$(reboot)'"},
        {"", "''", "''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ShellQuote(c.word), c.always);
        EXPECT_EQ(ShellQuote(c.word, Quoting::kWhenNeeded), c.when_needed);
    }
}

}  // namespace
