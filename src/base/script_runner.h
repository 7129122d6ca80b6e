// Runs the board's scripts (hardware version, collection, upgrade): an exact
// argument vector handed to exec (no shell in between, so no argument is ever
// re-parsed), an environment given by the caller or else this process's
// environment without credential variables, optionally the first line of the
// script's standard output, and the exit status. The log lines show commands
// as a shell would spell them (ShellQuote).
// Threads: any; each call forks its own child and waits for it. The process
// environment is only read (nothing in the service writes it once threads run).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
    // A descriptor the child gets as kPassedFd (a lock the script must hold
    // while it runs); -1: none.
    int pass_fd = -1;
};

struct ScriptResult {
    bool started = false;     // false: no child could be started
    int status = -1;          // the wait status (see <sys/wait.h>) when started
    bool has_output = false;  // first_line_limit set and the child wrote at least one byte
    std::string first_line;   // without its line feed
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

enum class Quoting {
    kAlways,     // always single-quoted
    kWhenNeeded  // bare when the word holds only characters no shell interprets
};
// `word` as one shell word; inside quotes each ' is written '\''.
std::string ShellQuote(const std::string& word, Quoting quoting = Quoting::kAlways);
