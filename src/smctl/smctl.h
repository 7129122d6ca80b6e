// smctl: the command-line client of system_mgmt. The command logic lives
// here, apart from main, so that it runs with any streams.
//
// Exit statuses: 0 success, 1 the service reported a failure, 2 usage error,
// 3 broker unreachable or no answer in time, 130 interrupted while waiting.
#pragma once

#include <ostream>

inline constexpr int kSmctlOk = 0;
inline constexpr int kSmctlFailed = 1;
inline constexpr int kSmctlUsage = 2;
inline constexpr int kSmctlUnreachable = 3;
inline constexpr int kSmctlInterrupted = 130;

// `terminal` says whether `out` is a terminal (progress bar or plain lines).
int RunSmctl(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal);

// Ends the wait of the running command (SIGINT, SIGTERM). Any thread.
// False when the command waits for a response, which cannot be cut short:
// the caller then ends the process.
bool StopSmctl();
