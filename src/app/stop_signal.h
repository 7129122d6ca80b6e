// Orderly stop on SIGTERM and SIGINT (the service manager stops and restarts
// the service with SIGTERM).
//
// Install sets handlers that only note the signal and post a semaphore, both
// async-signal-safe; the first stop signal also restores the default actions,
// so a second one ends the process at once. Any thread may take the signal;
// only the main thread waits. Handlers rather than a blocked signal mask,
// because a mask is inherited by the board scripts the service runs.
#pragma once

#include <chrono>

class StopSignal {
public:
    // Main thread, before any other thread of the service exists.
    static void Install();

    // Waits up to `timeout` for a stop signal (other signals do not end the
    // wait early). Returns the signal's number, or 0 when the time passed.
    static int Wait(std::chrono::milliseconds timeout);
};
