// A Clock that moves only when the test advances it. Sleeps and timed waits
// block until Advance carries the time past their deadline (or, for a wait,
// until the waited-for condition holds). Advance returns only once every
// parked thread has looked at the new time, so right after it a test knows
// which deadlines fired: a thread still parked (Waiters()) did not wake.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace testsupport {

class FakeClock final : public Clock {
public:
    explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1700000000))) : wall_(wall) {}

    SteadyTime SteadyNow() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return steady_;
    }
    WallTime WallNow() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return wall_;
    }

    // Sleeps then move the time on by themselves and return at once: for code
    // under test that sleeps on the test's own thread.
    void SetSleepsAdvance(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_advance_ = on;
    }

    void SleepFor(std::chrono::milliseconds duration) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sleeps_advance_) {
                ++sleeps_;
                steady_ += duration;
                wall_ += duration;
                return;
            }
        }
        std::mutex mutex;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(mutex);
        {
            std::lock_guard<std::mutex> clock_lock(mutex_);
            ++sleeps_;
        }
        WaitUntil(cv, lock, SteadyNow() + duration, [] { return false; });
    }

    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& user,
                   SteadyTime deadline, const std::function<bool()>& done) override {
        Parked parked{&cv, user.mutex(), 0, false};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            parked_.push_back(&parked);
        }
        changed_.notify_all();
        // Advance takes the user's mutex before notifying, so the time check
        // and the wait are atomic with respect to it: no wake-up is lost.
        while (true) {
            const bool finished = done();
            bool leaving = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                parked.seen = generation_;
                parked.leaving = finished || steady_ >= deadline;
                leaving = parked.leaving;
            }
            changed_.notify_all();
            if (leaving) {
                break;
            }
            cv.wait(user);
        }
        // Leave the list only while no Advance is notifying from it; that
        // needs the user's mutex, so let it go meanwhile.
        user.unlock();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !notifying_; });
            parked_.erase(std::find(parked_.begin(), parked_.end(), &parked));
        }
        changed_.notify_all();
        user.lock();
        return done();
    }

    // Moves steady and wall time forward, wakes every sleeper and waiter and
    // returns once each has either left or seen the new time.
    void Advance(std::chrono::milliseconds duration) {
        std::vector<Parked*> parked;
        std::uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !notifying_; });
            steady_ += duration;
            wall_ += duration;
            generation = ++generation_;
            notifying_ = true;
            parked = parked_;
        }
        for (Parked* p : parked) {
            { std::lock_guard<std::mutex> user(*p->mutex); }
            p->cv->notify_all();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        notifying_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] {
            return std::all_of(parked_.begin(), parked_.end(),
                               [&](const Parked* p) { return p->seen >= generation; });
        });
    }

    // Threads currently sleeping on or waiting through this clock (not
    // counting those whose wait has just ended).
    int Waiters() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ParkedLocked();
    }
    // Blocks until `count` threads are parked on the clock (bounded by real
    // time so a broken test fails instead of hanging); false on the bound.
    bool AwaitWaiters(int count, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return ParkedLocked() >= count &&
                   std::all_of(parked_.begin(), parked_.end(),
                               [&](const Parked* p) { return p->seen >= generation_; });
        });
    }
    // SleepFor calls so far.
    int Sleeps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }

private:
    struct Parked {
        std::condition_variable* cv;
        std::mutex* mutex;
        std::uint64_t seen;  // guarded by FakeClock::mutex_
        bool leaving;        // guarded by FakeClock::mutex_
    };

    int ParkedLocked() const {
        return static_cast<int>(std::count_if(parked_.begin(), parked_.end(),
                                              [](const Parked* p) { return !p->leaving; }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SteadyTime steady_{};           // guarded by mutex_
    WallTime wall_;                 // guarded by mutex_
    std::uint64_t generation_ = 0;  // guarded by mutex_; counts Advance calls
    std::vector<Parked*> parked_;   // guarded by mutex_
    bool notifying_ = false;        // guarded by mutex_
    int sleeps_ = 0;                // guarded by mutex_
    bool sleeps_advance_ = false;   // guarded by mutex_
};

}  // namespace testsupport
