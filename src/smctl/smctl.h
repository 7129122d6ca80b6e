// smctl: the command-line client of system_mgmt. The command logic lives
// here, apart from main, so that it runs with any streams.
#pragma once

#include <ostream>
#include <string>

// Exit statuses (documented in --help and smctl.1).
inline constexpr int kSmctlOk = 0;
inline constexpr int kSmctlFailed = 1;       // the service reported a failure
inline constexpr int kSmctlUsage = 2;        // bad command line
inline constexpr int kSmctlUnreachable = 3;  // the broker refused or is not reached
inline constexpr int kSmctlNoAnswer = 4;     // the service did not answer a request
inline constexpr int kSmctlNoOutcome = 5;    // no outcome within --timeout; the work goes on
inline constexpr int kSmctlInterrupted = 130;

// `terminal` says whether `out` is a terminal (progress bar or plain lines).
int RunSmctl(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal);

// Ends the wait of the running command (SIGINT, SIGTERM). Any thread.
// False when the command waits for a response, which cannot be cut short:
// the caller then ends the process after writing `report` (the final JSON
// object with --json, else empty) to standard output.
bool StopSmctl(std::string* report);
