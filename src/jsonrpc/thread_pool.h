// Fixed-size pool of worker threads running posted tasks in FIFO order.
//
// Owns its worker threads and the queued tasks. Each JsonRPC endpoint owns one
// pool of two workers and posts its request and notification handlers to it.
// Threads: Post runs on any thread (the link's delivery thread in the
// service, or a task of this pool); tasks run on the workers; the destructor
// runs on the owner's thread, drains the queue and joins the workers.
// Locks: mutex_ guards tasks_, stop_, the idle count and the probe's fields;
// tasks run without it held, so a task may post to its own pool.
// Wake-ups: an idle worker sleeps on a semaphore, posted only when a task
// arrives for a worker nobody has woken yet. A condition variable would do
// the same with one more system call per wake-up (the woken thread takes
// the mutex back marked contended), on every request of the service.
#pragma once

#include <semaphore.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"

class ThreadPool {
public:
    explicit ThreadPool(unsigned long threads);
    // Sets the stop flag, lets the workers finish every queued task, joins them.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) on copies of f and args. The future carries the
    // result or the exception the task threw. Throws std::runtime_error
    // "enqueue on stopped ThreadPool" once the pool is stopping.
    template <typename F, typename... Args>
    auto Post(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>;

    // Post without a future, for the receive path: a task whose result
    // nobody reads costs no shared state. What it throws is logged by the
    // worker's fence. Throws std::runtime_error on a stopped pool, as Post.
    void Enqueue(std::function<void()> task);

    // Liveness: true when a no-op queued behind the waiting tasks has run by
    // `deadline` on `clock`. At most one probe task is queued at a time: a
    // call while an earlier one still waits in the queue waits for that one,
    // so a wedged pool does not collect them. Any thread but the workers.
    bool Probe(Clock::SteadyTime deadline, Clock& clock);

private:
    void WorkerLoop();
    // Sets the stop flag, wakes every sleeping worker and joins them all.
    void Stop();
    // Under mutex_: whether a sleeping worker is to be woken (ready_ posted)
    // for one more task.
    bool ClaimWakeLocked();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    std::mutex mutex_;
    sem_t ready_;               // one post per claimed wake-up
    unsigned long idle_ = 0;    // guarded by mutex_: workers asleep or about to be
    unsigned long waking_ = 0;  // guarded by mutex_: of those, already posted for
    bool stop_ = false;         // guarded by mutex_; set once, by Stop
    std::condition_variable probe_done_;
    bool probe_queued_ = false;     // guarded by mutex_
    unsigned long probe_runs_ = 0;  // guarded by mutex_
};

template <typename F, typename... Args>
auto ThreadPool::Post(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    // The task owns copies of the callable and its arguments, so it does not
    // depend on the caller's objects once Post returns.
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [fn = std::decay_t<F>(std::forward<F>(f)),
         bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
            return std::apply(fn, bound);
        });
    std::future<Result> result = task->get_future();
    Enqueue([task]() { (*task)(); });
    return result;
}
