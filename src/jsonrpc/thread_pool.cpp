#include "jsonrpc/thread_pool.h"

#include <exception>

#include "log/fence.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[JRPC]";
}  // namespace

ThreadPool::ThreadPool(unsigned long threads) {
    workers_.reserve(threads);
    try {
        for (unsigned long i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { WorkerLoop(); });
        }
    } catch (...) {
        // A half-built pool must not leave joinable threads behind.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void ThreadPool::Enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            throw std::runtime_error("enqueue on stopped ThreadPool");
        }
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
}

bool ThreadPool::Probe(Clock::SteadyTime deadline, Clock& clock) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) {
        return false;
    }
    const unsigned long target = probe_runs_ + 1;
    if (!probe_queued_) {
        probe_queued_ = true;
        tasks_.emplace_back([this] {
            std::lock_guard<std::mutex> task_lock(mutex_);
            probe_queued_ = false;
            ++probe_runs_;
            probe_done_.notify_all();
        });
        cv_.notify_one();
    }
    return clock.WaitUntil(probe_done_, lock, deadline, [&] { return probe_runs_ >= target; });
}

void ThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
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
