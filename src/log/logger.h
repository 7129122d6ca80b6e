// Process logger set-up.
//
// Owns: the process logger (static; written once by Init on the main thread
// before any other thread of the service exists, read-only afterwards, so it
// needs no lock). The sinks are spdlog's thread-safe variants, so every thread
// may log at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

class Logger {
public:
    // Creates the rotating file logger and makes it spdlog's default.
    // Throws std::runtime_error on an empty name or path, and spdlog's error
    // when the file cannot be opened.
    void Init(const std::string& name, const std::string& path, std::size_t file_size_mb,
              std::size_t file_count);

    // Flushes the process logger, or spdlog's default logger before Init.
    static void Flush();

private:
    static std::shared_ptr<spdlog::logger> process_logger_;
};
