// What the service tells its service manager over systemd's notify
// protocol: READY=1 once it serves, WATCHDOG=1 only while its liveness probe
// passes, and STATUS= one short line of what it does. The only file that
// talks to libsystemd.
//
// Without NOTIFY_SOCKET (the sandbox, the demo, a board without systemd) it
// logs one debug line, sends nothing and starts no thread. With it, one
// PeriodicTask probes every quarter of the watchdog period (every 10 s
// without a watchdog, for the status line alone) and sends the status line
// when it changes, at most once a second.
// Threads: the constructor, Start, Ready and the destructor on the main
// thread; the probe and the pings on the task's thread; the status listener
// on whichever thread changed ServiceStatus (it only schedules a run).
// Lock: mutex_ guards the fields marked so; the task's own fields are its
// thread's alone. Never held while the probe runs or a message is sent.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/liveness.h"
#include "base/clock.h"
#include "base/periodic_task.h"

class ServiceManager {
public:
    // Probes until `deadline` at most.
    using Probe = std::function<Liveness(Clock::SteadyTime deadline)>;

    // Reads NOTIFY_SOCKET and the watchdog period (WATCHDOG_USEC).
    explicit ServiceManager(Clock& clock = SystemClock());
    // Stops the task (the service never does: its objects live until exit).
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    bool Enabled() const { return enabled_; }
    // Starts the task; false when not enabled or no thread could be started.
    bool Start(Probe probe);
    // READY=1 (once); `state` heads the status line until the probe says
    // otherwise.
    void Ready(const std::string& state);

private:
    PeriodicTask::Pause Run();
    // One sd_notify datagram; false when it was not sent.
    bool Send(const std::string& message);

    Clock& clock_;
    bool enabled_ = false;                               // set by the constructor
    std::optional<std::chrono::microseconds> watchdog_;  // set by the constructor
    std::chrono::milliseconds probe_every_{10000};       // set by the constructor
    Probe probe_;                                        // set by Start before the task runs

    std::mutex mutex_;
    bool ready_ = false;  // guarded by mutex_
    std::string head_;    // guarded by mutex_: "starting", then the probe's state

    // The task's thread alone.
    std::optional<Clock::SteadyTime> next_probe_;
    bool alive_ = true;
    std::string sent_line_;
    std::optional<Clock::SteadyTime> sent_at_;

    PeriodicTask task_;
};
