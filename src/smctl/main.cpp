#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "smctl/smctl.h"

int main(int argc, char** argv) {
    // SIGINT and SIGTERM end a wait through one thread that takes them,
    // blocked in every other thread (the MQTT library's included).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread([stop_signals] {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) == 0) {
            std::string report;
            bool stopped = false;
            try {
                stopped = StopSmctl(&report);
            } catch (...) {  // out of memory copying the report: end without it
                report.clear();
            }
            if (!stopped) {
                static const char kMessage[] = "smctl: interrupted while waiting for an answer\n";
                (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
                if (!report.empty()) {
                    report += '\n';
                    (void)!::write(STDOUT_FILENO, report.data(), report.size());
                }
                ::_exit(kSmctlInterrupted);
            }
        }
    }).detach();

    int status = kSmctlFailed;
    try {
        status = RunSmctl(argc, argv, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
    } catch (const std::exception& e) {  // out of memory, a stream that throws
        std::cerr << "smctl: " << e.what() << "\n";
    }
    std::cout.flush();
    std::cerr.flush();
    return status;
}
