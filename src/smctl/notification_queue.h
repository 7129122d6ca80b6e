// The notifications smctl has received and not yet taken, in arrival order.
// Every payload comes from another process on the broker, so it is parsed
// with the service's own size and nesting bounds, and the queue keeps at most
// kMaxKeptNotifications (and kMaxKeptBytes of text): when nobody takes them,
// as during a request, the oldest go first, so the latest outcome survives.
//
// Threads: Push runs on the link's delivery thread, Next on the command's
// thread, Interrupt on any thread (the signal thread). mutex_ guards every
// field; changed_ is signalled under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// One notification: the payload exactly as published, and its parsed form
// (an object; shared, so that moving a notification cannot throw).
struct SmctlNotification {
    std::string text;
    std::shared_ptr<const nlohmann::json> doc;
    std::string Method() const;
    // The one object of "params" (an empty object when the shape differs).
    nlohmann::json Params() const;
};

class NotificationQueue {
public:
    using Clock = std::chrono::steady_clock;

    // A few hundred covers any burst of progress reports between two takes.
    static constexpr std::size_t kMaxKeptNotifications = 256;
    // A handful of maximum-size messages; real notifications are ~200 bytes.
    static constexpr std::size_t kMaxKeptBytes = 4 * 1024 * 1024;

    // Queues a payload that parses, within the bounds, to a JSON object;
    // false (nothing queued) otherwise. Never throws.
    bool Push(const char* payload, std::size_t length) noexcept;

    // The oldest notification not yet taken; nullopt when the deadline
    // passes first or after Interrupt.
    std::optional<SmctlNotification> Next(Clock::time_point deadline);

    void Interrupt();
    bool Interrupted() const;
    // Notifications pushed out by the bounds so far.
    std::size_t Dropped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;      // signalled under mutex_
    std::deque<SmctlNotification> queue_;  // guarded by mutex_
    std::size_t kept_bytes_ = 0;           // guarded by mutex_; text bytes in queue_
    std::size_t dropped_ = 0;              // guarded by mutex_
    bool interrupted_ = false;             // guarded by mutex_
};
