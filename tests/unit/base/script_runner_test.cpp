// The board-script runner with real scripts in a temporary directory.
#include "base/script_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Writes the body and makes the file executable for its owner, without which it could not be run
// directly. Tables reuse one name, so each case replaces the script of the case before.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    WriteFile(path, body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(RunScript, PassesTheArgumentVectorAndTheEnvironmentExactly) {
    TempDir dir;
    const std::string out = dir / "out";
    // The script ends each argument with a NUL, a byte no argument can contain, so the exact
    // boundaries survive spaces, quotes and empty words. It then appends HOME, or "unset" if the
    // variable is absent.
    const std::string script = Script(dir, "args.sh",
                                      "#!/bin/sh\n"
                                      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT\"\n"
                                      "printf 'HOME=%s' \"${HOME-unset}\" >> \"$OUT\"\n"
                                      "exit 3\n");
    // Words a shell would split, expand or treat as operators if the vector were ever joined into
    // a command line. The last one is empty and must still arrive as an argument of its own.
    const std::vector<std::string> args = {"upgrade", "a b", "$(touch x)", "it's;|&", ""};
    ScriptRequest request;
    // The first element is the script itself, which "$@" leaves out, so the expected output is
    // built from args alone.
    request.argv = {script};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = {"OUT=" + out};  // nothing else: HOME must not leak in
    const ScriptResult result = RunScript(request);

    ASSERT_TRUE(result.started);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 3);
    std::string expected;
    for (const auto& a : args) {
        // Appending the character '\0' adds a real NUL byte; appending the literal "\0" would add
        // nothing.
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
    // The values differ from the names so that a leak can be searched for by value in the script's
    // whole output.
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
    // Must be taken while the variables are still set; after the unsetenv loop the check on this
    // list would pass without proving anything.
    const std::vector<std::string> inherited = InheritedEnvironment();
    // The cleanup comes before the first ASSERT, because a failed ASSERT leaves the test and would
    // hand these variables on to later tests.
    for (const auto& [name, value] : secrets) {
        unsetenv(name);
    }
    unsetenv("SM_SCRIPT_KEEP");

    ASSERT_TRUE(result.started);
    const std::string seen = ReadFile(out);
    EXPECT_NE(seen.find("SM_SCRIPT_KEEP=kept\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    // Checks both ends: no value in what the script saw, and no entry beginning with one of the
    // names in the list InheritedEnvironment returns.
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
    // An entry may be "NAME=value" or a bare name. The rows that match all begin with "AWS_", an
    // endpoint setting among them. The prefix must stand at the start, in upper case and with its
    // underscore, so "MY_AWS_KEY" and "AWS" do not match.
    const std::pair<const char*, bool> cases[] = {
        {"AWS_ACCESS_KEY_ID=x", true},     {"AWS_SESSION_TOKEN", true},
        {"AWS_ENDPOINT_URL_S3=h", true},   {"PATH=/bin", false},
        {"MY_AWS_KEY=x", false},           {"AWS=x", false},
        {"aws_secret_access_key=x", false}};
    for (const auto& [entry, credential] : cases) {
        EXPECT_EQ(IsCredentialVariable(entry), credential) << entry;
    }
}

TEST(RunScript, CapturesAtMostTheFirstLine) {
    struct Case {
        const char* what;
        // The doubled backslash leaves a literal \n in the script, which the shell's printf turns
        // into a line feed.
        const char* output;  // printf format, written by the script
        // Tells an empty first line from no output at all, since first_line is "" for both.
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
        // Characters beyond the limit are dropped: the 18 digits in the table come back as the
        // first 15.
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
    // seq writes about 1.3 million bytes. A runner that stopped reading after the first line but
    // kept the pipe open would leave the script blocked in its write, with each side waiting for
    // the other.
    chatty.argv = {Script(dir, "chatty.sh", "#!/bin/sh\necho first\nseq 1 200000\nexit 0\n")};
    chatty.first_line_limit = 15;
    const ScriptResult chatty_result = RunScript(chatty);
    EXPECT_EQ(chatty_result.first_line, "first");

    // No "#!": /bin/sh runs it, as a shell would.
    ScriptRequest plain;
    // The kernel refuses to exec a text file without "#!" (ENOEXEC), so the output and the status
    // 7 show that the fallback to a shell took place.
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
    // started says that a child was created, not that the script ran; a caller has to look at the
    // status to notice a missing script.
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 127);
    EXPECT_FALSE(result.has_output);

    // With an empty argument vector there is nothing to run, and the result says so through
    // started.
    EXPECT_FALSE(RunScript(ScriptRequest{}).started);
}

// Descriptors the service holds without O_CLOEXEC (a leaked file, one moved
// to a high number, a socket) never reach a script.
TEST(RunScript, DescriptorsAbove2AreClosed) {
    TempDir dir;
    const std::string leaked = dir / "leaked-file";
    WriteFile(leaked, "secret");
    const int file_fd = ::open(leaked.c_str(), O_RDONLY);  // inheritable on purpose
    ASSERT_GE(file_fd, 0);
    // dup2 gives the copy no close-on-exec flag, so it is inheritable too. Number 200 lies far
    // above the others, which a runner closing just a few low descriptors would miss.
    const int high_fd = ::dup2(file_fd, 200);
    ASSERT_EQ(high_fd, 200);
    int sockets[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);

    const std::string out = dir / "fds";
    ScriptRequest request;
    // Lists what the script's shell holds: fd number and target.
    request.argv = {Script(dir, "fds.sh",
                           "#!/bin/sh\n"
                           "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done "
                           "> \"$OUT.tmp\"\n"
                           "mv \"$OUT.tmp\" \"$OUT\"\n")};
    // The script calls readlink and mv by name, so an environment given explicitly has to bring
    // its own PATH.
    request.env = {"OUT=" + out, "PATH=/usr/bin:/bin"};
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "with the output piped" : "with the output inherited");
        // A limit of 0 leaves the script's output inherited instead of piped. Both setups arrange
        // descriptors differently, so the same listing is checked for each.
        request.first_line_limit = capture ? 15 : 0;
        const ScriptResult result = RunScript(request);
        ASSERT_TRUE(result.started);
        ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
        const std::string listing = ReadFile(out);
        // Descriptor 0 must be listed; otherwise an empty listing would satisfy the three absence
        // checks that follow.
        EXPECT_NE(listing.find("0 "), std::string::npos) << listing;
        EXPECT_EQ(listing.find(leaked), std::string::npos) << listing;
        EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
        // The leading line feed ties 200 to the start of a line, where the descriptor number
        // stands, so digits inside a link target cannot match.
        EXPECT_EQ(listing.find("\n200 "), std::string::npos) << listing;
    }
    ::close(file_fd);
    ::close(high_fd);
    ::close(sockets[0]);
    ::close(sockets[1]);
}

