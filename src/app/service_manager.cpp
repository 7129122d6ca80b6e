/*
 * Turns liveness probes and the ServiceStatus line into sd_notify messages, mostly from one
 * periodic task. Run is that task's body: it probes when due, joins the ping and the status into
 * one message, and returns the pause until its next run. Status changes only schedule a run at
 * once; Ready also sends READY=1 itself, on its caller's thread. The status line is the head, held
 * under the mutex, followed by what ServiceStatus reports.
 */
#include "app/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/service_status.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[SDMG]";
constexpr std::chrono::milliseconds kStatusSpacing{1000};
constexpr std::chrono::milliseconds kRetryAfterFailure{1000};
}  // namespace

ServiceManager::ServiceManager(Clock& clock)
    : clock_(clock), task_({kLogTag, "service manager:"}, kRetryAfterFailure, clock) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) {
        LOG_DEBUG("{} [{}] no service manager to notify");
        return;
    }
    enabled_ = true;
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog_ = std::chrono::microseconds(usec);
        // Each probe waits a quarter period at most and the next follows a
        // quarter later: one slow probe costs one ping, a wedge that lasts the
        // period costs them all.
        probe_every_ = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_ / 4);
        // The cast truncates: a period under 4000 us would give 0 ms, and Run would ask for no
        // pause between probes.
        if (probe_every_.count() < 1) {
            probe_every_ = std::chrono::milliseconds(1);
        }
    }
    head_ = "starting";
    LOG_DEBUG("{} [{}] notifying the service manager; watchdog every {} us",
              watchdog_ ? watchdog_->count() : 0);
}

ServiceManager::~ServiceManager() {
    // Removed before the task stops, since the listener captures this object and schedules on the
    // task.
    if (enabled_) {
        ServiceStatus::Instance().OnChange(nullptr);
    }
    task_.Stop();
}

bool ServiceManager::Start(Probe probe) {
    if (!enabled_) {
        return false;
    }
    probe_ = std::move(probe);
    try {
        if (!task_.Start([this] { return Run(); })) {
            return false;
        }
    } catch (const std::system_error& e) {
        LOG_ERROR("{} [{}] no service manager thread: {}", e.what());
        return false;
    }
    // Registered only once the task has started, so a failed Start leaves no listener behind.
    ServiceStatus::Instance().OnChange([this] { task_.Schedule(std::chrono::milliseconds(0)); });
    return true;
}

void ServiceManager::Ready(const std::string& state) {
    if (!enabled_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_) {
            return;
        }
        ready_ = true;
        head_ = state;
    }
    if (Send("READY=1")) {
        LOG_INFO("{} [{}] told the service manager: ready, {}", state);
    }
    task_.Schedule(std::chrono::milliseconds(0));
}

PeriodicTask::Pause ServiceManager::Run() {
    Clock::SteadyTime now = clock_.SteadyNow();
    bool ping = false;
    if (!next_probe_ || now >= *next_probe_) {
        const Liveness liveness = probe_(now + probe_every_);
        // Read again because the probe may have waited; the next probe is counted from the end of
        // this one.
        now = clock_.SteadyNow();
        next_probe_ = now + probe_every_;
        if (liveness.alive != alive_) {
            if (liveness.alive) {
                LOG_INFO("{} [{}] liveness probe passes again: {}", liveness.state);
            } else {
                LOG_WARN("{} [{}] liveness probe fails, no watchdog ping: {}", liveness.state);
            }
            alive_ = liveness.alive;
        }
        ping = liveness.alive && watchdog_.has_value();
        std::lock_guard<std::mutex> lock(mutex_);
        // A failing probe shows even before Ready; a passing one leaves "starting" until then.
        head_ = ready_ || !liveness.alive ? liveness.state : "starting";
    }

    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line = head_;
    }
    const std::string parts = ServiceStatus::Instance().Line();
    if (!parts.empty()) {
        line += "; " + parts;
    }
    const bool status_due = line != sent_line_;
    // For example, a line changed 300 ms after the last one was sent waits: the pause below
    // becomes 700 ms, or less if a probe is due sooner.
    const bool status_now = status_due && (!sent_at_ || now - *sent_at_ >= kStatusSpacing);

    std::string message;
    if (ping) {
        message = "WATCHDOG=1";
    }
    if (status_now) {
        // The protocol separates assignments by newlines, so ping and status share one datagram.
        message += (message.empty() ? "STATUS=" : "\nSTATUS=") + line;
    }
    // Recorded only after a successful send, so a line that failed to go out is still due on the
    // next run.
    if (!message.empty() && Send(message) && status_now) {
        sent_line_ = line;
        sent_at_ = now;
    }

    Clock::SteadyTime next = *next_probe_;
    if (status_due && !status_now) {
        // Set here: a due line is held back only when an earlier one was sent.
        const Clock::SteadyTime allowed = *sent_at_ + kStatusSpacing;
        next = allowed < next ? allowed : next;
    }
    // Rounded up: waking a little early would only find nothing due.
    return next > now ? std::chrono::ceil<std::chrono::milliseconds>(next - now)
                      : std::chrono::milliseconds(0);
}

bool ServiceManager::Send(const std::string& message) {
    // The first argument 0 keeps NOTIFY_SOCKET in the environment for later calls; a result of 0
    // means it is not set, a negative one is an error.
    const int rc = sd_notify(0, message.c_str());
    if (rc <= 0) {
        LOG_DEBUG("{} [{}] sd_notify failed: {}", rc);
        return false;
    }
    return true;
}
