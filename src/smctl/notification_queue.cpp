/*
 * Passes notifications from the thread that receives them to the one that acts on them. Push
 * parses outside the lock, appends under it and evicts from the front past a bound; Next waits on
 * the same mutex for an entry, an interrupt or the deadline. Method and Params read the parsed
 * form and give empty values when the shape differs.
 */
#include "smctl/notification_queue.h"

#include <utility>

#include "jsonrpc/json_bounds.h"

std::string SmctlNotification::Method() const {
    const auto it = doc->find("method");
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json SmctlNotification::Params() const {
    const auto it = doc->find("params");
    if (it != doc->end() && it->is_array() && it->size() == 1 && (*it)[0].is_object()) {
        return (*it)[0];
    }
    return nlohmann::json::object();
}

bool NotificationQueue::Push(const char* payload, std::size_t length) noexcept {
    if (length > kMaxMessageBytes) {
        return false;
    }
    try {
        SmctlNotification note;
        note.text.assign(payload, length);
        auto doc = ParseBounded(note.text.data(), note.text.size(), kMaxMessageNesting);
        if (!doc.is_object()) {
            return false;  // not a notification of any service
        }
        note.doc = std::make_shared<const nlohmann::json>(std::move(doc));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_bytes_ += note.text.size();
            queue_.push_back(std::move(note));
            // Either bound can evict: a 257th small notification pushes out the first.
            while (queue_.size() > kMaxKeptNotifications || kept_bytes_ > kMaxKeptBytes) {
                kept_bytes_ -= queue_.front().text.size();
                queue_.pop_front();
                ++dropped_;
            }
        }
        // Notified after the unlock, so the woken thread need not wait for mutex_; no wakeup is
        // lost, as the predicate's state was changed under it.
        changed_.notify_all();
        return true;
    } catch (...) {  // malformed, too deep, or out of memory: the payload is skipped
        return false;
    }
}

std::optional<SmctlNotification> NotificationQueue::Next(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return interrupted_ || !queue_.empty(); });
    // An interrupt wins over queued entries and is never reset, so later calls return nullopt at
    // once.
    if (interrupted_ || queue_.empty()) {
        return std::nullopt;
    }
    SmctlNotification next = std::move(queue_.front());
    queue_.pop_front();
    kept_bytes_ -= next.text.size();
    return next;
}

void NotificationQueue::Interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
    }
    changed_.notify_all();
}

bool NotificationQueue::Interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

std::size_t NotificationQueue::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}
