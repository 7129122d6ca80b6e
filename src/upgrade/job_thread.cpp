/*
 * Hands a job and its follow-up from a caller to one worker thread through two slots under a
 * mutex. TryStart fills the slots and wakes Loop, which empties them, runs both with the mutex
 * released and waits again. The destructor sets a stop flag, wakes the loop and joins it.
 */
#include "upgrade/job_thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include "log/fence.h"
#include "log/log.h"
#include "upgrade/log_tag.h"

JobThread::JobThread(const char* tag) : tag_(tag) {}

JobThread::~JobThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool JobThread::TryStart(std::function<void()> job, std::function<void()> then) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || stop_) {
        return false;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error& e) {
            LOG_ERROR("{} [{}] {}: cannot start a thread: {}", tag_, e.what());
            return false;
        }
    }
    job_ = std::move(job);
    then_ = std::move(then);
    busy_ = true;
    cv_.notify_all();
    return true;
}

bool JobThread::Busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

void JobThread::Run(const std::function<void()>& body) const {
    if (body) {
        Fenced({kLogTag, tag_, " job failed:"}, body);
    }
}

void JobThread::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] { return stop_ || job_; });
        // Waking without a job means stop_ is set; a job accepted before that still runs first.
        if (!job_) {
            return;
        }
        std::function<void()> job = std::move(job_);
        std::function<void()> then = std::move(then_);
        // A moved-from std::function has an unspecified value, so without this reset the wait
        // could see the old job again.
        job_ = nullptr;
        then_ = nullptr;
        lock.unlock();
        Run(job);
        job = nullptr;  // its captures go before the thread is offered again
        lock.lock();
        // Cleared before the follow-up runs, or a TryStart made from it would be refused.
        busy_ = false;
        lock.unlock();
        Run(then);
        lock.lock();
    }
}