// Dead or a zombie (reparented children are reaped by whoever is init here,
// which may never happen in a container).
bool Gone(pid_t pid) {
    // The file can be read as long as the process has an entry in /proc, zombies included; no
    // first line means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The line reads "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, so the search runs from the right. In "123 (sleep) Z" the last ')' is at index
    // 10 and the state two further on, at 12.
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

pid_t ReadPid(const std::string& path) {
    // atoi gives 0 for text without a leading number, and the timeout test rejects that before it
    // uses the pid.
    return static_cast<pid_t>(std::atoi(ReadFile(path).c_str()));
}

// Past its timeout the script is killed with everything it started, whether
// it is silent, has written its line or has closed its output; before it,
// nothing is killed.
TEST(RunScript, TimeoutKillsTheWholeProcessGroup) {
    struct Case {
        const char* what;
        // exec turns the script's shell into the sleep, so the process the runner waits for is the
        // one that hangs. At 300 seconds it ends in time only if it is killed.
        const char* body;  // after the grandchild is started and recorded
        std::size_t first_line_limit;
        bool has_output;
    };
    // Each case holds the runner at a different point: waiting for a first line, past the line
    // with the pipe still open, past an early end of output while the script lives on, and with no
    // pipe to read.
    const Case cases[] = {
        {"silent, output piped", "exec sleep 300\n", 15, false},
        {"line written, then hangs", "echo V1\nexec sleep 300\n", 15, true},
        {"output closed, then hangs", "exec >&-\nexec sleep 300\n", 15, false},
        {"output inherited", "exec sleep 300\n", 0, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string grandchild = dir / "grandchild.pid";
        // The file of the case before must go, or the existence check after the run would accept a
        // stale pid.
        std::filesystem::remove(grandchild);
        ScriptRequest request;
        // The grandchild's output goes to /dev/null so that it does not hold the runner's pipe
        // open. Its pid is written to a temporary name and then moved, so the pid file is complete
        // as soon as it exists.
        request.argv = {Script(dir, "hang.sh",
                               std::string("#!/bin/sh\n"
                                           "sleep 300 >/dev/null 2>&1 &\n"
                                           "echo $! > \"$PIDFILE.tmp\"; mv \"$PIDFILE.tmp\" "
                                           "\"$PIDFILE\"\n") +
                                   c.body)};
        request.env = {"PIDFILE=" + grandchild, "PATH=/usr/bin:/bin"};
        request.first_line_limit = c.first_line_limit;
        // Short against the 300-second sleeps, yet the script has to start the grandchild and
        // record its pid within it, or the check for the pid file fails.
        request.timeout = std::chrono::milliseconds(300);
        const ScriptResult result = RunScript(request);

        ASSERT_TRUE(result.started);
        EXPECT_TRUE(result.timed_out);
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
        EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
        EXPECT_EQ(result.has_output, c.has_output);
        ASSERT_TRUE(std::filesystem::exists(grandchild));
        const pid_t pid = ReadPid(grandchild);
        ASSERT_GT(pid, 0);
        // The grandchild is not the runner's own child, so RunScript returning does not prove that
        // it has ended yet; the test polls for it.
        EXPECT_TRUE(testsupport::WaitFor([&] { return Gone(pid); })) << "grandchild " << pid;
    }

    // The other side of the rule: a script that ends well within its timeout keeps its own exit
    // status, and timed_out stays false.
    ScriptRequest quick;
    quick.argv = {Script(dir, "quick.sh", "#!/bin/sh\necho fine\nexit 4\n")};
    quick.first_line_limit = 15;
    quick.timeout = std::chrono::seconds(60);
    const ScriptResult result = RunScript(quick);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.first_line, "fine");
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 4);
}

