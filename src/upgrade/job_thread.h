// One long-lived thread that runs one job at a time. A job offered while
// another runs is refused, so the thread count stays fixed however many
// requests arrive.
// Threads: TryStart and Busy from any thread; jobs run on the owned thread.
// Lock: mutex_ guards job_, busy_ and stop_.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class JobThread {
public:
    // `tag` names the thread in the err line of a job that throws.
    explicit JobThread(const char* tag);
    // Waits for the running job (if any) to end, then for the thread.
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Runs `job`, then `then` once the thread is free again (so `then` may
    // hand the next job over at once). False when a job is running or the
    // thread could not be started.
    bool TryStart(std::function<void()> job, std::function<void()> then = nullptr);
    bool Busy() const;

private:
    void Loop();
    void Run(const std::function<void()>& body) const;

    const char* const tag_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> job_;   // guarded by mutex_
    std::function<void()> then_;  // guarded by mutex_
    bool busy_ = false;           // guarded by mutex_; set from TryStart until the job returns
    bool stop_ = false;           // guarded by mutex_
    std::thread thread_;          // started lazily by TryStart; joined by the destructor
};
