// Captures every line written through spdlog's default logger while alive
// (the service logs only through the default logger). Restores the previous
// default logger on destruction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Formatted messages only ("{} [{}] ..." already expanded), with level.
    std::vector<std::string> Lines() const;
    std::string Text() const;
    int Count(const std::string& needle) const;
    bool Contains(const std::string& needle) const { return Count(needle) > 0; }
    // Waits (bounded) until `needle` has appeared at least `times` times.
    bool WaitFor(const std::string& needle, int times = 1, int limit_ms = 10000) const;

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace testsupport
