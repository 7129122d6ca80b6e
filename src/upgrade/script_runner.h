// Runs a board script as a child process with an exact argument vector (no
// shell in between, so no argument is ever re-parsed), and quotes arguments
// for display in log lines.
// Threads: any; each call forks its own child and waits for it.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] with the arguments argv[1..] and waits for it to end. Returns
// the child's wait status, or -1 when it could not be started. A script
// without a "#!" line is run by /bin/sh, as the shell would do.
int RunScript(const std::vector<std::string>& argv);

// `arg` as one shell word: single-quoted, each embedded ' written as '\''.
std::string ShellQuote(const std::string& arg);
