// Process entry: command line, start-up sequence and the idle loop.
// Runs on the main thread only. Returns the exit status (0 after help and
// after a start-up failure); once start-up succeeds it never returns: SIGTERM
// or SIGINT ends the process with status 0 after flushing the log.
#pragma once

int RunSystemMgmt(int argc, char** argv);
