/*
 * Runs a body on its own thread, with due_ as the single word on when the next run comes.
 * Schedule, Cancel and Stop change the shared state under mutex_ and then wake Loop, which looks
 * at it afresh.
 */
#include "base/periodic_task.h"

#include <utility>

PeriodicTask::PeriodicTask(FenceSite fence, Pause after_failure, Clock& clock)
    : fence_(fence), after_failure_(after_failure), clock_(clock) {}

PeriodicTask::~PeriodicTask() {
    Stop();
}

bool PeriodicTask::Start(Body body, Pause first) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stop_) {
        return false;
    }
    body_ = std::move(body);
    if (first) {
        due_ = clock_.SteadyNow() + *first;
    }
    // Loop blocks on mutex_ until Start returns, so it runs with started_ already set.
    thread_ = std::thread(&PeriodicTask::Loop, this);  // may throw: then not started
    started_ = true;
    return true;
}

bool PeriodicTask::Schedule(std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || stop_) {
            return false;
        }
        due_ = clock_.SteadyNow() + delay;
    }
    wake_.notify_all();
    return true;
}

void PeriodicTask::Cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due_.reset();
    }
    wake_.notify_all();
}

bool PeriodicTask::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A Stop before Start still sets stop_, which bars a later Start; a second Stop does not
        // join again.
        if (stop_ || !started_) {
            stop_ = true;
            return false;
        }
        stop_ = true;
    }
    wake_.notify_all();
    // Joined with mutex_ released, because Loop needs it to see stop_ and leave.
    thread_.join();
    return true;
}

bool PeriodicTask::Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

void PeriodicTask::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!due_) {
            // Nothing due: no deadline to wait through the clock for.
            wake_.wait(lock, [this] { return stop_ || due_.has_value(); });
            continue;
        }
        // A run already due (the first one, a zero pause) waits for nothing.
        const Clock::SteadyTime due = *due_;
        if (due > clock_.SteadyNow() &&
            clock_.WaitUntil(wake_, lock, due, [&] { return stop_ || due_ != due; })) {
            continue;  // stopped, cancelled or rescheduled: look again
        }
        // Emptied before the run, so a value found afterwards came from a Schedule during it and
        // wins over the returned pause.
        due_.reset();
        lock.unlock();
        // Stays in force if the body throws before returning its own pause.
        Pause next = after_failure_;
        Fenced(fence_, [&] { next = body_(); });
        lock.lock();
        if (!due_ && next) {
            due_ = clock_.SteadyNow() + *next;
        }
    }
}
