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
