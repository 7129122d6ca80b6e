// A thread of its own that runs one body again and again, pausing between
// runs on a Clock: the date recorder, the upgrade check task and the link's
// re-subscribe retry. The body returns how long to pause after it (nothing:
// until Schedule asks for a run); an exception leaving it is logged through
// the task's FenceSite and followed by the failure pause. Stop ends a pause at
// once and joins the thread.
//
// Threads: Start and Stop on the owner's thread (start-up, destructor);
// Schedule and Cancel from any thread; the body only on the task's thread.
// Lock: mutex_ guards due_, started_ and stop_; it is never held while
// the body runs, so the body may call Schedule and the caller of Schedule may
// hold a lock the body takes (that lock before mutex_).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "log/fence.h"

class PeriodicTask {
public:
    using Pause = std::optional<std::chrono::milliseconds>;  // nothing: until Schedule
    using Body = std::function<Pause()>;

    PeriodicTask(FenceSite fence, Pause after_failure, Clock& clock = SystemClock());
    ~PeriodicTask();  // Stop()

    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // Starts the thread, with the first run after `first` (zero: at once).
    // False when started or stopped before. Throws std::system_error, as std::thread
    // does, when no thread can be started.
    bool Start(Body body, Pause first = std::chrono::milliseconds(0));
    // The next run `delay` from now, in place of any run already due; a
    // Schedule during a run stands over the pause the run returns. False once
    // stopped (or before Start).
    bool Schedule(std::chrono::milliseconds delay);
    // No run until the next Schedule.
    void Cancel();
    // Ends the pause at once and joins; true when this call stopped a running
    // thread. Never from the body.
    bool Stop();
    // True once Start has started the thread (also after Stop).
    bool Started();

private:
    void Loop();

    const FenceSite fence_;
    const Pause after_failure_;
    Clock& clock_;

    Body body_;  // set by Start before the thread exists; then the thread's alone
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Clock::SteadyTime> due_;  // guarded by mutex_; the next run
    bool started_ = false;                  // guarded by mutex_
    bool stop_ = false;                     // guarded by mutex_
    std::thread thread_;                    // Start and Stop only (the owner's thread)
};
