// When the link subscribes its recorded topics again after a failed
// subscription: 1 s after the first failure, doubling up to 30 s, and back to
// 1 s once a whole pass has been acknowledged without a failure. Failures
// reported while a pass is already scheduled share that pass, so a broker that
// keeps refusing sees one pass per delay, not one per refusal.
//
// Pure bookkeeping (no clock, no lock): ExLinkMQTT keeps one under its
// retry_mutex_ and turns a returned delay into a deadline on its Clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

class ResubscribeBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};

    // A pass starts (after a connection or a scheduled retry); it supersedes
    // a scheduled one.
    void PassStarted() {
        pending_ = false;
        awaiting_ = 0;
        failed_ = false;
        issuing_ = true;
    }
    // The scheduled pass is due and taken (it may find the link down and
    // not run; a connection's pass then comes instead).
    void RetryDue() { pending_ = false; }
    // Before each subscribe request of the pass (its answer may come at once).
    void Issued() { ++awaiting_; }
    // Every request of the pass has been made.
    void PassIssued() {
        issuing_ = false;
        MaybeReset();
    }
    // A subscription was acknowledged; `of_pass` when a pass asked for it.
    void Succeeded(bool of_pass) {
        if (of_pass && awaiting_ > 0) {
            --awaiting_;
        }
        MaybeReset();
    }
    // A subscribe request was refused or failed. Returns the delay before the
    // next pass, or nothing when a pass is already scheduled.
    std::optional<std::chrono::milliseconds> Failed(bool of_pass) {
        if (of_pass && awaiting_ > 0) {
            --awaiting_;
        }
        failed_ = true;
        if (pending_) {
            return std::nullopt;
        }
        pending_ = true;
        const auto delay = next_;
        next_ = std::min(next_ * 2, kMaxDelay);
        return delay;
    }
    bool Pending() const { return pending_; }
    std::chrono::milliseconds NextDelay() const { return next_; }

private:
    void MaybeReset() {
        if (!issuing_ && awaiting_ == 0 && !failed_ && !pending_) {
            next_ = kFirstDelay;
        }
    }

    std::chrono::milliseconds next_ = kFirstDelay;
    bool pending_ = false;  // a pass is scheduled
    int awaiting_ = 0;      // answers still due to the latest pass
    bool failed_ = false;   // a failure since the latest pass started
    bool issuing_ = false;  // the latest pass is still making its requests
};
