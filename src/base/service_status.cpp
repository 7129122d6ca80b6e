/*
 * Keeps the parts' texts in a sorted map; the listener gets no text, so it must call Line() for
 * the new state.
 */
#include "base/service_status.h"

#include <utility>

ServiceStatus& ServiceStatus::Instance() {
    static ServiceStatus status;
    return status;
}

void ServiceStatus::Set(const std::string& part, std::string text) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(part);
        if (text.empty()) {
            if (it == entries_.end()) {
                return;
            }
            entries_.erase(it);
        } else if (it == entries_.end()) {
            entries_.emplace(part, std::move(text));
        } else if (it->second != text) {
            it->second = std::move(text);
        } else {
            return;
        }
        // Calling a copy after unlocking lets the listener call Line() or Set(), which would
        // otherwise deadlock on mutex_.
        listener = listener_;
    }
    if (listener) {
        listener();
    }
}

std::string ServiceStatus::Line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line;
    for (const auto& entry : entries_) {
        // Set stores no empty text, so an empty line means the first entry, which takes no
        // separator.
        line += (line.empty() ? "" : "; ") + entry.second;
    }
    return line;
}

void ServiceStatus::OnChange(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Set that already copied the old listener may still call it after this returns.
    listener_ = std::move(listener);
}
