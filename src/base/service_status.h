// One short line of what the service is doing, for whoever shows it to a
// person (the service manager's status line): "firmware 1.5.0 downloading
// 42 %; collection running".
//
// Each part of the service owns one entry, named after it, and replaces its
// text where its work changes; an empty text removes the entry. The process
// has one board (ServiceStatus::Instance), so a manager feeds it with one
// line and no wiring.
// Threads: any. Lock: mutex_ guards entries_ and listener_; the listener is
// called after the lock is released, on the thread that made the change.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class ServiceStatus {
public:
    static ServiceStatus& Instance();

    // Replaces the text of `part`; the listener hears of it only when the
    // text differs from before.
    void Set(const std::string& part, std::string text);
    // The entries' texts in the order of their names, joined by "; ";
    // empty when nothing is going on.
    std::string Line() const;
    // Called after every change; one listener (start-up sets it once).
    void OnChange(std::function<void()> listener);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;  // guarded by mutex_
    std::function<void()> listener_;              // guarded by mutex_
};

// Says `text` for `part` for as long as it lives (a collection, an
// installation): set on construction, removed on destruction.
class StatusNote {
public:
    StatusNote(std::string part, std::string text) : part_(std::move(part)) {
        ServiceStatus::Instance().Set(part_, std::move(text));
    }
    ~StatusNote() { ServiceStatus::Instance().Set(part_, ""); }
    StatusNote(const StatusNote&) = delete;
    StatusNote& operator=(const StatusNote&) = delete;

private:
    std::string part_;
};
