// Runs the board's scripts (hardware version, collection, upgrade): an exact
// argument vector handed to exec (no shell in between, so no argument is ever
// re-parsed), an environment given by the caller or else this process's
// environment without credential variables, optionally the first line of the
// script's standard output, and the exit status. The log lines show commands
// as a shell would spell them (ShellQuote).
// The child gets none of the service's descriptors above 2 (log, sockets,
// files being uploaded). With a timeout it leads a process group of its own,
// and past the timeout the whole group is killed; without one (the upgrade
// script, which writes flash) it stays in the caller's group and the runner
// waits however long it takes.
// Threads: any; each call forks its own child and waits for it. The process
// environment is only read (nothing in the service writes it once threads run).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

// The descriptor number at which a script finds ScriptRequest::pass_fd.
inline constexpr int kPassedFd = 3;

struct ScriptRequest {
    std::vector<std::string> argv;  // argv[0] is the script's path
    // "NAME=value" entries, the child's whole environment. Unset: this
    // process's environment without credential variables (InheritedEnvironment).
    std::optional<std::vector<std::string>> env;
    // When non-zero, the child's standard output is piped and at most this
    // many bytes of its first line are kept (the line feed ends the line and
    // is dropped); the rest of the output is discarded.
    std::size_t first_line_limit = 0;
    // A descriptor the child gets as kPassedFd, the one it keeps above 2 (a
    // lock the script must hold while it runs); -1: none.
    int pass_fd = -1;
    // Unset: no limit. Set: the script leads a process group of its own;
    // past the timeout (counted from the start on `clock`'s steady time) the
    // group gets SIGKILL and the result says timed_out.
    std::optional<std::chrono::milliseconds> timeout;
    // Times the timeout only: the runner looks at the child every few
    // milliseconds of real time whatever the clock says.
    Clock* clock = &SystemClock();
};

struct ScriptResult {
    bool started = false;     // false: no child could be started
    int status = -1;          // the wait status (see <sys/wait.h>) when started
    bool has_output = false;  // first_line_limit set and the child wrote at least one byte
    std::string first_line;   // without its line feed
    // The timeout passed and the process group was killed; `status` is then
    // the killed child's wait status, or -1 if it could not be reaped.
    bool timed_out = false;
};

// Runs the request and waits for the child. A script without a "#!" line is
// run by /bin/sh, as a shell would do.
ScriptResult RunScript(const ScriptRequest& request);

// This process's environment without credential variables: a board script
// never sees a secret, not even one the service itself was started with.
std::vector<std::string> InheritedEnvironment();

// True for "NAME=value" entries (or bare names) that hold credentials:
// every AWS_* variable.
bool IsCredentialVariable(const std::string& entry);

// What makes `path` (an absolute path to a board script) replaceable by
// someone other than root: the script or a directory on its way that is a
// symbolic link, owned by another user, or writable by another user or group
// (a sticky directory keeps root's entries root's). One text per entry, e.g.
// "/home/tevo is owned by uid 1000"; empty when nothing is found. Checking
// stops at the first missing entry (running the script then fails anyway).
std::vector<std::string> ScriptPathConcerns(const std::string& path);

enum class Quoting {
    kAlways,     // always single-quoted
    kWhenNeeded  // bare when the word holds only characters no shell interprets
};
// `word` as one shell word; inside quotes each ' is written '\''.
std::string ShellQuote(const std::string& word, Quoting quoting = Quoting::kAlways);
