// The one seam through which the service reads time and waits: steady and
// wall time, local time, sleeps and timed waits on a condition variable.
// Production code takes a Clock& (SystemClock() by default); tests hand in a
// clock they advance themselves, so minute-long periods run at once.
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual SteadyTime SteadyNow() const = 0;
    virtual WallTime WallNow() const = 0;
    // Resumes after a signal with the remaining time.
    virtual void SleepFor(std::chrono::milliseconds duration) = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until `done`
    // holds or the steady time reaches `deadline`; returns done().
    virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           SteadyTime deadline, const std::function<bool()>& done) = 0;

    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds duration, const std::function<bool()>& done) {
        return WaitUntil(cv, lock, SteadyNow() + duration, done);
    }
    // Wall time in whole seconds since the epoch.
    std::int64_t WallSeconds() const;
    // The wall time as local time (the process's TZ), formatted by strftime.
    std::string FormatLocalTime(const char* format) const;
};

// The process's clock: std::chrono's steady and system clocks.
Clock& SystemClock();
