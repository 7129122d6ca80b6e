// The board-script runner with real scripts in a temporary directory.
#include "base/script_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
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

// A credential in the service's own environment never reaches a script that
// runs with the default environment; everything else does.
TEST(RunScript, DefaultEnvironmentIsInheritedWithoutCredentials) {
    TempDir dir;
    const std::string out = dir / "env";
    const char* const secrets[][2] = {{"AWS_ACCESS_KEY_ID", "AKID-LEAK"},
                                      {"AWS_SECRET_ACCESS_KEY", "SECRET-LEAK"},
                                      {"AWS_SESSION_TOKEN", "TOKEN-LEAK"},
                                      {"AWS_DEFAULT_REGION", "REGION-LEAK"}};
    for (const auto& [name, value] : secrets) {
        setenv(name, value, 1);
    }
    setenv("SM_SCRIPT_KEEP", "kept", 1);
    ScriptRequest request;
    request.argv = {Script(dir, "env.sh", "#!/bin/sh\nenv > '" + out + "'\n")};
    const ScriptResult result = RunScript(request);
    const std::vector<std::string> inherited = InheritedEnvironment();
    for (const auto& [name, value] : secrets) {
        unsetenv(name);
    }
    unsetenv("SM_SCRIPT_KEEP");

    ASSERT_TRUE(result.started);
    const std::string seen = ReadFile(out);
    EXPECT_NE(seen.find("SM_SCRIPT_KEEP=kept\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    for (const auto& [name, value] : secrets) {
        EXPECT_EQ(seen.find(value), std::string::npos) << name << " reached the script";
        for (const std::string& entry : inherited) {
            EXPECT_NE(entry.rfind(std::string(name) + "=", 0), 0u) << entry;
        }
    }
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), "SM_SCRIPT_KEEP=kept"),
              inherited.end());
}

TEST(IsCredentialVariable, Names) {
    const std::pair<const char*, bool> cases[] = {
        {"AWS_ACCESS_KEY_ID=x", true}, {"AWS_SESSION_TOKEN", true}, {"AWS_ENDPOINT_URL_S3=h", true},
        {"PATH=/bin", false},          {"MY_AWS_KEY=x", false},     {"AWS=x", false},
        {"aws_secret_access_key=x", false}};
    for (const auto& [entry, credential] : cases) {
        EXPECT_EQ(IsCredentialVariable(entry), credential) << entry;
    }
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