// Without a timeout (the upgrade script) the runner waits until the script
// ends by itself, and the script stays in the caller's process group (whoever
// stops that group stops it too); with one it leads a group of its own.
TEST(RunScript, WithoutTimeoutWaitsForTheScriptInTheCallersGroup) {
    TempDir dir;
    const std::string gate = dir / "gate";
    // The script blocks on opening this FIFO until the test opens it for writing, so the test
    // decides when it ends, without sleeping or guessing at times.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string pidfile = dir / "script.pid";
    ScriptRequest request;
    request.argv = {Script(dir, "upgrade.sh",
                           "#!/bin/sh\n"
                           "echo $$ > \"$PIDFILE.tmp\"; mv \"$PIDFILE.tmp\" \"$PIDFILE\"\n"
                           "read line < \"$GATE\"\n"
                           "exit 0\n")};
    request.env = {"PIDFILE=" + pidfile, "GATE=" + gate, "PATH=/usr/bin:/bin"};
    // RunScript returns only when the script has ended, so it needs its own thread while the test
    // inspects the running script. The explicit launch policy rules out a deferred call, which
    // would not start before get().
    auto running = std::async(std::launch::async, [&] { return RunScript(request); });

    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(pidfile); }));
    const pid_t pid = ReadPid(pidfile);
    // getpgid(0) is the test's own group. A script leading a group of its own would report its own
    // pid here.
    EXPECT_EQ(::getpgid(pid), ::getpgid(0));
    // A wait of zero seconds just polls: the script is held at the gate, so the call must still be
    // running.
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    {
        std::ofstream release(gate);  // opens once the script reads
        release << "go\n";
    }
    const ScriptResult result = running.get();
    EXPECT_FALSE(result.timed_out);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

// Only what lies below the test's own folder: the checkout's folders above it
// are whatever the machine made them.
std::vector<std::string> ConcernsBelow(const TempDir& dir, const std::string& path) {
    std::vector<std::string> below;
    for (const std::string& concern : ScriptPathConcerns(path)) {
        // The trailing slash excludes the test's folder itself and anything that merely begins
        // with the same name. What remains is relative, as in "bin/s.sh is writable by everyone".
        if (concern.rfind(dir.path().string() + "/", 0) == 0) {
            below.push_back(concern.substr(dir.path().string().size() + 1));
        }
    }
    return below;
}

