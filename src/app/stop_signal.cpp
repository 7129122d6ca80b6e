/*
 * Carries a stop signal from whichever thread takes it to the waiting main thread. Install must
 * come before Wait, as it initialises the semaphore. The semaphore keeps its count, so a signal
 * that lands between two waits ends the next one at once.
 */
#include "app/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <semaphore.h>

namespace {
// Both written by the signal handler, read by the waiting main thread; the
// semaphore orders them.
sem_t g_stop_posted;
volatile std::sig_atomic_t g_stop_signal = 0;

void SetAction(int signo, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, nullptr);
}

void OnStopSignal(int signo) {
    // The handler may interrupt code that is about to read errno.
    const int saved_errno = errno;
    SetAction(SIGTERM, SIG_DFL);
    SetAction(SIGINT, SIG_DFL);
    if (g_stop_signal == 0) {
        g_stop_signal = signo;
    }
    sem_post(&g_stop_posted);
    errno = saved_errno;
}
}  // namespace

void StopSignal::Install() {
    sem_init(&g_stop_posted, /*pshared=*/0, 0);
    g_stop_signal = 0;
    SetAction(SIGTERM, OnStopSignal);
    SetAction(SIGINT, OnStopSignal);
}

int StopSignal::Wait(std::chrono::milliseconds timeout) {
    timespec deadline = {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto ms = timeout.count();
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries into seconds: 0.7 s plus 1500 ms gives 1 s and 1.2e9 ns, hence 2 s and 0.2e9 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so retrying after EINTR does not lengthen the wait.
    for (;;) {
        if (sem_clockwait(&g_stop_posted, CLOCK_MONOTONIC, &deadline) == 0) {
            return g_stop_signal;
        }
        if (errno != EINTR) {
            return 0;  // ETIMEDOUT
        }
    }
}
