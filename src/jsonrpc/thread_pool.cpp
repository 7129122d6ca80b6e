/*
 * Runs queued tasks on a fixed set of threads that sleep on a semaphore. Enqueue and Probe add a
 * task and claim a sleeper under mutex_, then post ready_ once for that claim; the woken worker
 * takes both counts back. This keeps waking_ at or below idle_ and the posts equal to the claims.
 */
#include "jsonrpc/thread_pool.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include "jsonrpc/log_tag.h"
#include "log/fence.h"
#include "log/log.h"

ThreadPool::ThreadPool(unsigned long threads) {
    if (sem_init(&ready_, 0, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "ThreadPool semaphore");
    }
    workers_.reserve(threads);
    try {
        for (unsigned long i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { WorkerLoop(); });
        }
    } catch (...) {
        // A half-built pool must not leave joinable threads behind.
        Stop();
        // The destructor does not run for an object whose constructor throws, so the semaphore is
        // destroyed here.
        sem_destroy(&ready_);
        throw;
    }
}

ThreadPool::~ThreadPool() {
    Stop();
    sem_destroy(&ready_);
}

void ThreadPool::Stop() {
    unsigned long sleepers = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Workers already posted for are left out: with idle_ 2 and waking_ 1, one more post wakes
        // both.
        sleepers = idle_ - waking_;
        waking_ = idle_;
    }
    for (unsigned long i = 0; i < sleepers; ++i) {
        sem_post(&ready_);
    }
    for (auto& worker : workers_) {
        worker.join();
    }
}

// With one sleeper, the first of two quick tasks claims it and the second gets false. The second
// is not lost, because a worker looks at tasks_ again before it sleeps.
bool ThreadPool::ClaimWakeLocked() {
    if (idle_ > waking_) {
        ++waking_;
        return true;
    }
    return false;
}

void ThreadPool::Enqueue(std::function<void()> task) {
    bool claimed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            throw std::runtime_error("enqueue on stopped ThreadPool");
        }
        tasks_.push_back(std::move(task));
        claimed = ClaimWakeLocked();
    }
    if (claimed) {
        sem_post(&ready_);
    }
}

bool ThreadPool::Probe(Clock::SteadyTime deadline, Clock& clock) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) {
        return false;
    }
    // Fixed before the lock is released below, so a probe that finishes in that gap still counts.
    // With probe_runs_ at 4, this caller and any that join the queued probe wait for 5.
    const unsigned long target = probe_runs_ + 1;
    if (!probe_queued_) {
        probe_queued_ = true;
        tasks_.emplace_back([this] {
            std::lock_guard<std::mutex> task_lock(mutex_);
            probe_queued_ = false;
            ++probe_runs_;
            probe_done_.notify_all();
        });
        const bool claimed = ClaimWakeLocked();
        if (claimed) {
            lock.unlock();
            sem_post(&ready_);
            lock.lock();
        }
    }
    return clock.WaitUntil(probe_done_, lock, deadline, [&] { return probe_runs_ >= target; });
}

void ThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A woken worker checks again, since a busy one may have taken the task first; it then
            // goes back to sleep.
            while (!stop_ && tasks_.empty()) {
                ++idle_;
                lock.unlock();
                while (sem_wait(&ready_) != 0) {
                    // EINTR only: a signal handler ran on this thread
                }
                lock.lock();
                --idle_;
                --waking_;
            }
            // Stopping alone is not enough to leave: the queue must be empty too, which is what
            // drains it on shutdown.
            if (stop_ && tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The packaged task stores the handler's exception in its future;
        // the fence keeps anything else (a task run twice) from ending the
        // worker.
        Fenced({kLogTag, "worker exception:"}, task);
    }
}