TEST(ScriptPathConcerns, LinksAndEntriesOthersCanWrite) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string& bin)> setup;  // on "bin", holding "s.sh"
        std::vector<std::string> concerns;
        // Such a case is skipped for other users: giving an entry to another owner or group takes
        // root, and the cases about root's own entries need root to create them.
        bool needs_root;
    };
    const Case cases[] = {
        {"root's, not writable by others", [](const std::string&) {}, {}, true},
        {"folder writable by everyone",
         [](const std::string& bin) { ::chmod(bin.c_str(), 0777); },
         {"bin is writable by everyone"},
         false},
        {"sticky folder writable by everyone",
         [](const std::string& bin) { ::chmod(bin.c_str(), 01777); },
         {},
         true},
        {"script writable by everyone",
         [](const std::string& bin) { ::chmod((bin + "/s.sh").c_str(), 0777); },
         {"bin/s.sh is writable by everyone"},
         false},
        {"script writable by another group",
         [](const std::string& bin) {
             // The owner stays root and just the group changes. The same mode 0775 under root's
             // group raises no concern in the case that follows.
             ASSERT_EQ(::chown((bin + "/s.sh").c_str(), 0, 100), 0);
             ::chmod((bin + "/s.sh").c_str(), 0775);
         },
         {"bin/s.sh is writable by gid 100"},
         true},
        {"script writable by root's group",
         [](const std::string& bin) { ::chmod((bin + "/s.sh").c_str(), 0775); },
         {},
         true},
        {"folder of another user",
         [](const std::string& bin) { ASSERT_EQ(::chown(bin.c_str(), 1000, 1000), 0); },
         {"bin is owned by uid 1000"},
         true},
        {"script is a link",
         [](const std::string& bin) {
             // The link's target is relative and resolves inside bin, so the script can still be
             // reached; the concern is the link itself, not the file behind it.
             fs::rename(bin + "/s.sh", bin + "/real.sh");
             fs::create_symlink("real.sh", bin + "/s.sh");
         },
         {"bin/s.sh is a symbolic link"},
         false},
        {"folder is a link",
         [](const std::string& bin) {
             // The script stays reachable through the linked folder, and the folder is reported
             // while the script below it is not.
             fs::rename(bin, bin + "-real");
             fs::create_directory_symlink(fs::path(bin).filename().string() + "-real", bin);
         },
         {"bin is a symbolic link"},
         false},
        {"missing script: nothing below it is looked at",
         [](const std::string& bin) {
             // The writable folder is still reported, so a missing last part does not discard what
             // was found above it.
             fs::remove(bin + "/s.sh");
             ::chmod(bin.c_str(), 0777);
         },
         {"bin is writable by everyone"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) {
            continue;
        }
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string bin = dir / "bin";
        // The explicit modes around the folder's creation take the umask out of the result: with
        // 002, for example, a new folder would be 0775 and writable by its group.
        fs::create_directory(bin);
        ::chmod(bin.c_str(), 0755);
        Script(dir, "bin/s.sh", "#!/bin/sh\n");
        // Runs last, so each case departs from the same state: folders at 0755 and the script at
        // 0700.
        c.setup(bin);
        EXPECT_EQ(ConcernsBelow(dir, bin + "/s.sh"), c.concerns);
    }
    // A relative path gives an empty list and not an error.
    EXPECT_TRUE(ScriptPathConcerns("relative/s.sh").empty());
}

TEST(ShellQuote, Words) {
    // Each word is tried in both modes: always has the quotes in any case, when_needed leaves a
    // word bare if the shell would read it unchanged.
    struct Case {
        std::string word;
        std::string always;
        std::string when_needed;
    };
    // A single-quoted string cannot contain a single quote, so it's is closed, given an escaped
    // quote and reopened: 'it' then \' then 's'. The empty word keeps its quotes in both modes,
    // since without them the argument would vanish from the command line.
    const Case cases[] = {
        {"/userdata/a.tar.gz", "'/userdata/a.tar.gz'", "/userdata/a.tar.gz"},
        {"SN 1", "'SN 1'", "'SN 1'"},
        {"it's", "'it'\\''s'", "'it'\\''s'"},
        {"$(reboot)", "'$(reboot)'", "'$(reboot)'"},
        {"", "''", "''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Without a second argument the word is quoted even if it needs no quotes.
        EXPECT_EQ(ShellQuote(c.word), c.always);
        EXPECT_EQ(ShellQuote(c.word, Quoting::kWhenNeeded), c.when_needed);
    }
}

}  // namespace
