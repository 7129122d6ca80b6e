/*
 * Swaps spdlog's default logger for one whose sink keeps each message in memory, and puts the old
 * logger and level back on destruction. Logging threads append to the sink's list while the query
 * methods work on copies of it, so both can run at once.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include "support/wait_for.h"

namespace testsupport {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;  // guarded by lines_mutex

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Gives "[info] started" for an info message "started"; no time or logger name is added.
        std::string line = std::string("[") +
                           std::string(spdlog::level::to_string_view(msg.level).data(),
                                       spdlog::level::to_string_view(msg.level).size()) +
                           "] " + std::string(msg.payload.data(), msg.payload.size());
        // The base class already serializes writers with its own mutex; this second one is for
        // Lines, which reads from outside the sink.
        std::lock_guard<std::mutex> lock(lines_mutex);
        lines.push_back(std::move(line));
    }
    void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()),
      previous_(spdlog::default_logger()),
      previous_level_(spdlog::get_level()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    spdlog::set_level(level);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous_);
    spdlog::set_level(previous_level_);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mutex);
    return sink_->lines;
}

std::string LogCapture::Text() const {
    std::string all;
    for (const auto& l : Lines()) {
        all += l;
        all += '\n';
    }
    return all;
}

// Counts matching lines, not occurrences: a line holding the needle twice adds 1.
int LogCapture::Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : Lines()) {
        if (l.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::WaitFor(const std::string& needle, int times, int limit_ms) const {
    return testsupport::WaitFor([&] { return Count(needle) >= times; },
                                std::chrono::milliseconds(limit_ms));
}

}  // namespace testsupport
